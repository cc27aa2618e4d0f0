#include "bpe/core_bpe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bpe/adaptive_bpe.h"
#include "bpe/backtrack_bpe.h"
#include "bpe/byte_pair_merge.h"
#include "bpe/compiled_pattern.h"
#include "bpe/merge_parts.h"
#include "bpe/periodic_merge.h"
#include "bpe/piece_cache.h"
#include "bpe/rank_source.h"
#include "bpe/short_piece_cache.h"
#include "core/huge_pages.h"
#include "core/table_arena.h"
#include "core/utf8.h"

namespace wkz::bpe {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// The slot-array merge's limit (merge_detail::kSmallPiece).
constexpr size_t kLinearMergeMaxPiece = 128;
// Pieces up to this length have every short substring's rank fetched ahead
// of their merge (RankMap::prefetch_short_substrings).
constexpr size_t kPrefetchedMergeMaxPiece = 16;
// The longest piece that can start from at most kSmallPiece atoms.
constexpr size_t kAtomMergeMaxPiece = 3 * merge_detail::kSmallPiece;

// The bit of three bytes in CoreBPE::inner_trigrams_: 2^20 bits (128 KiB),
// a few percent of them set by a vocabulary's 50,000-60,000 distinct
// three-byte strings inside tokens. A string sharing a bit with one of them
// only costs a cut.
constexpr unsigned kTrigramBits = 20;
size_t inner_trigram_bit(uint8_t a, uint8_t b, uint8_t c) {
  const uint32_t t = uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16;
  return (t * 0x9E3779B1u) >> (32 - kTrigramBits);
}

// The hash the piece cache files a piece under, or 0 for a piece too long
// for it (never looked up).
uint64_t piece_cache_hash(std::string_view piece) {
  return PieceCache::fits(piece.size()) ? StringHash{}(piece) : 0;
}

// Whether the piece holds a byte above 0x7F: a character of more than one
// byte, which merge_from_atoms may start from whole.
bool has_multibyte_char(std::string_view piece) {
  const char* p = piece.data();
  const size_t n = piece.size();
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= hash_detail::read8(p + i);
  for (; i < n; ++i) any |= static_cast<uint8_t>(p[i]);
  return (any & 0x8080808080808080ull) != 0;
}

// Whether the piece ends in a character of three UTF-8 bytes (CJK text: a
// run of ideographs, kana or Hangul is one piece, behind at most one other
// character). Those pieces walk faster than they merge on the slot arrays
// (measured on the CJK catalogues: the merged pieces took 0.6 x the time):
// a common ideograph is one token the walk finds in one trie descent, where
// the merge first joins its three bytes in two lookups and two reductions.
bool ends_in_three_byte_char(std::string_view piece) {
  const size_t n = piece.size();
  return n >= 6 && (static_cast<uint8_t>(piece[n - 3]) & 0xF0) == 0xE0;
}

// Texts from this length on have the small tables their lookups read at
// random swept into cache first (CoreBPE::warm_tables). The sweep costs a
// few microseconds even where the tables are in cache already: encoding
// 64 KB texts back to back, prose 0.975x, CJK 0.987x.
constexpr size_t kWarmTablesMinText = size_t{128} << 10;

// Special texts are matched literally: escape every character PCRE2 treats
// as syntax outside a class.
std::string escape_literal(std::string_view text) {
  static constexpr std::string_view kMeta = "#$()*+.?[\\]^{|}";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EncodeError::to_string() const {
  return "Regex error on text of length " + std::to_string(text_length) + ": " + message;
}

CoreBPE::CoreBPE() = default;
CoreBPE::~CoreBPE() = default;

std::expected<std::unique_ptr<CoreBPE>, std::string> CoreBPE::create(ByteRanks encoder,
                                                                     SpecialRanks special_tokens_encoder,
                                                                     std::string_view pattern) {
  return create_with_opts(std::move(encoder), std::move(special_tokens_encoder), pattern, TokenizerOpts{});
}

std::expected<std::unique_ptr<CoreBPE>, std::string> CoreBPE::create_with_opts(ByteRanks encoder,
                                                                               SpecialRanks special_tokens_encoder,
                                                                               std::string_view pattern,
                                                                               TokenizerOpts opts) {
  std::unique_ptr<CoreBPE> core(new CoreBPE());
  core->opts_ = opts;
  core->encoder_ = std::move(encoder);
  core->special_tokens_encoder_ = std::move(special_tokens_encoder);
  std::string error = core->build(pattern);
  if (!error.empty()) return std::unexpected(std::move(error));
  return core;
}

std::string CoreBPE::build(std::string_view pattern) {
  // Split stage: the exact text of a pattern with a hand-written scanner
  // selects that scanner; any other pattern is compiled.
  split_scanner_ = split_scanner_for(pattern);
  variant_ = split_scanner_ == SplitScannerKind::kO200k ? Variant::kO200KFastParser : Variant::kRegexCoreBPE;
  if (split_scanner_ == SplitScannerKind::kNone) {
    auto compiled = CompiledPattern::compile(pattern);
    if (!compiled) return std::move(compiled).error();
    split_pattern_ = std::move(*compiled);
  }

  // Special pattern: longer texts first, so that of two texts where one is a
  // prefix of the other, the longer one is found at a shared position.
  std::vector<std::string_view> specials;
  specials.reserve(special_tokens_encoder_.size());
  for (const auto& [text, id] : special_tokens_encoder_) {
    if (!text.empty()) specials.push_back(text);
  }
  if (!specials.empty()) {
    std::sort(specials.begin(), specials.end(), [](std::string_view a, std::string_view b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    std::string alternation;
    for (size_t i = 0; i < specials.size(); ++i) {
      if (i) alternation.push_back('|');
      alternation += escape_literal(specials[i]);
    }
    auto compiled = CompiledPattern::compile_pcre2(alternation);
    if (!compiled) return std::move(compiled).error();
    special_pattern_ = std::move(*compiled);
  }

  // Decoder, with the checks that make encoding total: distinct ranks, and a
  // token for every single byte (without one, a piece holding that byte could
  // not be encoded and would be lost).
  Rank max_rank = 0;
  size_t total = 0;
  for (const auto& [bytes, rank] : encoder_) {
    max_rank = std::max(max_rank, rank);
    total += bytes.size();
  }
  if (total >= kAbsent) return "vocabulary too large: " + std::to_string(total) + " bytes of tokens";
  decoder_bytes_.reserve(total + 16);
  const bool dense = !encoder_.empty() && uint64_t{max_rank} < 2 * uint64_t{encoder_.size()} + 1024;
  if (dense) dense_decoder_.assign(size_t{max_rank} + 1, {0, kAbsent});
  else sparse_decoder_.reserve(encoder_.size());
  for (const auto& [bytes, rank] : encoder_) {
    std::pair<uint32_t, uint32_t> entry{static_cast<uint32_t>(decoder_bytes_.size()),
                                        static_cast<uint32_t>(bytes.size())};
    bool duplicate;
    if (dense) {
      duplicate = dense_decoder_[rank].second != kAbsent;
      dense_decoder_[rank] = entry;
    } else {
      duplicate = !sparse_decoder_.emplace(rank, entry).second;
    }
    if (duplicate) return "invalid vocabulary: two ordinary tokens share rank " + std::to_string(rank);
    decoder_bytes_.append(bytes);
  }
  // Room for decode_bytes' 16-byte moves past the last token.
  decoder_bytes_.append(16, '\0');

  // The tables read at random for every piece that misses the short-piece
  // cache share one 2 MiB page: after other work has run on the core, each
  // of their lookups would otherwise also walk the page tables (unseen text,
  // caches flushed between parts: o200k prose 1.04x, code and multilingual
  // 1.02x; Qwen3 1.02-1.03x). The page holds 0.2 MB more than the tables.
  auto hot_tables = TableArena::make(kHugePageMinBytes);
  static_assert(RankMap::kDirectTableBytes + PieceCache::kBytes <= kHugePageMinBytes);
  rank_map_ = RankMap::from_encoder(encoder_, hot_tables);
  char_atoms_ = CharAtoms::build(encoder_, rank_map_);
  for (int b = 0; b < 256; ++b) {
    if (rank_map_.byte(static_cast<uint8_t>(b)) == kNoRank) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", b);
      return std::string("invalid vocabulary: no token for the single byte ") + hex;
    }
  }

  inner_byte_pairs_.reset(65536, false);
  for (const auto& [bytes, rank] : encoder_) {
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      inner_byte_pairs_.set(size_t{static_cast<uint8_t>(bytes[i])} << 8 | static_cast<uint8_t>(bytes[i + 1]));
    }
  }

  special_tokens_decoder_.reserve(special_tokens_encoder_.size());
  for (const auto& [text, id] : special_tokens_encoder_) special_tokens_decoder_.insert_or_assign(id, text);

  if (opts_.use_backtrack_bpe) {
    std::vector<std::pair<std::string_view, Rank>> tokens;
    tokens.reserve(encoder_.size());
    for (const auto& [bytes, rank] : encoder_) tokens.emplace_back(bytes, rank);
    std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    backtrack_bpe_ = std::make_unique<BacktrackBpe>(tokens);
  }
  // Only merge_cut_piece reads it, which runs with the rank map only.
  if (opts_.use_rank_map && (!backtrack_bpe_ || !backtrack_bpe_->agrees_with_merging())) {
    inner_trigrams_.reset(size_t{1} << kTrigramBits, false);
    for (const auto& [bytes, rank] : encoder_) {
      const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
      for (size_t i = 0; i + 2 < bytes.size(); ++i) inner_trigrams_.set(inner_trigram_bit(u[i], u[i + 1], u[i + 2]));
    }
  }
  piece_cache_ = std::make_unique<PieceCache>(std::move(hot_tables));
  short_cache_ = std::make_unique<ShortPieceCache>();
  return {};
}

void CoreBPE::encode_piece(std::string_view piece, std::vector<Rank>& out) const {
  if (opts_.use_rank_map) {
    // get() indexes one- and two-byte pieces directly.
    if (Rank r = rank_map_.get(piece); r != kNoRank) {
      out.push_back(r);
      return;
    }
  } else if (!encoder_.empty()) {
    auto it = encoder_.find(piece);
    if (it != encoder_.end()) {
      out.push_back(it->second);
      return;
    }
  }
  encode_unranked_piece(piece, piece_cache_hash(piece), false, out);
}

void CoreBPE::encode_batch(std::string_view text, const Piece* pieces, size_t count, std::vector<Rank>& out) const {
  auto piece_at = [&](size_t i) { return text.substr(pieces[i].start, pieces[i].end - pieces[i].start); };
  if (!opts_.use_rank_map) {
    for (size_t i = 0; i < count; ++i) encode_piece(piece_at(i), out);
    return;
  }
  // First every piece's key and set in the short-piece cache, its line
  // asked for at once, so that on text the processor's caches have not kept
  // the batch's probes wait on memory together. Then the probes in order:
  // a hit's ids gather in `found` (copied whatever the outcome, used only on
  // a hit), and so do a missed piece's once it is encoded and offered.
  using Key = ShortPieceCache::Key;
  Key keys[kScanBatch];
  uint32_t sets[kScanBatch];
  for (size_t i = 0; i < count; ++i) {
    keys[i] = ShortPieceCache::key(text.data() + pieces[i].start, pieces[i].end - pieces[i].start,
                                   text.size() - pieces[i].start);
    sets[i] = static_cast<uint32_t>(ShortPieceCache::set_of(keys[i]));
    short_cache_->prefetch(sets[i]);
    // A piece too long for the short-piece cache and not ASCII (a long word
    // of another alphabet, which the piece cache often holds on text seen
    // before) has its piece-cache line asked for here, a batch's probes
    // before its own: asked for only before its whole-piece lookup, the line
    // was still on its way when the probe read it. Long ASCII pieces are
    // left out (runs of spaces in code are tokens that never read it).
    // Unseen parts after the peers, three runs each, Qwen3 / o200k:
    // multilingual 1.016-1.017 / 1.015, CJK and the rest level to 1.02.
    const size_t size = pieces[i].end - pieces[i].start;
    if (size > ShortPieceCache::kMaxPiece && PieceCache::fits(size) &&
        (hash_detail::read8(text.data() + pieces[i].start) & 0x8080808080808080ull) != 0) {
      piece_cache_->prefetch_line(piece_cache_hash(piece_at(i)));
    }
  }
  // A missed piece is encoded at the end of `out` and its ids moved into
  // `found` after the hits before it, so that the batch's ids go out in one
  // append: an append per miss (a call and a copy of a few ids) was 2% of
  // encoding prose. Ids that do not fit go out with those before them.
  constexpr size_t kFound = (kScanBatch + 1) * ShortPieceCache::kMaxIds + kScanBatch;
  Rank found[kFound];
  size_t found_count = 0;
  size_t mark = out.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t hit = short_cache_->find(sets[i], keys[i], found + found_count);
    if (hit != 0) [[likely]] {
      found_count += hit;
      continue;
    }
    encode_missed_piece(piece_at(i), text.size() - pieces[i].start, keys[i].hi != 0, out);
    const Rank* ids = out.data() + mark;
    const size_t n = out.size() - mark;
    short_cache_->insert(sets[i], keys[i], ids, n);
    // Room for the hits of the rest of the batch stays free.
    if (found_count + n + (count - i) * ShortPieceCache::kMaxIds <= kFound) [[likely]] {
      for (size_t j = 0; j < n; ++j) found[found_count + j] = ids[j];
      found_count += n;
      out.resize(mark);
    } else {
      out.insert(out.begin() + static_cast<ptrdiff_t>(mark), found, found + found_count);
      found_count = 0;
      mark = out.size();  // later ids go after these
    }
  }
  out.insert(out.end(), found, found + found_count);
}

void CoreBPE::encode_missed_piece(std::string_view piece, size_t readable, bool short_cached,
                                  std::vector<Rank>& out) const {
  // A piece too long for the short-piece cache has its piece-cache lines
  // asked for before the whole-piece lookup answers: the piece cache is
  // where such a piece is found again, and its lines are on their way while
  // the lookup waits. A short piece asks for none: as a token (two thirds
  // of the misses on prose) it never reads them, and otherwise it seldom
  // reads the line, as the piece cache holds a short piece only when its
  // ids did not fit a short-piece slot, and its probe stops at the seen bit
  // (a 16 KB table swept in before a long text). Against asking for
  // them with every miss, unseen parts after the peers (Qwen3 / o200k):
  // prose 1.037 / 1.023, code 1.029 / 1.033, multilingual 1.019 / 1.011,
  // CJK 1.025 / 1.003, random 1.018 / 1.008; asking for a long piece's lines
  // before its lookup rather than after it, multilingual 1.008-1.013,
  // random 1.007-1.021, the rest level.
  // A short piece's hash is only taken once it turns out to be no token.
  const bool asks_early = !short_cached && PieceCache::fits(piece.size());
  const uint64_t early_hash = asks_early ? piece_cache_hash(piece) : 0;
  if (asks_early) piece_cache_->prefetch(early_hash);
  if (Rank r = rank_map_.get_piece(piece, readable); r != kNoRank) {
    out.push_back(r);
  } else {
    encode_unranked_piece(piece, asks_early ? early_hash : piece_cache_hash(piece), short_cached, out);
  }
}

void CoreBPE::encode_unranked_piece(std::string_view piece, uint64_t hash, bool short_cached,
                                    std::vector<Rank>& out) const {
  if (!PieceCache::fits(piece.size())) return merge_piece(piece, out);
  // Merged once, then taken from a cache while it stays there. Ids the
  // short-piece cache takes are not offered to the piece cache as well: the
  // offer writes a line that the lookup before it seldom read (a first
  // sighting is not looked for), which cost a third as much as the merge.
  if (piece_cache_->find(piece, hash, out)) return;
  const size_t mark = out.size();
  merge_piece(piece, out);
  const size_t count = out.size() - mark;
  if (short_cached && ShortPieceCache::holds(out.data() + mark, count)) return;
  piece_cache_->insert(piece, hash, out.data() + mark, count);
}

void CoreBPE::merge_piece(std::string_view piece, std::vector<Rank>& out) const {
  // A piece holding characters of two or three bytes merges from whole
  // characters where that gives the same ids (char_atoms.h), on the fixed
  // slot arrays: a third of the parts, and faster than the walk on CJK text
  // (1.4x) and than merging from bytes elsewhere (multilingual text 1.03-1.05x).
  if (opts_.use_rank_map && piece.size() <= kAtomMergeMaxPiece && has_multibyte_char(piece)) {
    // Nothing is asked for ahead of these merges. Asking for the lines of a
    // short word's substrings of whole characters (words of alphabets, not
    // ending in a character of three bytes) measured 1.03-1.05x on unseen
    // multilingual parts on a machine with a 2 MB second-level cache; on one
    // with 1.25 MB, over two rounds, multilingual level (0.99-1.03x) and
    // random text 0.96x (its forty-odd requests a word fill the processor's
    // queue of misses, and its lookups seldom find a token).
    if (merge_from_atoms(piece, out)) return;
  }
  // Otherwise pieces up to 128 bytes merge faster on the fixed slot arrays
  // than by the backtracking walk on prose and code (the walk's trie
  // descents and boundary checks cost more than the slot merge's table
  // probes), but not where they end in three-byte characters (see
  // ends_in_three_byte_char). Both give the same ids wherever the walk agrees
  // with merging, which the build checks. Longer pieces take the walk, which
  // stays linear. On a vocabulary where the walk could disagree, every piece
  // merges, so that no piece length changes the rule. The walk cannot fail
  // on a vocabulary holding every single byte; should it ever, the merge
  // below still encodes the piece rather than drop it.
  if (backtrack_bpe_ && opts_.use_backtrack_bpe && backtrack_bpe_->agrees_with_merging() &&
      (piece.size() > kLinearMergeMaxPiece || ends_in_three_byte_char(piece)) && backtrack_bpe_->encode(piece, out)) {
    return;
  }
  if (opts_.use_adaptive_bpe || opts_.use_backtrack_bpe) {
    if (opts_.use_rank_map && piece.size() > kLinearMergeMaxPiece) return merge_cut_piece(piece, out);
    if (opts_.use_rank_map && piece.size() <= kPrefetchedMergeMaxPiece) rank_map_.prefetch_short_substrings(piece);
    if (opts_.use_rank_map) adaptive_bpe_encode(piece, rank_map_, out);
    else adaptive_bpe_encode(piece, encoder_, out);
  } else {
    if (opts_.use_rank_map) classic_bpe_encode(piece, rank_map_, out);
    else classic_bpe_encode(piece, encoder_, out);
  }
}

void CoreBPE::merge_cut_piece(std::string_view piece, std::vector<Rank>& out) const {
  // On a vocabulary the walk does not serve, a long piece would merge as a
  // whole through the heap phase (random lowercase letters: 70-90 ms per
  // MB). It is cut where no merge can join its two sides (may_join_at
  // below), and the parts merge on their own to the same ids, most of them
  // on the slot arrays.
  // A piece repeating one short unit ("-" x N, one ideograph x N) takes the
  // periodic merge's bulk steps whole: cut between its units it would make
  // as many parts as units (one ideograph x 100,000 on Nemotron 3: 22 ms
  // per MB cut, 2.3 whole).
  if (merge_detail::merge_periodic(piece, RankMapSource{rank_map_}, out) == merge_detail::PeriodicResult::kDone) {
    return;
  }
  // Most pairs of letters are inside some token, so on random letters cuts
  // between pairs no token holds fall only every 40-100 bytes; with the
  // three-byte test every 13-26, and the shorter parts merge in registers
  // (a megabyte of random lowercase letters through Python: GLM 36 -> 28
  // ms, Qwen3.5 42 -> 32, DeepSeek V3 30 -> 27, Nemotron 3 level at 26).
  const auto* u = reinterpret_cast<const uint8_t*>(piece.data());
  const size_t n = piece.size();
  auto inner_trigram = [&](size_t i) { return inner_trigrams_.test(inner_trigram_bit(u[i], u[i + 1], u[i + 2])); };
  // Whether a merge may join the parts on either side of offset i: some
  // token holds the two bytes there, and (with the three-byte test) either
  // they are a token or one holds them with the byte before or after them
  // in the piece.
  auto may_join_at = [&](size_t i) {
    if (!inner_byte_pairs_.test(size_t{u[i - 1]} << 8 | u[i])) return false;
    if (inner_trigrams_.empty() || rank_map_.pair(u[i - 1], u[i]) != kNoRank) return true;
    return (i >= 2 && inner_trigram(i - 2)) || (i + 1 < n && inner_trigram(i - 1));
  };
  const size_t mark = out.size();
  size_t begin = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && may_join_at(i)) continue;
    if (!adaptive_bpe_encode(piece.substr(begin, i - begin), rank_map_, out)) {
      // Only a byte without a rank stops a merge, and the build refuses such
      // a vocabulary; were one to pass, the piece would append nothing, as
      // its merge whole would.
      out.resize(mark);
      return;
    }
    begin = i;
  }
}

