#include "bpe/rank_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

namespace wkz::bpe {
namespace {

// RankMap keeps strings by length and shape in different tables; every
// lookup must agree with a plain map, whichever table the string lands in.
// The alphabet holds NUL (packed keys must keep "ab" and "ab\0" apart), a
// three-byte CJK character's lead and continuation bytes (so strings shaped
// as a UTF-8 character and strings that are not both occur) and ASCII. The
// empty string (rank text may list it) is a token and a query too.
TEST(RankMap, AgreesWithAPlainMapOnEveryLength) {
  const std::string alphabet("\0a\xE4\xB8\x80\xEF\xBF\x7F", 8);
  std::mt19937 rng(11);
  auto random_string = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  std::map<std::string, Rank> oracle;
  for (int b = 0; b < 256; ++b) oracle.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  // Runs of one byte, every length: packed keys must keep apart strings
  // whose bytes agree but for their count.
  for (size_t len = 3; len <= 18; ++len) {
    oracle.emplace(std::string(len, 'a'), static_cast<Rank>(1000 + len));
    if (len % 2 == 0) oracle.emplace(std::string(len, '\0'), static_cast<Rank>(2000 + len));
  }
  for (Rank r = 3000; oracle.size() < 6000; ++r) oracle.emplace(random_string(18), r);
  const RankMap map = RankMap::from_encoder(oracle);

  // get_piece reads up to eight bytes from the piece's start when as many
  // are readable: the bytes after the piece must not change its rank, and a
  // piece at the very end of its text must not be read past.
  auto expect_piece_rank = [&](const std::string& piece, Rank expected) {
    std::string text = piece + random_string(8);
    text.push_back('a');
    ASSERT_EQ(map.get_piece(piece, piece.size()), expected) << testing::PrintToString(piece);
    ASSERT_EQ(map.get_piece(std::string_view(text).substr(0, piece.size()), text.size()), expected)
        << testing::PrintToString(piece) << " followed by " << testing::PrintToString(text.substr(piece.size()));
  };
  for (const auto& [bytes, rank] : oracle) {
    ASSERT_EQ(map.get(bytes), rank) << testing::PrintToString(bytes);
    expect_piece_rank(bytes, rank);
  }
  for (size_t len = 3; len <= 18; ++len) {
    for (char c : {'a', '\0'}) {
      const std::string run(len, c);
      const auto it = oracle.find(run);
      ASSERT_EQ(map.get(run), it == oracle.end() ? kNoRank : it->second) << len;
    }
  }
  for (int i = 0; i < 200000; ++i) {
    const std::string query = random_string(18);
    const auto it = oracle.find(query);
    const Rank expected = it == oracle.end() ? kNoRank : it->second;
    ASSERT_EQ(map.get(query), expected) << testing::PrintToString(query);
    expect_piece_rank(query, expected);
  }
  EXPECT_EQ(map.rest_size(), static_cast<size_t>(std::count_if(oracle.begin(), oracle.end(), [](const auto& e) {
              return e.first.size() != 1 && e.first.size() != 2;
            })));
}

// Runs of spaces longer than the wide table's keys are answered by their
// length (indentation in source code): a string is only such a run where
// every byte is a space, wherever another byte sits, and every other string
// of that length (a long token among them), or a run longer than that
// table, still finds its rank.
TEST(RankMap, LongRunsOfSpacesAgreeWithAPlainMap) {
  std::map<std::string, Rank> oracle;
  for (int b = 0; b < 256; ++b) oracle.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  for (size_t len = 2; len <= 200; ++len) {
    if (len % 3 != 2) oracle.emplace(std::string(len, ' '), static_cast<Rank>(1000 + len));
  }
  oracle.emplace(std::string(20, ' ') + "x", 5000);
  oracle.emplace("x" + std::string(20, ' '), 5001);
  oracle.emplace(std::string(9, ' ') + "\t" + std::string(9, ' '), 5002);
  const RankMap map = RankMap::from_encoder(oracle);
  auto expect_rank = [&](const std::string& s) {
    const auto it = oracle.find(s);
    ASSERT_EQ(map.get(s), it == oracle.end() ? kNoRank : it->second) << testing::PrintToString(s);
    ASSERT_EQ(map.get_piece(s, s.size()), it == oracle.end() ? kNoRank : it->second) << testing::PrintToString(s);
  };
  for (size_t len = 2; len <= 210; ++len) {
    const std::string run(len, ' ');
    expect_rank(run);
    for (size_t at = 0; at < len; ++at) {
      std::string other = run;
      other[at] = at % 2 ? 'x' : '\t';
      expect_rank(other);
    }
  }
  for (const auto& entry : oracle) expect_rank(entry.first);
}

// Where the direct tables live changes no answer: two maps sharing one
// arena, and a map whose arena has too little room (it takes one of its own),
// answer as a map built alone, and neither disturbs the other's tables.
TEST(RankMap, AnswersAlikeInASharedOrTooSmallArena) {
  std::map<std::string, Rank> a, b;
  for (int c = 0; c < 256; ++c) {
    a.emplace(std::string(1, static_cast<char>(c)), static_cast<Rank>(c));
    b.emplace(std::string(1, static_cast<char>(c)), static_cast<Rank>(255 - c));
  }
  a.emplace("ab", 300);
  a.emplace("\xE4\xB8\x80", 301);
  a.emplace("abc", 302);
  b.emplace("ab", 400);
  b.emplace("xyz", 401);
  const RankMap alone = RankMap::from_encoder(a);
  auto shared = TableArena::make(2 * RankMap::kDirectTableBytes);
  const RankMap first = RankMap::from_encoder(a, shared);
  const RankMap second = RankMap::from_encoder(b, shared);
  EXPECT_EQ(shared->left(), 0u);
  const RankMap cramped = RankMap::from_encoder(a, TableArena::make(RankMap::kDirectTableBytes - 64));
  for (const std::string query : {"a", "ab", "\xE4\xB8\x80", "abc", "xyz", "abd", "ba"}) {
    EXPECT_EQ(first.get(query), alone.get(query)) << query;
    EXPECT_EQ(cramped.get(query), alone.get(query)) << query;
    EXPECT_EQ(second.get(query), b.count(query) ? b.at(query) : kNoRank) << query;
  }
}

// The empty string is a token like any other: found by get(""), counted with
// the tokens outside the one- and two-byte tables, and never mistaken for a
// missing token or read past.
TEST(RankMap, EmptyTokenIsStoredAndFound) {
  struct Case {
    std::map<std::string, Rank> tokens;
    Rank empty_rank;  // get("")
    size_t rest;
  };
  const std::vector<Case> cases = {
      {{}, kNoRank, 0},
      {{{"", 7}}, 7, 1},
      {{{"", 0}, {"a", 1}, {"ab", 2}, {"abc", 3}}, 0, 2},
      {{{"a", 1}, {"abc", 3}, {std::string("\0\0\0\0\0\0\0\0\0", 9), 4}}, kNoRank, 2},
  };
  for (const Case& c : cases) {
    const RankMap map = RankMap::from_encoder(c.tokens);
    EXPECT_EQ(map.get(""), c.empty_rank);
    EXPECT_EQ(map.find("").has_value(), c.empty_rank != kNoRank);
    EXPECT_EQ(map.rest_size(), c.rest);
    EXPECT_EQ(map.debug_string(), "RankMap(rest=" + std::to_string(c.rest) + ")");
    for (const auto& [bytes, rank] : c.tokens) EXPECT_EQ(map.get(bytes), rank);
  }
}

}  // namespace
}  // namespace wkz::bpe
