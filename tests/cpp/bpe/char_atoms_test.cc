#include "bpe/char_atoms.h"

#include <gtest/gtest.h>

#include <random>

#include "bpe/byte_pair_merge.h"
#include "bpe/core_bpe.h"
#include "bpe/merge_parts.h"
#include "core/utf8.h"
#include "test_vocab.h"

namespace wkz::bpe {
namespace {

using testing::hex;
using testing::utf8;

// Merges `piece` from its atoms; nothing when the atoms refuse it.
std::optional<std::vector<Rank>> atom_merge(const CharAtoms& atoms, const RankMap& map, std::string_view piece) {
  uint16_t starts[merge_detail::kSmallPiece + 1];
  Rank ids[merge_detail::kSmallPiece];
  const size_t n = atoms.split(piece, starts, ids, merge_detail::kSmallPiece);
  if (n < 2) return std::nullopt;
  std::vector<Rank> out;
  EXPECT_TRUE(merge_detail::merge_small(piece, map, out, merge_detail::GivenParts{starts, ids, n, &atoms}));
  return out;
}

// The merge from whole characters with no check of the neighbours,
// lowest rank first, written out plainly.
std::vector<Rank> unchecked_atom_merge(const RankMap& map, std::string_view piece) {
  std::vector<std::pair<size_t, size_t>> parts;
  for (size_t i = 0; i < piece.size();) {
    const uint8_t b = static_cast<uint8_t>(piece[i]);
    const size_t len = utf8_sequence_length(b);
    parts.emplace_back(i, i + len);
    i += len;
  }
  while (true) {
    Rank best = kNoRank;
    size_t at = 0;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      const Rank r = map.get(piece.substr(parts[k].first, parts[k + 1].second - parts[k].first));
      if (r < best) best = r, at = k;
    }
    if (best == kNoRank) break;
    parts[at].second = parts[at + 1].second;
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::vector<Rank> out;
  for (const auto& [a, b] : parts) out.push_back(map.get(piece.substr(a, b - a)));
  return out;
}

// A vocabulary of every byte (ranks 1000..1255) and the given tokens.
ByteRanks vocab(std::initializer_list<std::pair<std::string, Rank>> tokens) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), 1000 + b);
  for (const auto& [t, r] : tokens) ranks.emplace(t, r);
  return ranks;
}

// A token that would merge across a character's edge before it is whole,
// or a token of whole characters that starting from it would merge too
// early, next to the character in `piece`.
struct RiskCase {
  const char* name;
  std::string risky_token;
  std::string piece;
  bool ill_formed = false;  // a stray byte next to the character: at risk whatever the rank
};

// With each case's risky token ranked before the character completes (at
// rank 30, after `own_merges`), merging from whole characters would give
// other ids (checked, so that the fixture shows the fault) and the
// character starts as bytes; ranked after it, it starts whole. Either way,
// and with more of the character around it, the merge gives the byte
// merge's ids.
void expect_risks_kept(const std::string& ch, std::vector<std::pair<std::string, Rank>> own_merges,
                       const std::vector<RiskCase>& cases) {
  for (const RiskCase& c : cases) {
    for (const Rank risky_rank : {Rank{10}, Rank{40}}) {
      ByteRanks ranks = vocab({{ch, 30}, {c.risky_token, risky_rank}, {"xa", 25}, {"ax", 25}});
      for (const auto& [token, rank] : own_merges) ranks.emplace(token, rank);
      const RankMap map = RankMap::from_encoder(ranks);
      const CharAtoms atoms = CharAtoms::build(ranks, map);
      for (const std::string& piece : {c.piece, c.piece + ch, ch + c.piece, ch + "b" + c.piece}) {
        std::vector<Rank> expected;
        ASSERT_TRUE(classic_bpe_encode(piece, map, expected));
        const auto got = atom_merge(atoms, map, piece);
        if (piece == c.piece) {
          EXPECT_EQ(got.has_value(), risky_rank > 30 && !c.ill_formed) << c.name;
          if (risky_rank < 30) {
            EXPECT_NE(unchecked_atom_merge(map, piece), expected) << c.name;
          }
        }
        if (got) {
          EXPECT_EQ(*got, expected) << c.name << ": " << hex(piece);
        }
      }
    }
  }
}

// "中" is E4 B8 AD; its own merges are E4 B8 (rank 20) and then 中 (30).
const std::string kZhong = "\xE4\xB8\xAD";

