// Every merge algorithm against a naive byte-pair encoder, on vocabularies
// trained by BPE on small random corpora and on the o200k_base vocabulary.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>

#include "bpe/adaptive_bpe.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/core_bpe.h"
#include "bpe/merge_parts.h"
#include "bpe/periodic_merge.h"
#include "bpe/rank_source.h"
#include "test_vocab.h"

namespace wkz::bpe {
namespace {

using testing::hex;
using testing::utf8;

// The definition: start from single bytes, merge the adjacent pair whose
// concatenation has the lowest rank (leftmost among equals) until none has one.
std::vector<Rank> naive_bpe(std::string_view piece, const ByteRanks& ranks) {
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  while (parts.size() > 1) {
    Rank best = kNoRank;
    size_t best_i = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        best_i = i;
      }
    }
    if (best == kNoRank) break;
    parts[best_i] += parts[best_i + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best_i) + 1);
  }
  std::vector<Rank> out;
  for (const auto& p : parts) out.push_back(ranks.at(p));
  return out;
}

// BPE training: the 256 bytes, then `merges` times the most frequent adjacent
// pair of the corpus (ties broken by the pair's bytes) becomes a new token.
ByteRanks train(const std::vector<std::string>& corpus, int merges) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), b);
  std::vector<std::vector<std::string>> words;
  for (const auto& w : corpus) {
    std::vector<std::string> parts;
    for (char c : w) parts.emplace_back(1, c);
    words.push_back(std::move(parts));
  }
  for (int m = 0; m < merges; ++m) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& w : words) {
      for (size_t i = 0; i + 1 < w.size(); ++i) ++counts[{w[i], w[i + 1]}];
    }
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    std::string merged = best->first.first + best->first.second;
    if (ranks.contains(merged)) break;
    ranks.emplace(merged, static_cast<Rank>(ranks.size()));
    for (auto& w : words) {
      std::vector<std::string> next;
      for (size_t i = 0; i < w.size(); ++i) {
        if (i + 1 < w.size() && w[i] == best->first.first && w[i + 1] == best->first.second) {
          next.push_back(merged);
          ++i;
        } else {
          next.push_back(w[i]);
        }
      }
      w = std::move(next);
    }
  }
  return ranks;
}

std::string random_text(std::mt19937& rng, std::string_view alphabet, size_t n) {
  // Runs and repeats make long tokens and long merge chains likely.
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  while (s.size() < n) {
    char c = alphabet[pick(rng)];
    size_t run = 1 + rng() % 4;
    s.append(run, c);
    if (rng() % 5 == 0 && s.size() > 4) s += s.substr(s.size() - 4);
  }
  s.resize(n);
  return s;
}

struct TrainedVocab {
  ByteRanks ranks;
  RankMap map;
  std::unique_ptr<BacktrackBpe> backtrack;
  std::string alphabet;
};

TrainedVocab make_vocab(uint32_t seed, std::string alphabet, int merges) {
  std::mt19937 rng(seed);
  std::vector<std::string> corpus;
  for (int i = 0; i < 60; ++i) corpus.push_back(random_text(rng, alphabet, 5 + rng() % 40));
  TrainedVocab v;
  v.ranks = train(corpus, merges);
  v.map = RankMap::from_encoder(v.ranks);
  std::vector<std::pair<std::string_view, Rank>> tokens(v.ranks.size());
  for (const auto& [b, r] : v.ranks) tokens[r] = {b, r};
  v.backtrack = std::make_unique<BacktrackBpe>(tokens);
  v.alphabet = std::move(alphabet);
  return v;
}