bool CoreBPE::merge_from_atoms(std::string_view piece, std::vector<Rank>& out) const {
  uint16_t starts[merge_detail::kSmallPiece + 1];
  Rank ids[merge_detail::kSmallPiece];
  const size_t n = char_atoms_.split(piece, starts, ids, merge_detail::kSmallPiece);
  if (n < 2) return false;
  // Where no token holds two neighbouring characters, the parts on either
  // side merge on their own (CharAtoms::may_join): a run of ideographs falls
  // into words of one to a few characters, most of them one token each.
  // Only between characters of the CJK blocks (from U+3000, lead bytes E3 to
  // EF), whose neighbours seldom share a token; in alphabets and abugidas
  // (Cyrillic, Thai, Devanagari) nearly every pair of letters does, and
  // asking cost more than the cuts saved (multilingual text 0.94-0.99x).
  const auto* u = reinterpret_cast<const uint8_t*>(piece.data());
  auto ideographic = [&](size_t part) { return starts[part + 1] - starts[part] == 3 && u[starts[part]] >= 0xE3; };
  const size_t mark = out.size();
  size_t begin = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool cut = i + 1 == n || (ideographic(i) && ideographic(i + 1) &&
                                    !char_atoms_.may_join(ids[i], ids[i + 1]));
    if (!cut) continue;
    if (i == begin) {
      out.push_back(ids[i]);
    } else if (i == begin + 1) {
      // Two parts: one token if they make one, else each.
      const merge_detail::GivenParts two{starts + begin, ids + begin, 2, &char_atoms_};
      const Rank joined = two.first_pair(rank_map_, piece, 0);
      if (joined != kNoRank) {
        out.push_back(joined);
      } else {
        out.push_back(ids[begin]);
        out.push_back(ids[i]);
      }
    } else if (!merge_detail::merge_small(piece, rank_map_, out,
                                          merge_detail::GivenParts{starts + begin, ids + begin, i + 1 - begin,
                                                                   &char_atoms_})) {
      out.resize(mark);
      return false;
    }
    begin = i + 1;
  }
  return true;
}

