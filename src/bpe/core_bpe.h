// CoreBPE: byte-pair encoding and decoding over one vocabulary.
//
// API summary (everything in namespace wkz::bpe):
//
//   using Rank = uint32_t;                 // ordinary token id == its rank
//   using ByteRanks = flat map<std::string bytes, Rank>;   // ordinary tokens
//   using SpecialRanks = flat map<std::string text, Rank>; // special tokens
//   struct TokenizerOpts { bool use_rank_map, use_adaptive_bpe, use_backtrack_bpe; };
//
//   // Build. The maps are taken over. Errors are plain texts (compile error of
//   // the split or special pattern, duplicate rank, missing single byte); wrap
//   // them with regex_error_status(result, code) and add your context line.
//   CoreBPE::create(ByteRanks, SpecialRanks, std::string_view pattern)
//       -> std::expected<std::unique_ptr<CoreBPE>, std::string>;     // all opts on
//   CoreBPE::create_with_opts(ByteRanks, SpecialRanks, pattern, TokenizerOpts)
//       -> same;
//   kO200kPattern and the other texts of bpe/split_patterns.h: a core built
//       with exactly one of these texts splits with its hand-written scanner
//       (bpe/split_scanner.h) instead of compiling the pattern.
//
//   // Encode. EncodeError::to_string() is "Regex error on text of length N: ...".
//   encode_ordinary(text)             -> std::expected<std::vector<Rank>, EncodeError>
//   encode_ordinary_into(text, out, reported_length) -> std::expected<void, EncodeError>
//   encode(text, const AllowedSpecials&) -> std::expected<std::vector<Rank>, EncodeError>
//   encode_with_special_tokens(text)  -> std::expected<std::vector<Rank>, EncodeError>
//
//   // Decode. Unknown id: Status INVALID_ARGUMENT "Invalid token for decoding: {id}".
//   decode_bytes(std::span<const Rank>) -> StatusOr<std::string>   // raw bytes
//   decode(std::span<const Rank>)       -> StatusOr<std::string>   // lossy UTF-8
//   ordinary_token_bytes(Rank)          -> std::optional<std::string_view>
//   special_token_bytes(Rank)           -> std::optional<std::string_view>
//
//   ordinary_vocab_size() -> uint64_t   // largest rank + 1 (u32 wrap, then widened)
//   special_tokens() -> std::vector<std::pair<std::string, Rank>>
//   encoder() / special_tokens_encoder() -> the maps handed in
//   debug_string() -> diagnostic text
//
// Split patterns on their own (bpe/compiled_pattern.h), e.g. for pre-split stages:
//   CompiledPattern::compile(pattern) -> std::expected<std::unique_ptr<CompiledPattern>, std::string>
//   pattern.for_each_match(text, [](size_t start, size_t end) {...}) -> std::expected<void, std::string>
//   pattern.find_at(text, from) -> std::expected<std::optional<PatternMatch>, std::string>
//   pattern searches require valid UTF-8 (wkz::is_valid_utf8, core/utf8.h).
//
// Every vocabulary must give all 256 single bytes a token and every token its
// own rank; construction refuses anything else, so encoding never loses text.
//
// A built core is immutable but for a cache of the ids of pieces met again
// (bpe/piece_cache.h: PieceCache::kBytes, 1 MiB and 16 KiB, per core), which
// never changes a result. Every operation is const and may run on any number
// of threads at once. Compiled patterns are compiled (and JIT-compiled) once
// and shared by all threads; only the per-search match data is per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "bpe/bitfield.h"
#include "bpe/char_atoms.h"
#include "bpe/rank_map.h"
#include "bpe/split_patterns.h"
#include "bpe/split_scanner.h"
#include "core/status.h"

namespace wkz::bpe {

class BacktrackBpe;
class CompiledPattern;
class PieceCache;
class ShortPieceCache;

using SpecialRanks = boost::unordered_flat_map<std::string, Rank, StringHash, StringEq>;
using AllowedSpecials = boost::unordered_flat_set<std::string, StringHash, StringEq>;

struct TokenizerOpts {
  bool use_rank_map = true;
  bool use_adaptive_bpe = true;
  bool use_backtrack_bpe = true;
};

// A split or special-pattern search the regex engine could not complete.
struct EncodeError {
  std::string message;       // the engine's error text
  uint64_t text_length = 0;  // byte length of the whole text handed to the call

  std::string to_string() const;
};

template <class T>
using EncodeResult = std::expected<T, EncodeError>;

class CoreBPE {
 public:
  // kO200KFastParser for the o200k_base text, kRegexCoreBPE for every other
  // pattern, scanned or compiled; split_scanner() tells which split stage runs.
  enum class Variant : uint8_t { kO200KFastParser, kRegexCoreBPE };

  static std::expected<std::unique_ptr<CoreBPE>, std::string> create(ByteRanks encoder,
                                                                     SpecialRanks special_tokens_encoder,
                                                                     std::string_view pattern);
  static std::expected<std::unique_ptr<CoreBPE>, std::string> create_with_opts(ByteRanks encoder,
                                                                               SpecialRanks special_tokens_encoder,
                                                                               std::string_view pattern,
                                                                               TokenizerOpts opts);

  ~CoreBPE();
  CoreBPE(const CoreBPE&) = delete;
  CoreBPE& operator=(const CoreBPE&) = delete;