class MergeProperty : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MergeProperty, AllAlgorithmsEqualNaiveBpe) {
  const uint32_t seed = GetParam();
  TrainedVocab v = make_vocab(seed, seed % 2 ? "ab" : "abcd \xC3\xA9", 40 + static_cast<int>(seed % 5) * 30);
  std::mt19937 rng(seed * 7919 + 1);
  for (int iter = 0; iter < 150; ++iter) {
    size_t n = 1 + rng() % (iter % 10 == 0 ? 400 : 40);
    std::string piece = random_text(rng, v.alphabet, n);
    std::vector<Rank> expected = naive_bpe(piece, v.ranks);

    std::vector<Rank> got;
    ASSERT_TRUE(classic_bpe_encode(piece, v.map, got));
    EXPECT_EQ(got, expected) << "classic/rank map: " << piece;
    got.clear();
    ASSERT_TRUE(classic_bpe_encode(piece, v.ranks, got));
    EXPECT_EQ(got, expected) << "classic/encoder: " << piece;
    got.clear();
    ASSERT_TRUE(adaptive_bpe_encode(piece, v.map, got));
    EXPECT_EQ(got, expected) << "adaptive/rank map: " << piece;
    got.clear();
    ASSERT_TRUE(adaptive_bpe_encode(piece, v.ranks, got));
    EXPECT_EQ(got, expected) << "adaptive/encoder: " << piece;
    got.clear();
    ASSERT_TRUE(v.backtrack->encode(piece, got));
    EXPECT_EQ(got, expected) << "backtracking: " << piece;
    // Short pieces merge with their keys in vector registers where the
    // processor has AVX2; the array form that others take must agree too.
    if (n >= 2 && n <= merge_detail::kSmallPiece) {
      got.clear();
      ASSERT_EQ(merge_detail::merge_slots<true>(piece, RankMapSource{v.map}, got), merge_detail::SmallMerge::kDone);
      EXPECT_EQ(got, expected) << "slot arrays: " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeProperty, ::testing::Range<uint32_t>(1, 13));

TEST(MergeProperty, LongPiecesTakeTheLargeStrategiesAndAgree) {
  TrainedVocab v = make_vocab(99, "abc", 120);
  std::mt19937 rng(5);
  for (size_t n : {2047u, 2048u, 2049u, 3000u, 6000u}) {
    std::string piece = random_text(rng, v.alphabet, n);
    std::vector<Rank> expected = naive_bpe(piece, v.ranks);
    std::vector<Rank> classic, adaptive, backtrack;
    ASSERT_TRUE(classic_bpe_encode(piece, v.map, classic));
    ASSERT_TRUE(adaptive_bpe_encode(piece, v.map, adaptive));
    ASSERT_TRUE(v.backtrack->encode(piece, backtrack));
    EXPECT_EQ(classic, expected) << n;
    EXPECT_EQ(adaptive, expected) << n;
    EXPECT_EQ(backtrack, expected) << n;
  }
}

// Where the walk is off (here a token no merge forms, "zyx"), a long piece
// merges in parts cut where no merge can join: between two bytes no token
// holds next to each other, or that are no token and that no token holds
// with the byte before or after them. The cut pieces must give the
// definition's ids: cuts at either end, parts longer than the slot arrays
// take, pieces with no cut at all, and pieces repeating one unit, which the
// periodic merge takes whole.
TEST(MergeProperty, LongPiecesCutWhereNoMergeCanJoin) {
  int cut_pieces = 0, long_parts = 0, three_byte_cuts = 0;
  for (uint32_t seed : {3u, 8u, 21u, 34u}) {
    TrainedVocab v = make_vocab(seed, "abcdef", 60 + static_cast<int>(seed % 4) * 20);
    ByteRanks ranks = v.ranks;
    ranks.emplace("zyx", static_cast<Rank>(ranks.size()));
    auto core = CoreBPE::create(ranks, {}, "\\S+|\\s+");
    ASSERT_TRUE(core.has_value());
    ASSERT_FALSE((*core)->backtrack_bpe()->agrees_with_merging());
    auto held = [&](std::string_view bytes) {
      for (const auto& [token, rank] : ranks) {
        if (token.find(bytes) != std::string::npos) return true;
      }
      return false;
    };
    std::mt19937 rng(seed);
    for (int iter = 0; iter < 12; ++iter) {
      std::string piece = random_text(rng, iter % 4 == 0 ? "ab" : v.alphabet, 129 + rng() % 500);
      if (iter % 3 == 1) piece = "zyx" + piece + "zyx";
      if (iter % 4 == 2) {  // one short unit repeated: the periodic merge, whole
        const std::string unit = piece.substr(0, 1 + iter % 5);
        piece.clear();
        while (piece.size() < 300) piece += unit;
      }
      size_t cuts = 0, part = 0;
      const std::string_view p = piece;
      for (size_t i = 1; i < p.size(); ++i) {
        ++part;
        if (held(p.substr(i - 1, 2))) {
          // No cut between two bytes a token holds, unless they are no token
          // and no token holds them with the byte before or after them.
          if (ranks.contains(std::string(p.substr(i - 1, 2))) || (i >= 2 && held(p.substr(i - 2, 3))) ||
              (i + 1 < p.size() && held(p.substr(i - 1, 3)))) {
            continue;
          }
          ++three_byte_cuts;
        }
        ++cuts;
        long_parts += part > merge_detail::kSmallPiece;
        part = 0;
      }
      cut_pieces += cuts > 0;
      EXPECT_EQ(*(*core)->encode_ordinary(piece), naive_bpe(piece, ranks)) << seed << " " << piece;
    }
  }
  // The cases above cut pieces, some only by the three-byte test, and some
  // of their parts exceed the slot arrays.
  EXPECT_GT(cut_pieces, 10);
  EXPECT_GT(three_byte_cuts, 100);
  EXPECT_GT(long_parts, 0);
}

// Pieces long enough for a tournament of several levels (32 offsets a block,
// 8 children a node): the heap phases agree with the backtracking walk, which
// follows the definition on a trained vocabulary.
TEST(MergeProperty, VeryLongPiecesAgreeWithTheBacktrackingWalk) {
  TrainedVocab v = make_vocab(7, "ab", 90);
  std::mt19937 rng(11);
  for (size_t n : {16383u, 16384u, 16385u, 140000u}) {
    std::string piece = random_text(rng, v.alphabet, n);
    std::vector<Rank> classic, adaptive, backtrack;
    ASSERT_TRUE(classic_bpe_encode(piece, v.map, classic));
    ASSERT_TRUE(adaptive_bpe_encode(piece, v.ranks, adaptive));
    ASSERT_TRUE(v.backtrack->encode(piece, backtrack));
    EXPECT_EQ(classic, backtrack) << n;
    EXPECT_EQ(adaptive, backtrack) << n;
  }
  for (size_t n : {40000u, 100001u}) {
    std::string piece(n, 'a');
    std::vector<Rank> adaptive, backtrack;
    ASSERT_TRUE(adaptive_bpe_encode(piece, v.map, adaptive));
    ASSERT_TRUE(v.backtrack->encode(piece, backtrack));
    EXPECT_EQ(adaptive, backtrack) << n;
  }
}

// Ranks that do not follow a training order (a merge product may rank below
// its parts): the classic and adaptive merges still follow the definition.
// Every third round the ranks straddle 2^25 and every third sit near 2^32,
// where short pieces cannot pack a rank with its offset.
TEST(MergeProperty, UntrainedRanksClassicAndAdaptiveFollowTheDefinition) {
  std::mt19937 rng(17);
  const Rank bases[] = {0, (Rank{1} << 25) - 150, 0xFFFF0000u};
  for (int round = 0; round < 30; ++round) {
    ByteRanks ranks;
    std::vector<std::string> extra;
    for (int i = 0; i < 40; ++i) extra.push_back(random_text(rng, "abc", 2 + rng() % 4));
    std::vector<Rank> order(256 + extra.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = bases[round % 3] + static_cast<Rank>(i);
    std::shuffle(order.begin(), order.end(), rng);
    size_t k = 0;
    for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), order[k++]);
    for (auto& e : extra) {
      if (ranks.emplace(e, order[k]).second) ++k;
    }
    RankMap map = RankMap::from_encoder(ranks);
    for (size_t n : {1u, 2u, 7u, 16u, 17u, 60u, 128u, 129u, 500u, 2100u}) {
      std::string piece = random_text(rng, "abc", n);
      std::vector<Rank> expected = naive_bpe(piece, ranks), classic, adaptive;
      ASSERT_TRUE(classic_bpe_encode(piece, map, classic));
      ASSERT_TRUE(adaptive_bpe_encode(piece, map, adaptive));
      EXPECT_EQ(classic, expected);
      EXPECT_EQ(adaptive, expected);
    }
  }
}

// The heap phase over the whole piece, which merges pair by pair whatever the
// piece looks like.
std::vector<Rank> heap_merge(std::string_view piece, const RankMap& map) {
  using namespace merge_detail;
  Scratch s;
  std::vector<Rank> out;
  if (init_parts(piece, RankMapSource{map}, s.parts) == static_cast<size_t>(-1)) {
    EXPECT_TRUE(emit_parts(piece, RankMapSource{map}, s.parts, out));
    return out;
  }
  merge_heap(piece, RankMapSource{map}, s.parts, s);
  EXPECT_TRUE(emit_starts(piece, RankMapSource{map}, s.starts, out));
  return out;
}

// A unit of 1-32 bytes repeated, mostly with a few other bytes before and
// after it: the shapes the periodic merge takes (at most 16 bytes either side)
// and a few it must leave to the ordinary merge.
std::string periodic_piece(std::mt19937& rng, std::string_view alphabet, size_t n) {
  auto fringe = [&] { return rng() % 3 ? random_text(rng, alphabet, 1 + rng() % (rng() % 4 ? 4 : 20)) : ""; };
  std::string head = fringe();
  const size_t longest[] = {2, 8, 32};
  std::string unit = random_text(rng, alphabet, 1 + rng() % longest[rng() % 3]);
  std::string piece = head;
  while (piece.size() < n) piece += unit;
  return piece + fringe();
}

// Vocabularies trained by BPE (where the backtracking walk applies too), every
// string of up to five a's and b's under shuffled ranks (merge products
// ranking below their parts, so that bulk steps are refused as often as
// taken) and sparse shuffled ones.
TEST(MergeProperty, PeriodicPiecesFollowTheDefinition) {
  std::mt19937 rng(23);
  for (int round = 0; round < 36; ++round) {
    ByteRanks ranks;
    std::unique_ptr<BacktrackBpe> backtrack;
    std::string alphabet = round % 3 == 1 || round % 4 == 0 ? "ab" : "abc";
    if (round % 3 == 0) {
      TrainedVocab v = make_vocab(100 + round, alphabet, 60 + round * 5);
      ranks = std::move(v.ranks);
      backtrack = std::move(v.backtrack);
    } else {
      std::vector<std::string> extra;
      if (round % 3 == 1) {
        for (size_t len = 2; len <= 5; ++len) {
          for (size_t bits = 0; bits < (size_t{1} << len); ++bits) {
            std::string t;
            for (size_t i = 0; i < len; ++i) t += "ab"[(bits >> i) & 1];
            extra.push_back(t);
          }
        }
      } else {
        for (int i = 0; i < 60; ++i) extra.push_back(random_text(rng, alphabet, 2 + rng() % 7));
      }
      for (int k = 6; k <= 16; ++k) extra.emplace_back(k, 'a');
      std::vector<Rank> order(256 + extra.size());
      std::iota(order.begin(), order.end(), Rank{0});
      std::shuffle(order.begin(), order.end(), rng);
      size_t k = 0;
      for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), order[k++]);
      for (auto& e : extra) {
        if (ranks.emplace(e, order[k]).second) ++k;
      }
    }
    RankMap map = RankMap::from_encoder(ranks);
    for (int iter = 0; iter < 40; ++iter) {
      // Runs of one or two bytes, alone or after a few others, and other
      // periodic pieces.
      std::string piece = periodic_piece(rng, alphabet, 129 + rng() % 300);
      if (iter % 2 == 0) {
        const std::string unit = random_text(rng, alphabet, 1 + iter % 4 / 2);
        piece = iter % 8 < 4 ? "" : random_text(rng, alphabet, 1 + rng() % 3);
        while (piece.size() < 129 + 9 * static_cast<size_t>(iter)) piece += unit;
      }
      std::vector<Rank> expected = naive_bpe(piece, ranks), classic, adaptive, adaptive_encoder;
      ASSERT_TRUE(classic_bpe_encode(piece, map, classic));
      ASSERT_TRUE(adaptive_bpe_encode(piece, map, adaptive));
      ASSERT_TRUE(adaptive_bpe_encode(piece, ranks, adaptive_encoder));
      EXPECT_EQ(classic, expected) << round << " " << piece;
      EXPECT_EQ(adaptive, expected) << round << " " << piece;
      EXPECT_EQ(adaptive_encoder, expected) << round << " " << piece;
      if (backtrack) {
        std::vector<Rank> walked;
        ASSERT_TRUE(backtrack->encode(piece, walked));
        EXPECT_EQ(walked, expected) << round << " " << piece;
      }
    }
    // Long ones against the pair-by-pair heap phase.
    for (size_t n : {5000u, 70001u}) {
      std::string piece = periodic_piece(rng, alphabet, n);
      std::vector<Rank> classic;
      ASSERT_TRUE(classic_bpe_encode(piece, map, classic));
      EXPECT_EQ(classic, heap_merge(piece, map)) << round << " " << n;
    }
  }
}