EncodeResult<std::vector<Rank>> CoreBPE::encode_ordinary(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 4 + 8);
  auto r = encode_ordinary_into(text, out, text.size());
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

void CoreBPE::warm_tables(std::string_view text) const {
  // After other work has run on the core (the peers of the one-core bench,
  // or a training step between calls), a long text's first lookups into
  // these tables wait on memory one by one; a sweep of their 0.5-1.0 MB
  // streams them in first. Unseen text after a 600 MB read, parts of 64 KB
  // (with the threshold lowered to let them sweep): CJK 1.12x, multilingual
  // 1.03x, prose 1.01x (Qwen3); parts of 250 KB: CJK 1.04-1.05x, random
  // 1.02-1.03x, multilingual 1.01-1.02x, prose and code 0.99-1.03x (o200k,
  // Qwen3). Text mostly of ASCII merges from bytes: only the pair table's
  // ASCII pairs and the filter are read for it (sweeping the character
  // tables too: prose 0.97x; see RankMap::warm). The first 4 KB decide.
  // The piece cache's seen bits (16 KB) too, which every missed piece
  // tests without asking for them first: unseen parts after the peers,
  // prose 1.009-1.029, code 1.011-1.021, multilingual 1.00-1.01.
  size_t high = 0;
  for (size_t i = 0; i < 4096; ++i) high += static_cast<uint8_t>(text[i]) >> 7;
  const bool mostly_ascii = high < 4096 / 8;
  rank_map_.warm(mostly_ascii);
  piece_cache_->warm();
  if (!mostly_ascii) char_atoms_.warm();
}