TEST(CharAtoms, ACharacterStartsAsBytesWhereItMayNotBeWholeFirst) {
  expect_risks_kept(kZhong, {{"\xE4\xB8", 20}},
                    {
                        {"a byte before it joins its lead byte", " \xE4", " " + kZhong},
                        {"its last byte joins the byte after it", "\xAD!", kZhong + "!"},
                        {"its last byte joins the lead byte of the next character", "\xAD\xE4", kZhong + kZhong},
                        {"a token of whole characters ends with it", "a" + kZhong, "xa" + kZhong},
                        {"a token of whole characters starts with it", kZhong + "a", kZhong + "ax"},
                        {"its last byte joins a stray continuation byte", "\xAD\x80", kZhong + "\x80", true},
                        {"its lead byte joins a stray lead byte", "\xE4\xE4", "\xE4" + kZhong, true},
                    });
}

// "😀" is F0 9F 98 80; its own merges are F0 9F (rank 20), 98 80 (22) and
// then 😀 (30). The same risks as for 中, and those of the parts inside it.
TEST(CharAtoms, AFourByteCharacterStartsAsBytesWhereItMayNotBeWholeFirst) {
  const std::string smile = "\xF0\x9F\x98\x80";
  expect_risks_kept(smile, {{"\xF0\x9F", 20}, {"\x98\x80", 22}},
                    {
                        {"a byte before it joins its lead byte", " \xF0", " " + smile},
                        {"a byte before it joins its first two bytes", " \xF0\x9F", " " + smile},
                        {"its last byte joins the byte after it", "\x80!", smile + "!"},
                        {"its last two bytes join the byte after them", "\x98\x80!", smile + "!"},
                        {"its last byte joins the lead byte of the next character", "\x80\xF0", smile + smile},
                        {"a token of whole characters ends with it", "a" + smile, "xa" + smile},
                        {"a token of whole characters starts with it", smile + "a", smile + "ax"},
                    });
}

TEST(CharAtoms, RefusesWhatIsNoAtom) {
  // 中 is a token but neither pair of its bytes is: merging never makes it.
  ByteRanks ranks = vocab({{kZhong, 30}, {"\xC3\xA9", 40}});
  const RankMap map = RankMap::from_encoder(ranks);
  const CharAtoms atoms = CharAtoms::build(ranks, map);
  for (const std::string& piece : {"a" + kZhong, std::string("a\xF0\x9F\x98\x80"),
                                   std::string("a\xC3"), std::string("a\xE0\x80\x80"), std::string("a\xED\xA0\x80")}) {
    EXPECT_FALSE(atom_merge(atoms, map, piece).has_value()) << piece;
  }
  // é is one.
  EXPECT_TRUE(atom_merge(atoms, map, "a\xC3\xA9").has_value());
}

// A vocabulary whose characters carry more distinct sets of risky
// neighbours than the atoms keep apart: each of 140 Cyrillic characters
// is at risk before its own one or two ASCII bytes (a token of it whole and
// that byte, ranked before the character completes), and the last ones
// share a continuation byte with a token joining it to "z" early. The
// characters past the kept sets start as bytes; whatever starts from atoms
// merges to the byte merge's ids, next to every byte that is a risk to any
// of them and next to others.
TEST(CharAtoms, CharactersBeyondTheKeptRiskSetsStartAsBytes) {
  constexpr int kChars = 140;
  auto letter = [](int k) { return static_cast<char>(0x21 + k % 90); };
  ByteRanks ranks = vocab({{"\x8Bz", 50}});
  for (int k = 0; k < kChars; ++k) {
    const std::string ch = utf8(0x400 + static_cast<uint32_t>(k));
    ranks.emplace(ch, 2000 + k);
    ranks.emplace(ch + letter(k), 100 + k);
    if (k >= 90) ranks.emplace(ch + "~", 300 + k);
  }
  const RankMap map = RankMap::from_encoder(ranks);
  const CharAtoms atoms = CharAtoms::build(ranks, map);
  size_t taken = 0;
  for (int k = 0; k < kChars; ++k) {
    const std::string ch = utf8(0x400 + static_cast<uint32_t>(k));
    if (atom_merge(atoms, map, ch + " ")) ++taken;
    for (const std::string& piece : {ch + letter(k), ch + "~", ch + "z", "z" + ch + "z", ch + ch + letter(k + 1)}) {
      std::vector<Rank> expected;
      ASSERT_TRUE(classic_bpe_encode(piece, map, expected));
      if (const auto got = atom_merge(atoms, map, piece)) {
        EXPECT_EQ(*got, expected) << hex(piece);
      }
    }
  }
  EXPECT_GT(taken, 100u);
  EXPECT_LT(taken, static_cast<size_t>(kChars));
}