// Hand-made ranks where merging a pair in every repetition at once would let
// a later pair merge too early: the token formed first by the pair-by-pair
// merge takes a byte from the next repetition.
TEST(MergeProperty, PeriodicPiecesWhereTheBulkStepMustBeRefused) {
  struct Case {
    std::vector<std::pair<std::string, Rank>> tokens;
    std::string head, unit;
  };
  const Case cases[] = {
      // c|ab ab ..: "cab" ranks below "ab", then "caba" takes the next a.
      {{{"ab", 300}, {"cab", 290}, {"caba", 280}}, "c", "ab"},
      // ab x ab|ab x ab: "ab" twice in the unit; "aba" takes the next a.
      {{{"ab", 300}, {"aba", 290}}, "", "abxab"},
      // The same with a run: "baa" and "baaa" rank below "aa".
      {{{"aa", 300}, {"baa", 290}, {"baaa", 280}}, "b", "a"},
      // aabxa|aabxa: "aa" across repetitions merges before the next
      // repetition's own "aa".
      {{{"aa", 300}}, "", "aabxa"},
  };
  for (const Case& c : cases) {
    ByteRanks ranks;
    for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), 1000 + b);
    for (const auto& [t, r] : c.tokens) ranks.emplace(t, r);
    RankMap map = RankMap::from_encoder(ranks);
    std::string piece = c.head;
    while (piece.size() < 300) piece += c.unit;
    std::vector<Rank> classic, adaptive;
    ASSERT_TRUE(classic_bpe_encode(piece, map, classic));
    ASSERT_TRUE(adaptive_bpe_encode(piece, map, adaptive));
    EXPECT_EQ(classic, naive_bpe(piece, ranks)) << c.head << c.unit;
    EXPECT_EQ(adaptive, naive_bpe(piece, ranks)) << c.head << c.unit;
  }
}