  EncodeResult<std::vector<Rank>> encode_ordinary(std::string_view text) const;
  // Appends the ids of `text` to `out`; `reported_length` is the length an
  // EncodeError names. On failure `out` may hold ids of the text's first pieces.
  EncodeResult<void> encode_ordinary_into(std::string_view text, std::vector<Rank>& out,
                                          uint64_t reported_length) const;
  // Appends the ids of `count` (at most kScanBatch) pieces of `text` that a
  // caller's own split found (DeepSeek's three stages), in order: each
  // encoded whole, as encode_ordinary_into encodes a piece its split stage
  // yields, through the short-piece cache.
  void encode_pieces(std::string_view text, const Piece* pieces, size_t count, std::vector<Rank>& out) const {
    encode_batch(text, pieces, count, out);
  }
  // Occurrences of allowed special texts become their ids; all other text,
  // other special texts included, is encoded as ordinary text.
  EncodeResult<std::vector<Rank>> encode(std::string_view text, const AllowedSpecials& allowed) const;
  EncodeResult<std::vector<Rank>> encode_with_special_tokens(std::string_view text) const;

  StatusOr<std::string> decode_bytes(std::span<const Rank> ids) const;
  StatusOr<std::string> decode(std::span<const Rank> ids) const;
  std::optional<std::string_view> ordinary_token_bytes(Rank id) const;
  std::optional<std::string_view> special_token_bytes(Rank id) const;

  uint64_t ordinary_vocab_size() const;
  std::vector<std::pair<std::string, Rank>> special_tokens() const;

  Variant variant() const { return variant_; }
  SplitScannerKind split_scanner() const { return split_scanner_; }
  const TokenizerOpts& opts() const { return opts_; }
  const ByteRanks& encoder() const { return encoder_; }
  const SpecialRanks& special_tokens_encoder() const { return special_tokens_encoder_; }
  const RankMap& rank_map() const { return rank_map_; }
  const BacktrackBpe* backtrack_bpe() const { return backtrack_bpe_.get(); }
  std::string debug_string() const;

 private:
  CoreBPE();
  std::string build(std::string_view pattern);  // "" on success
  void encode_piece(std::string_view piece, std::vector<Rank>& out) const;
  void merge_piece(std::string_view piece, std::vector<Rank>& out) const;
  // Reads through the small tables a long text's lookups will read at random.
  void warm_tables(std::string_view text) const;
  // Merges from whole characters where that gives the ids merging from bytes
  // gives (char_atoms.h); false, appending nothing, where it may not.
  bool merge_from_atoms(std::string_view piece, std::vector<Rank>& out) const;
  // A long piece on a vocabulary the walk does not serve: merged in parts cut
  // between two bytes that no token holds next to each other.
  void merge_cut_piece(std::string_view piece, std::vector<Rank>& out) const;
  // A batch of scanned pieces, in order.
  void encode_batch(std::string_view text, const Piece* pieces, size_t count, std::vector<Rank>& out) const;
  // A piece the short-piece cache did not answer: its rank, else its ids
  // from the piece cache or a merge. `short_cached`: the short-piece cache
  // takes the piece's ids if there are few enough.
  void encode_missed_piece(std::string_view piece, size_t readable, bool short_cached, std::vector<Rank>& out) const;
  // A piece that is no token: merged if it is too long for the piece cache;
  // else from that cache, or merged and offered to it unless the
  // short-piece cache takes its ids.
  // `hash`: StringHash of the piece where the piece cache may hold it.
  void encode_unranked_piece(std::string_view piece, uint64_t hash, bool short_cached, std::vector<Rank>& out) const;
  EncodeResult<void> encode_special_segments(std::string_view text, const AllowedSpecials* allowed,
                                             std::vector<Rank>& out) const;

  Variant variant_ = Variant::kRegexCoreBPE;
  SplitScannerKind split_scanner_ = SplitScannerKind::kNone;
  TokenizerOpts opts_;
  ByteRanks encoder_;
  RankMap rank_map_;
  CharAtoms char_atoms_;
  SpecialRanks special_tokens_encoder_;
  // Decoding table: token bytes by rank, as (offset, length) into
  // decoder_bytes_. Indexed by rank unless the ranks are so sparse that an
  // index would waste memory; then a map.
  std::string decoder_bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> dense_decoder_;  // length kAbsent: no token
  boost::unordered_flat_map<Rank, std::pair<uint32_t, uint32_t>> sparse_decoder_;
  boost::unordered_flat_map<Rank, std::string> special_tokens_decoder_;
  std::unique_ptr<CompiledPattern> split_pattern_;    // null where a scanner splits
  std::unique_ptr<CompiledPattern> special_pattern_;  // null without special tokens
  std::unique_ptr<BacktrackBpe> backtrack_bpe_;
  // One bit per pair of bytes (first * 256 + second): set where some token
  // holds the two next to each other. No merge joins two parts across a
  // pair whose bit is clear, since the token it made would hold the pair.
  BitField inner_byte_pairs_;
  // On a vocabulary the walk does not serve: one bit per hash of three bytes
  // (inner_trigram_bit), set where some token holds the three in a row. A
  // token joining parts across a pair that is no token itself holds the
  // pair with a byte before or after it; where neither three-byte string is
  // in any token, no merge joins there (see merge_cut_piece). Empty where
  // the walk takes long pieces.
  BitField inner_trigrams_;
  std::unique_ptr<PieceCache> piece_cache_;  // PieceCache::kBytes
  std::unique_ptr<ShortPieceCache> short_cache_;  // ShortPieceCache::kBytes
};

}  // namespace wkz::bpe