// Pieces of o200k drawn from CJK, Cyrillic, Greek, Thai and Devanagari
// blocks, with the ASCII neighbours the split patterns leave on them:
// whatever the atoms take merges to the byte merge's ids, and they take most
// of the common ideographs.
TEST(CharAtoms, O200kPiecesTakenFromAtomsEqualTheByteMerge) {
  const CoreBPE& core = testing::o200k_core();
  const CharAtoms atoms = CharAtoms::build(core.encoder(), core.rank_map());
  std::mt19937 rng(7);
  const std::pair<uint32_t, uint32_t> blocks[] = {{0x4E00, 0x4FFF}, {0x4E00, 0x9FFF}, {0x3041, 0x30FA},
                                                  {0xAC00, 0xD7A3}, {0x0410, 0x044F}, {0x0391, 0x03C9},
                                                  {0x0E01, 0x0E4E}, {0x0901, 0x0963}, {0xFF01, 0xFF5E},
                                                  {0x1F300, 0x1F64F}};
  size_t taken = 0, common = 0, common_taken = 0;
  for (int i = 0; i < 4000; ++i) {
    const size_t b = rng() % std::size(blocks);
    std::string piece;
    const int lead = static_cast<int>(rng() % 4);
    if (lead == 1) piece += ' ';
    if (lead == 2) piece += static_cast<char>('a' + rng() % 26);
    const size_t chars = 2 + rng() % 30;
    for (size_t k = 0; k < chars; ++k) {
      const auto& block = rng() % 5 ? blocks[b] : blocks[rng() % std::size(blocks)];
      piece += utf8(block.first + static_cast<uint32_t>(rng() % (block.second - block.first + 1)));
      if (rng() % 16 == 0) piece += static_cast<char>('a' + rng() % 26);
    }
    std::vector<Rank> expected;
    ASSERT_TRUE(classic_bpe_encode(piece, core.rank_map(), expected));
    const auto got = atom_merge(atoms, core.rank_map(), piece);
    if (got) {
      ++taken;
      EXPECT_EQ(*got, expected) << hex(piece);
    }
  }
  // Runs of the most common ideographs alone.
  const std::u32string common_chars = U"的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年";
  for (int i = 0; i < 2000; ++i) {
    std::string piece;
    for (int k = 0; k < 6; ++k) piece += utf8(common_chars[rng() % common_chars.size()]);
    std::vector<Rank> expected;
    ASSERT_TRUE(classic_bpe_encode(piece, core.rank_map(), expected));
    ++common;
    if (const auto got = atom_merge(atoms, core.rank_map(), piece)) {
      ++common_taken;
      EXPECT_EQ(*got, expected) << hex(piece);
    }
  }
  EXPECT_GT(taken, 100u);
  EXPECT_GT(common_taken * 2, common) << common_taken << " of " << common;
}

// Whole runs of ideographs, kana and Hangul through the o200k encoder, which
// merges them from atoms and cuts them where no token holds two neighbouring
// characters: the ids of the byte merge (or the run's own token), for runs
// of common characters (many two-character tokens among them) and of rarer
// ones, alone and behind a space.
TEST(CharAtoms, O200kRunsCutBetweenCharactersNoTokenHoldsEncodeAsTheByteMerge) {
  const CoreBPE& core = testing::o200k_core();
  const std::u32string common = U"的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持取设始版双历越史商千片容研像找友孩站广改议形委早房音火际则首单据导影失拿网香似斯专石若兵弟谁校读志飞观争究包组造落视济喜离虽坏兴切土阿杰欧";
  const std::pair<uint32_t, uint32_t> rare[] = {{0x4E00, 0x9FFF}, {0x3041, 0x30FA}, {0xAC00, 0xD7A3}};
  std::mt19937 rng(41);
  for (int i = 0; i < 3000; ++i) {
    std::string piece = rng() % 3 == 0 ? " " : "";
    const size_t chars = 2 + rng() % 40;
    for (size_t k = 0; k < chars; ++k) {
      if (rng() % 6 == 0) {
        const auto& block = rare[rng() % std::size(rare)];
        piece += utf8(block.first + static_cast<uint32_t>(rng() % (block.second - block.first + 1)));
      } else {
        piece += utf8(common[rng() % common.size()]);
      }
    }
    std::vector<Rank> expected;
    if (const Rank whole = core.rank_map().get(piece); whole != kNoRank) {
      expected.push_back(whole);
    } else {
      ASSERT_TRUE(classic_bpe_encode(piece, core.rank_map(), expected));
    }
    const auto got = core.encode_ordinary(piece);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected) << hex(piece);
  }
}

}  // namespace
}  // namespace wkz::bpe