// A part growing from the left takes one repetition after the other
// ("zx" first, then "x" + "y" and "zxy" across every repetition): the merge
// still finishes in bulk steps instead of one step per repetition.
TEST(MergeProperty, PeriodicMergeTakesAChainAcrossRepetitionsInBulk) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), 1000 + b);
  ranks.emplace("zx", 10);
  ranks.emplace("xy", 20);
  ranks.emplace("zxy", 30);
  RankMap map = RankMap::from_encoder(ranks);
  for (size_t reps : {100u, 100000u}) {
    std::string piece;
    for (size_t i = 0; i < reps; ++i) piece += "xyz";
    std::vector<Rank> periodic;
    ASSERT_EQ(merge_detail::merge_periodic(piece, RankMapSource{map}, periodic), merge_detail::PeriodicResult::kDone);
    EXPECT_EQ(periodic, reps == 100 ? naive_bpe(piece, ranks) : heap_merge(piece, map));
  }
}

// Runs of every byte and of a few longer characters, alone and with the
// neighbours the split patterns leave on them, through the o200k vocabulary:
// the backtracking walk, the classic and the adaptive merge all give the
// pair-by-pair merge's ids.
TEST(MergeProperty, O200kRunsEqualThePairByPairMerge) {
  const CoreBPE& core = testing::o200k_core();
  std::vector<std::string> units;
  for (int b = 0; b < 256; ++b) units.emplace_back(1, static_cast<char>(b));
  for (const char* u : {"\xC3\xA9", "\xC2\xA0", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\r\n", "ab", "-=", "\xE3\x80\x80",
                        // a family of four: four emoji joined by U+200D
                        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
                        "indentation "}) {
    units.emplace_back(u);
  }
  for (const std::string& unit : units) {
    for (size_t n : {129u, 300u, 4099u}) {
      std::string run;
      while (run.size() < n) run += unit;
      for (const std::string& piece : {run, " " + run, run + "\n", "x" + run + "\r\n/"}) {
        const std::vector<Rank> expected = heap_merge(piece, core.rank_map());
        std::vector<Rank> periodic, walked, classic, adaptive;
        // The bulk steps carry every one of these pieces to the end.
        EXPECT_EQ(merge_detail::merge_periodic(piece, RankMapSource{core.rank_map()}, periodic),
                  merge_detail::PeriodicResult::kDone);
        ASSERT_TRUE(core.backtrack_bpe()->encode(piece, walked));
        ASSERT_TRUE(classic_bpe_encode(piece, core.rank_map(), classic));
        ASSERT_TRUE(adaptive_bpe_encode(piece, core.rank_map(), adaptive));
        const std::string label = hex(piece.substr(0, 4)) + "... " + std::to_string(piece.size()) + " bytes";
        EXPECT_EQ(walked, expected) << label;
        EXPECT_EQ(classic, expected) << label;
        EXPECT_EQ(adaptive, expected) << label;
      }
    }
  }
}