EncodeResult<void> CoreBPE::encode_ordinary_into(std::string_view text, std::vector<Rank>& out,
                                                 uint64_t reported_length) const {
  if (text.size() >= kWarmTablesMinText && opts_.use_rank_map) warm_tables(text);
  // The o200k scanner takes ill-formed bytes as punctuation; every other split
  // stage refuses text that is not UTF-8, as the compiled patterns must (a
  // scanner finds out on its way, the ids so far are then left over).
  auto ill_formed = [&] { return std::unexpected(EncodeError{"text is not valid UTF-8", reported_length}); };
  if (split_scanner_ != SplitScannerKind::kNone) {
    const bool well_formed = for_each_scanned_batch(split_scanner_, text, [&](const Piece* pieces, size_t count) {
      encode_batch(text, pieces, count, out);
    });
    if (!well_formed && variant_ != Variant::kO200KFastParser) return ill_formed();
    return {};
  }
  if (!is_valid_utf8(text)) return ill_formed();
  auto r = split_pattern_->for_each_match(
      text, [&](size_t s, size_t e) { if (e > s) encode_piece(text.substr(s, e - s), out); });
  if (!r) return std::unexpected(EncodeError{std::move(r).error(), reported_length});
  return {};
}

EncodeResult<void> CoreBPE::encode_special_segments(std::string_view text, const AllowedSpecials* allowed,
                                                    std::vector<Rank>& out) const {
  const uint64_t length = text.size();
  if (!special_pattern_ || (allowed && allowed->empty())) return encode_ordinary_into(text, out, length);
  if (!is_valid_utf8(text)) return std::unexpected(EncodeError{"text is not valid UTF-8", length});
  size_t start = 0;
  while (true) {
    std::optional<PatternMatch> accepted;
    size_t from = start;
    while (from <= text.size()) {
      auto m = special_pattern_->find_at(text, from);
      if (!m) return std::unexpected(EncodeError{std::move(m).error(), length});
      if (!*m) break;
      std::string_view matched = text.substr((*m)->start, (*m)->end - (*m)->start);
      if (!matched.empty() && (!allowed || allowed->contains(matched))) {
        accepted = **m;
        break;
      }
      // A rejected special text stays ordinary text; a special text starting
      // inside it may still be found. find_at clamps and aligns the offset.
      from = (*m)->start + 1;
    }
    size_t seg_end = accepted ? accepted->start : text.size();
    if (seg_end > start) {
      auto r = encode_ordinary_into(text.substr(start, seg_end - start), out, length);
      if (!r) return r;
    }
    if (!accepted) return {};
    std::string_view matched = text.substr(accepted->start, accepted->end - accepted->start);
    out.push_back(special_tokens_encoder_.find(matched)->second);
    start = accepted->end;
  }
}

