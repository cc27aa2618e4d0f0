// TokenTrie against a scan over every token, on vocabularies whose nodes have
// from one child to all 256 (the wide ones search their labels sixteen at a
// time, and a label may sit anywhere in the last, partly filled group).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "bpe/token_trie.h"

namespace wkz::bpe {
namespace {

// The plain reference the trie is held to. Two matching tokens of equal length are the same bytes,
// so the strict comparison keeps the lowest id among duplicates. Empty tokens are passed over, and
// kNone with length 0 means nothing matched.
TokenTrie::Match scan_longest(const std::vector<std::string>& tokens, std::string_view text) {
  TokenTrie::Match best{TokenTrie::kNone, 0};
  for (uint32_t id = 0; id < tokens.size(); ++id) {
    const std::string& t = tokens[id];
    if (t.empty() || t.size() > text.size() || text.compare(0, t.size(), t) != 0) continue;
    if (best.token == TokenTrie::kNone || t.size() > best.length) best = {id, static_cast<uint32_t>(t.size())};
  }
  return best;
}

// Each round builds a new vocabulary, then asks the trie and the reference the same questions. The
// fixed seed makes a failing round repeatable.
TEST(TokenTrie, LongestMatchAndFindEqualAScanOverEveryToken) {
  std::mt19937 rng(13);
  for (int round = 0; round < 12; ++round) {
    // Bytes 0 and 255 included; every third round one prefix of each length
    // is followed by 17 to 256 distinct bytes.
    std::vector<std::string> tokens;
    // Gives the root all 256 children, with each id equal to its byte, so a non-empty text matches
    // at least one byte.
    for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
    // The explicit length 4 keeps the zero byte and what follows it; without it the literal would
    // end after "ab".
    const std::string alphabet = std::string("ab\x00\xFF", 4) + "c";
    for (int i = 0; i < 300; ++i) {
      std::string t;
      // Lengths run from 2 to 7, and the alphabet of five bytes makes shared prefixes frequent.
      for (size_t k = 0, n = 2 + rng() % 6; k < n; ++k) t += alphabet[rng() % alphabet.size()];
      tokens.push_back(t);
    }
    if (round % 3 == 0) {
      for (const std::string& prefix : {std::string("a"), std::string("ab"), std::string("b\xFF", 2)}) {
        // The range is 17 to 256, so these nodes have more children than one group of sixteen
        // labels can hold.
        const size_t wide = 17 + rng() % 240;
        std::vector<int> bytes(256);
        for (int b = 0; b < 256; ++b) bytes[b] = b;
        std::shuffle(bytes.begin(), bytes.end(), rng);
        for (size_t k = 0; k < wide; ++k) tokens.push_back(prefix + static_cast<char>(bytes[k]));
      }
    }
    // Ids 256 to 555 are the random strings, so index 300 picks one of them.
    tokens.push_back(tokens[300]);  // a duplicate keeps the first id
    std::vector<std::string_view> views(tokens.begin(), tokens.end());
    TokenTrie trie(views);
    std::map<std::string, uint32_t> first_id;
    // emplace leaves an existing entry alone, so a repeated string stays mapped to its lowest id.
    for (uint32_t id = 0; id < tokens.size(); ++id) first_id.emplace(tokens[id], id);

    std::vector<std::string> texts;
    // Tries all 256 labels after each prefix, present or absent, so a label missed at any position
    // in a group shows up. The trailing "a" leaves text beyond the label, so the match must find
    // its own end.
    for (const std::string& prefix : {std::string("a"), std::string("ab"), std::string("b\xFF", 2), std::string("c")}) {
      for (int b = 0; b < 256; ++b) texts.push_back(prefix + static_cast<char>(b) + "a");
    }
    for (int iter = 0; iter < 200; ++iter) {
      std::string text;
      // n may be 0, which also puts the empty text to both lookups.
      for (size_t k = 0, n = rng() % 10; k < n; ++k) {
        text += rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
      }
      texts.push_back(text);
    }
    for (const std::string& text : texts) {
      const auto* s = reinterpret_cast<const uint8_t*>(text.data());
      const TokenTrie::Match got = trie.longest_match(s, text.size());
      TokenTrie::Match want = scan_longest(tokens, text);
      if (want.token != TokenTrie::kNone) want.token = first_id.at(tokens[want.token]);
      ASSERT_EQ(got.token, want.token) << round << " " << text;
      if (want.token != TokenTrie::kNone) {
        EXPECT_EQ(got.length, want.length);
      }
      // find accepts only a text that is a token as a whole, while longest_match also takes a
      // prefix of it.
      const auto it = first_id.find(text);
      EXPECT_EQ(trie.find(s, text.size()), it == first_id.end() ? TokenTrie::kNone : it->second);
    }
  }
}

// A default-constructed trie must answer both lookups with kNone. On the filled trie the length
// argument alone bounds the read: with length 1 the match is "a", although the buffer goes on to
// spell "ab".
TEST(TokenTrie, EmptyTrieAndEmptyText) {
  const TokenTrie empty;
  const uint8_t text[] = {'a', 'b'};
  EXPECT_EQ(empty.longest_match(text, 2).token, TokenTrie::kNone);
  EXPECT_EQ(empty.find(text, 2), TokenTrie::kNone);
  const std::vector<std::string_view> tokens = {"a", "ab"};
  const TokenTrie trie(tokens);
  EXPECT_EQ(trie.longest_match(text, 0).token, TokenTrie::kNone);
  EXPECT_EQ(trie.longest_match(text, 1).token, 0u);
  EXPECT_EQ(trie.longest_match(text, 2).token, 1u);
  EXPECT_EQ(trie.longest_match(text, 2).length, 2u);
}

}  // namespace
}  // namespace wkz::bpe