TEST(MergeProperty, EqualRanksMergeLeftmostFirst) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), b);
  ranks.emplace("aa", 256);
  RankMap map = RankMap::from_encoder(ranks);
  // 100 equal bytes: the adaptive merge's shifted-entry budget (404) is passed
  // at the fifth merge and the rest runs in its heap phase.
  for (size_t n : {4u, 5u, 100u, 2049u}) {
    std::string piece(n, 'a');
    std::vector<Rank> expected(n / 2, 256);
    if (n % 2) expected.push_back('a');
    std::vector<Rank> classic, adaptive;
    ASSERT_TRUE(classic_bpe_encode(piece, map, classic));
    ASSERT_TRUE(adaptive_bpe_encode(piece, map, adaptive));
    EXPECT_EQ(classic, expected) << n;
    EXPECT_EQ(adaptive, expected) << n;
  }
  EXPECT_EQ(classic_bpe_boundaries("aaaa", map), (std::vector<size_t>{0, 2, 4}));
}

TEST(MergeProperty, MissingByteIsReportedNotDropped) {
  ByteRanks ranks{{"a", 0}, {"b", 1}, {"ab", 2}};
  RankMap map = RankMap::from_encoder(ranks);
  std::vector<Rank> out{42};
  EXPECT_FALSE(classic_bpe_encode("abz", map, out));
  EXPECT_FALSE(adaptive_bpe_encode("zab", map, out));
  EXPECT_EQ(out, std::vector<Rank>{42});
  std::vector<std::pair<std::string_view, Rank>> tokens{{"a", 0}, {"b", 1}, {"ab", 2}};
  BacktrackBpe bt(tokens);
  EXPECT_FALSE(bt.encode("abz", out));
  EXPECT_EQ(out, std::vector<Rank>{42});
}