EncodeResult<std::vector<Rank>> CoreBPE::encode(std::string_view text, const AllowedSpecials& allowed) const {
  std::vector<Rank> out;
  auto r = encode_special_segments(text, &allowed, out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

EncodeResult<std::vector<Rank>> CoreBPE::encode_with_special_tokens(std::string_view text) const {
  std::vector<Rank> out;
  auto r = encode_special_segments(text, nullptr, out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

std::optional<std::string_view> CoreBPE::ordinary_token_bytes(Rank id) const {
  std::pair<uint32_t, uint32_t> e{0, kAbsent};
  if (!dense_decoder_.empty()) {
    if (id < dense_decoder_.size()) e = dense_decoder_[id];
  } else if (!sparse_decoder_.empty()) {
    auto it = sparse_decoder_.find(id);
    if (it != sparse_decoder_.end()) e = it->second;
  }
  if (e.second == kAbsent) return std::nullopt;
  return std::string_view(decoder_bytes_).substr(e.first, e.second);
}

std::optional<std::string_view> CoreBPE::special_token_bytes(Rank id) const {
  if (special_tokens_decoder_.empty()) return std::nullopt;
  auto it = special_tokens_decoder_.find(id);
  if (it == special_tokens_decoder_.end()) return std::nullopt;
  return std::string_view(it->second);
}

StatusOr<std::string> CoreBPE::decode_bytes(std::span<const Rank> ids) const {
  std::string out;
  if (ids.empty()) return out;
  if (!dense_decoder_.empty()) {
    // Ordinary ids only (nearly every list): size the text first, then copy
    // each token with one 16-byte move where it is that short (the decoding
    // table and the text both have 16 bytes of room past their ends).
    uint64_t total = 0;
    bool ordinary = true;
    for (Rank id : ids) {
      if (id >= dense_decoder_.size() || dense_decoder_[id].second == kAbsent) {
        ordinary = false;
        break;
      }
      total += dense_decoder_[id].second;
    }
    if (ordinary) {
      out.resize(total + 16);
      char* dst = out.data();
      const char* table = decoder_bytes_.data();
      for (Rank id : ids) {
        const auto [offset, length] = dense_decoder_[id];
        if (length <= 16) std::memcpy(dst, table + offset, 16);
        else std::memcpy(dst, table + offset, length);
        dst += length;
      }
      out.resize(total);
      return out;
    }
  }
  out.reserve(ids.size() * 2);
  for (Rank id : ids) {
    if (auto b = ordinary_token_bytes(id)) {
      out.append(*b);
    } else if (auto sb = special_token_bytes(id)) {
      out.append(*sb);
    } else {
      return invalid_argument("Invalid token for decoding: " + std::to_string(id));
    }
  }
  return out;
}

StatusOr<std::string> CoreBPE::decode(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Ids of encoded text decode to well-formed UTF-8, kept as they are.
  if (is_valid_utf8(*bytes)) return std::move(*bytes);
  return utf8_lossy(*bytes);
}

uint64_t CoreBPE::ordinary_vocab_size() const {
  Rank max_rank = 0;
  for (const auto& [bytes, rank] : encoder_) max_rank = std::max(max_rank, rank);
  return static_cast<uint32_t>(max_rank + 1u);
}

std::vector<std::pair<std::string, Rank>> CoreBPE::special_tokens() const {
  std::vector<std::pair<std::string, Rank>> out;
  out.reserve(special_tokens_encoder_.size());
  for (const auto& [text, id] : special_tokens_encoder_) out.emplace_back(text, id);
  return out;
}

std::string CoreBPE::debug_string() const {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = variant_ == Variant::kO200KFastParser ? "O200KFastParser { " : "RegexCoreBPE { ";
  out += "core: CoreBPECommon { encoder: {" + std::to_string(encoder_.size()) + " entries}";
  out += ", rank_map: " + rank_map_.debug_string();
  out += ", special_tokens_encoder: {" + std::to_string(special_tokens_encoder_.size()) + " entries}";
  out += ", decoder: {" + std::to_string(encoder_.size()) + " entries}";
  out += ", special_tokens_decoder: {" + std::to_string(special_tokens_decoder_.size()) + " entries}";
  out += ", special_regex_tls: [shared compiled pattern]";
  out += ", backtrack_bpe: ";
  out += backtrack_bpe_ ? "Some(" + backtrack_bpe_->debug_string() + ")" : std::string("None");
  out += ", opts: TokenizerOpts { use_rank_map: ";
  out += flag(opts_.use_rank_map);
  out += ", use_adaptive_bpe: ";
  out += flag(opts_.use_adaptive_bpe);
  out += ", use_backtrack_bpe: ";
  out += flag(opts_.use_backtrack_bpe);
  out += " } }";
  if (variant_ == Variant::kRegexCoreBPE) out += ", regex_tls: [shared compiled pattern]";
  out += " }";
  return out;
}

}  // namespace wkz::bpe