TEST(BacktrackBpe, CanFollowAndDebugText) {
  std::vector<std::pair<std::string_view, Rank>> tokens;
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
  for (int b = 0; b < 256; ++b) tokens.emplace_back(bytes[b], b);
  tokens.emplace_back("ab", 256);
  BacktrackBpe bt(tokens);
  EXPECT_FALSE(bt.can_follow('a', 'b'));
  EXPECT_TRUE(bt.can_follow('b', 'a'));
  EXPECT_EQ(bt.debug_string(), "BacktrackBpe(tokens=257)");
  EXPECT_EQ(bt.token_split(256), (std::pair<uint32_t, uint32_t>{'a', 'b'}));
  EXPECT_EQ(bt.prefix_token(256), static_cast<uint32_t>('a'));
}

// Ranks with gaps: the backtracking walk numbers tokens by position but must
// emit ranks.
TEST(BacktrackBpe, RanksWithGapsAreEmittedAsRanks) {
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
  std::vector<std::pair<std::string_view, Rank>> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(bytes[b], 3 + 2 * b);
  tokens.emplace_back("ab", 1000);
  BacktrackBpe bt(tokens);
  std::vector<Rank> out;
  ASSERT_TRUE(bt.encode("abc", out));
  EXPECT_EQ(out, (std::vector<Rank>{1000, 3 + 2 * 'c'}));
}

// The real vocabulary: pieces that are no single token, merged by the
// backtracking walk, the adaptive merge and the classic merge.
TEST(MergeProperty, O200kPiecesAgreeWithNaiveBpe) {
  const CoreBPE& core = testing::o200k_core();
  const ByteRanks& ranks = core.encoder();
  std::mt19937 rng(3);
  const std::string_view alphabets[] = {"abcdefghijklmnopqrstuvwxyz", "etaoinshr", "\xE4\xBD\xA0\xE5\xA5\xBD",
                                        "0123456789", "{}()[];=+-*/<>!&|"};
  for (int i = 0; i < 400; ++i) {
    std::string_view alpha = alphabets[i % 5];
    std::string piece;
    size_t n = 2 + rng() % 30;
    if (i % 5 == 2) {
      for (size_t k = 0; k < n / 3 + 1; ++k) piece += std::string(alpha.substr(3 * (rng() % 2), 3));
    } else {
      for (size_t k = 0; k < n; ++k) piece += alpha[rng() % alpha.size()];
    }
    std::vector<Rank> expected = naive_bpe(piece, ranks), bt, ad, cl;
    ASSERT_TRUE(core.backtrack_bpe()->encode(piece, bt));
    ASSERT_TRUE(adaptive_bpe_encode(piece, core.rank_map(), ad));
    ASSERT_TRUE(classic_bpe_encode(piece, core.rank_map(), cl));
    EXPECT_EQ(bt, expected) << piece;
    EXPECT_EQ(ad, expected) << piece;
    EXPECT_EQ(cl, expected) << piece;
  }
}

}  // namespace
}  // namespace wkz::bpe

namespace wkz::bpe {
namespace {

// Long pieces of random letters and digits, the walk's worst inputs (every
// step tries a long token that may not follow the previous one), through
// o200k: the walk gives the ids of the pair-by-pair merge.
TEST(MergeProperty, O200kLongRandomPiecesWalkLikeThePairByPairMerge) {
  const CoreBPE& core = testing::o200k_core();
  std::mt19937 rng(41);
  const std::string_view alphabets[] = {"abcdefghijklmnopqrstuvwxyz",
                                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
                                        "etaoin shrdlu", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\xAD"};
  for (const std::string_view alpha : alphabets) {
    for (size_t n : {129u, 700u, 30000u}) {
      std::string piece;
      while (piece.size() < n) piece += alpha[rng() % alpha.size()];
      std::vector<Rank> walked;
      ASSERT_TRUE(core.backtrack_bpe()->encode(piece, walked));
      const std::vector<Rank> expected = n < 1000 ? naive_bpe(piece, core.encoder()) : heap_merge(piece, core.rank_map());
      EXPECT_EQ(walked, expected) << hex(piece.substr(0, 8)) << "... " << n << " bytes";
    }
  }
}

// Runs of CJK letters as the scanner gives them: Han, kana and Hangul mixed,
// drawn from whole blocks, so that besides the common characters (one token
// each, and two-character tokens across them) rare ones appear that the
// vocabulary spells with tokens holding part of a character, merged across
// character boundaries. Short runs against the definition, long ones against
// the pair-by-pair merge.
TEST(MergeProperty, O200kMixedCjkRunsWalkLikeTheDefinition) {
  const CoreBPE& core = testing::o200k_core();
  std::mt19937 rng(53);
  // (first, last) code points; the first two ranges are the most common
  // ideographs, drawn from more often.
  const std::pair<uint32_t, uint32_t> blocks[] = {{0x4E00, 0x4FFF}, {0x4E00, 0x5FFF}, {0x4E00, 0x9FFF},
                                                  {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0xAC00, 0xD7A3},
                                                  {0x3131, 0x318E}};
  auto run = [&](size_t chars) {
    std::string piece;
    const auto& script = blocks[rng() % std::size(blocks)];
    for (size_t k = 0; k < chars; ++k) {
      // Mostly one script at a time, as in text, switching now and then.
      const auto& block = rng() % 4 ? script : blocks[rng() % std::size(blocks)];
      piece += utf8(block.first + static_cast<uint32_t>(rng() % (block.second - block.first + 1)));
    }
    return piece;
  };
  for (int i = 0; i < 300; ++i) {
    const std::string piece = run(2 + rng() % 20);
    std::vector<Rank> expected = naive_bpe(piece, core.encoder()), bt, ad;
    ASSERT_TRUE(core.backtrack_bpe()->encode(piece, bt));
    ASSERT_TRUE(adaptive_bpe_encode(piece, core.rank_map(), ad));
    EXPECT_EQ(bt, expected) << hex(piece);
    EXPECT_EQ(ad, expected) << hex(piece);
  }
  for (size_t chars : {50u, 400u, 3000u}) {
    const std::string piece = run(chars);
    std::vector<Rank> bt;
    ASSERT_TRUE(core.backtrack_bpe()->encode(piece, bt));
    EXPECT_EQ(bt, heap_merge(piece, core.rank_map())) << hex(piece.substr(0, 12)) << "... " << chars << " characters";
  }
}

}  // namespace
}  // namespace wkz::bpe
