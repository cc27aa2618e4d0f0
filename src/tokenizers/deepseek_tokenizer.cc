/*
 * Builds a tokenizer from two embedded documents, gzip rank text and JSON special tokens, and then
 * encodes and decodes with it. The build step checks the rank ids, fills the special-token tables,
 * creates the BPE core and compares the embedded split stages with the scanner's own, so a
 * mismatch in the data fails the build instead of changing token ids. When encoding, the scanner
 * cuts text into pieces and the core turns them into ids; special spellings are handled outside
 * the core by the matcher and the alias table. Decoding asks the core first and the special
 * spellings second, which is unambiguous because the build refuses an id that is both.
 */
#include "tokenizers/deepseek_tokenizer.h"

#include <algorithm>

#include "bpe/deepseek_scanner.h"
#include "core/debug_text.h"
#include "tokenizers/embedded_data.h"
#include "tokenizers/gzip_text.h"
#include "tokenizers/metadata_json.h"
#include "tokenizers/public_core_bpe_encoder.h"
#include "tokenizers/rank_text.h"
#include "core/utf8.h"

namespace wkz::tokenizers {
namespace {

// Equals kDeepSeekLastRank - kDeepSeekFirstRank + 1, that is 127999 - 3 + 1, so the three
// constants must change together.
constexpr size_t kDeepSeekRankCount = 127997;
constexpr TokenId kDeepSeekFirstRank = 3;
constexpr TokenId kDeepSeekLastRank = 127999;
// Each fullwidth marker takes 4 bytes, one for the ASCII bracket and three for the bar.
// deepseek_bare_name relies on that length.
constexpr std::string_view kFullwidthOpen = "<\xEF\xBD\x9C";   // "<｜"
constexpr std::string_view kFullwidthClose = "\xEF\xBD\x9C>";  // "｜>"
constexpr std::string_view kLowerEighthBlock = "\xE2\x96\x81";  // "▁"

// The result must be one of the names listed in read_special_tokens. A name missing there would
// match no list and leave the variant without special tokens, with no error raised. The return
// after the switch covers an enum value outside the named cases.
std::string_view variant_member(DeepSeekTokenizerVariant variant) {
  switch (variant) {
    case DeepSeekTokenizerVariant::V3:
      return "v3";
    case DeepSeekTokenizerVariant::R1:
      return "r1";
    case DeepSeekTokenizerVariant::V31:
      return "v3_1";
    case DeepSeekTokenizerVariant::V4:
      return "v4";
    case DeepSeekTokenizerVariant::V41:
      return "v41";
  }
  return "v3";
}

// One special token as the metadata gives it; content is the full spelling, markers included.
struct AddedToken {
  TokenId id;
  std::string content;
};

// Reads all five lists (each is required and must be well formed) and keeps
// the variant's own.
std::expected<std::vector<AddedToken>, std::string> read_special_tokens(std::string_view json,
                                                                        DeepSeekTokenizerVariant variant) {
  auto doc = parse_metadata_json(json);
  if (!doc) return std::unexpected(std::move(doc).error());
  std::vector<AddedToken> kept;
  // A fault in another variant's list fails the call too, so a damaged document is noticed
  // whichever variant is being built.
  for (std::string_view name : {"v3", "r1", "v3_1", "v4", "v41"}) {
    auto list = json_required(*doc, name, "metadata");
    if (!list) return std::unexpected(std::move(list).error());
    if (!(*list)->is_array()) {
      return std::unexpected(std::string(name) + ": expected a sequence");
    }
    const bool keep = name == variant_member(variant);
    for (size_t i = 0; i < (*list)->array().size(); ++i) {
      const JsonValue& entry = (*list)->array()[i];
      // The path names the exact entry in error messages, for instance "r1[4].id" for a bad id in
      // the fifth entry of r1.
      const std::string path = std::string(name) + "[" + std::to_string(i) + "]";
      auto id_value = json_required(entry, "id", path);
      if (!id_value) return std::unexpected(std::move(id_value).error());
      auto content_value = json_required(entry, "content", path);
      if (!content_value) return std::unexpected(std::move(content_value).error());
      auto id = json_u32(**id_value, path + ".id");
      if (!id) return std::unexpected(std::move(id).error());
      auto content = json_string(**content_value, path + ".content");
      if (!content) return std::unexpected(std::move(content).error());
      if (keep) kept.push_back({*id, std::string(*content)});
    }
  }
  return kept;
}

// Returns the unexpected wrapper rather than a StatusOr, so one helper serves functions with
// different value types.
std::unexpected<Status> data_loss(std::string message) {
  return status_error(CanonicalCode::kDataLoss, std::move(message));
}

}  // namespace

std::string deepseek_bare_name(std::string_view spelling) {
  std::string_view inner;
  // The size test keeps the two markers from sharing a bar. "<|>" both starts with "<|" and ends
  // with "|>", but with 3 bytes the length size - 4 would wrap around. "<|EOT|>" has 7 bytes, so 3
  // are kept from offset 2.
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    inner = spelling.substr(2, spelling.size() - 4);
  } else if (spelling.size() >= 8 && spelling.starts_with(kFullwidthOpen) && spelling.ends_with(kFullwidthClose)) {
    // The same rule with 4-byte markers: at least 8 bytes are needed, and 4 are dropped at each
    // end.
    inner = spelling.substr(4, spelling.size() - 8);
  } else {
    return std::string(spelling);
  }
  std::string name;
  name.reserve(inner.size());
  // Walks bytes, not characters. A three-byte block becomes a single underscore and other bytes
  // are copied unchanged, so other multi-byte characters survive. The index moves on by 3 or by 1,
  // which ends the loop for empty input as well.
  for (size_t i = 0; i < inner.size();) {
    if (inner.substr(i).starts_with(kLowerEighthBlock)) {
      name.push_back('_');
      i += kLowerEighthBlock.size();
    } else {
      name.push_back(inner[i++]);
    }
  }
  return name;
}

// Absent data gives kNotFound while unreadable data gives kDataLoss, so a caller can tell a build
// without the vocabulary from a damaged one. Only the "v3" list is read, whichever variant is
// being built.
StatusOr<std::vector<std::string>> deepseek_split_stage_texts() {
  auto json = embedded::deepseek_split_patterns_json();
  if (!json) return status_error(CanonicalCode::kNotFound, "the DeepSeek split patterns are not embedded in this build");
  // The lambda keeps parse failures as plain strings, so the status code and context are attached
  // in one place below.
  auto patterns = [&]() -> std::expected<std::vector<std::string>, std::string> {
    auto doc = parse_metadata_json(*json);
    if (!doc) return std::unexpected(std::move(doc).error());
    auto list = json_required(*doc, "v3", "metadata");
    if (!list) return std::unexpected(std::move(list).error());
    if (!(*list)->is_array()) return std::unexpected(std::string("v3: expected a sequence"));
    std::vector<std::string> out;
    for (size_t i = 0; i < (*list)->array().size(); ++i) {
      auto text = json_string((*list)->array()[i], "v3[" + std::to_string(i) + "]");
      if (!text) return std::unexpected(std::move(text).error());
      out.emplace_back(*text);
    }
    return out;
  }();
  if (!patterns) {
    Status status(CanonicalCode::kDataLoss, std::move(patterns).error());
    status.add_context("parsing embedded DeepSeek split patterns");
    return std::unexpected(std::move(status));
  }
  return std::move(*patterns);
}

// The steps depend on each other: ranks are checked before their ids serve as indexes, the byte
// counts are taken before ranks is moved into the core, and the spellings are moved out of added
// last.
StatusOr<DeepSeekTokenizer> build_deepseek_tokenizer_from(DeepSeekTokenizerVariant variant,
                                                          std::string_view special_tokens_json,
                                                          std::string_view rank_text_gzip) {
  WKZ_ASSIGN_OR_RETURN(std::string text, io_error_context(gunzip_utf8(rank_text_gzip),
                                                          "decompressing embedded DeepSeek tiktoken ranks"));
  WKZ_ASSIGN_OR_RETURN(bpe::ByteRanks ranks, load_rank_text(text));
  // Count, lowest id, highest id and uniqueness together prove that the ids 3 to 127999 are each
  // used exactly once: 127997 distinct values in a range of 127997 leave no gap. Dropping one of
  // these checks would break that proof.
  if (ranks.size() != kDeepSeekRankCount) {
    return data_loss("DeepSeek V3 ranks do not have the expected id layout");
  }
  // The starting values are reversed extremes, so the first rank replaces both. An empty table has
  // already failed the count check.
  TokenId lowest = 0xFFFFFFFFu, highest = 0;
  for (const auto& [bytes, rank] : ranks) {
    lowest = std::min(lowest, rank);
    highest = std::max(highest, rank);
  }
  if (lowest != kDeepSeekFirstRank || highest != kDeepSeekLastRank) {
    return data_loss("DeepSeek V3 ranks do not have the expected id layout");
  }
  {
    // The table is keyed by token bytes, so two different byte strings could still carry the same
    // id. The bounds check above fixes the size at 128000 entries and keeps every index inside it.
    std::vector<bool> seen(size_t{highest} + 1, false);
    for (const auto& [bytes, rank] : ranks) {
      if (seen[rank]) return data_loss("DeepSeek V3 ranks contain duplicate ids");
      seen[rank] = true;
    }
  }
  auto parsed = read_special_tokens(special_tokens_json, variant);
  if (!parsed) {
    Status status(CanonicalCode::kDataLoss, std::move(parsed).error());
    status.add_context("parsing embedded DeepSeek special-token metadata");
    return std::unexpected(std::move(status));
  }
  std::vector<AddedToken> added = std::move(*parsed);

  DeepSeekTokenizer tokenizer;
  // Serves here to detect repeated spellings; it is emptied again before the core is created.
  bpe::SpecialRanks specials;
  specials.reserve(added.size());
  for (const AddedToken& token : added) {
    // Special ids must lie below 3 or above 127999. An overlap would make decoding pick the
    // ordinary token, and the special one could never be decoded.
    const bool ordinary = token.id >= kDeepSeekFirstRank && token.id <= kDeepSeekLastRank;
    if (ordinary) return data_loss("DeepSeek token id " + std::to_string(token.id) + " is both ordinary and special");
    if (!specials.emplace(token.content, token.id).second) {
      return data_loss("duplicate DeepSeek special spelling " + token.content);
    }
    // Both the full spelling and the bare name become aliases, so "<|EOT|>" and "EOT" lead to the
    // same id. For a spelling without markers the two are equal and the second insert finds its
    // own id, which is accepted. Two tokens whose bare names collide under different ids are
    // rejected.
    std::string bare = deepseek_bare_name(token.content);
    // The casts give both pointers the same type, which the braced list needs: token is const here
    // but bare is not.
    for (const std::string* alias : {static_cast<const std::string*>(&token.content), static_cast<const std::string*>(&bare)}) {
      auto [it, inserted] = tokenizer.specials_.aliases.emplace(*alias, token.id);
      if (!inserted && it->second != token.id) {
        return data_loss("DeepSeek special-token alias " + *alias + " maps to both " + std::to_string(it->second) +
                         " and " + std::to_string(token.id));
      }
    }
    // Catches one id listed under two different spellings. The alias check lets that through,
    // since it only objects when the ids differ.
    if (tokenizer.specials_.names_by_id.contains(token.id) || tokenizer.specials_.spellings_by_id.contains(token.id)) {
      return data_loss("duplicate DeepSeek special id " + std::to_string(token.id));
    }
    // bare may be moved only now, because the alias loop above reads it through a pointer.
    tokenizer.specials_.names_by_id.emplace(token.id, std::move(bare));
    tokenizer.specials_.spellings_by_id.emplace(token.id, token.content);
  }
  // Special ids can lie above the ordinary range, so the table is resized to the highest id of
  // either kind. Ids that belong to no token keep a count of 0.
  for (const AddedToken& token : added) highest = std::max(highest, token.id);
  tokenizer.bytes_by_id_.assign(size_t{highest} + 1, 0);
  // Must run before ranks is moved into the core below.
  for (const auto& [bytes, rank] : ranks) tokenizer.bytes_by_id_[rank] = static_cast<uint32_t>(bytes.size());
  for (const AddedToken& token : added) {
    // A special token counts the bytes of its full spelling, the same text decode_bytes appends
    // for it: 7 for "<|EOT|>".
    tokenizer.bytes_by_id_[token.id] = static_cast<uint32_t>(token.content.size());
  }

  // The core gets no special tokens: special spellings are found by the
  // longest-match matcher and decoded from specials_.spellings_by_id, so a special
  // pattern in the core would go unused. An alternation of 1,283 spellings is
  // also beyond what PCRE2 (with Debian's 16-bit link size) can compile.
  specials.clear();
  // The pattern matches a whole non-empty text, newlines included, and does no real splitting.
  // Encoding here hands the core pieces that the scanner has already cut.
  WKZ_ASSIGN_OR_RETURN(
      auto core, with_context(regex_error_status(bpe::CoreBPE::create_with_opts(
                                                     std::move(ranks), std::move(specials), "(?s).+",
                                                     bpe::TokenizerOpts{.use_rank_map = true,
                                                                        .use_adaptive_bpe = true,
                                                                        .use_backtrack_bpe = false}),
                                                 CanonicalCode::kDataLoss),
                              "building DeepSeek tokenizer"));
  tokenizer.inner_ = std::move(core);
  // DeepSeekScanner is the split: the embedded document must name its stages.
  WKZ_ASSIGN_OR_RETURN(std::vector<std::string> stages, deepseek_split_stage_texts());
  // Compares text and order. If the embedded patterns change, the scanner has to change with them,
  // or the build stops here.
  if (stages != std::vector<std::string>{std::string(bpe::kDeepSeekDigitStage), std::string(bpe::kDeepSeekKanaStage),
                                         std::string(bpe::kDeepSeekWordStage)}) {
    return data_loss("the embedded DeepSeek split patterns are not the stages DeepSeekScanner splits by");
  }

  std::vector<std::string> spellings;
  spellings.reserve(added.size());
  // The last use of added, whose contents are moved out.
  for (AddedToken& token : added) spellings.push_back(std::move(token.content));
  WKZ_ASSIGN_OR_RETURN(SpecialMatcher matcher, with_context(SpecialMatcher::build(spellings),
                                                            "building special-token matcher"));
  tokenizer.special_matcher_.emplace(std::move(matcher));
  return tokenizer;
}

// Checks only the two documents it passes on. A missing split-pattern document is reported later,
// with the same status code, by deepseek_split_stage_texts.
StatusOr<DeepSeekTokenizer> build_deepseek_tokenizer(DeepSeekTokenizerVariant variant) {
  auto json = embedded::deepseek_special_tokens_json();
  auto blob = embedded::deepseek_rank_text_gzip();
  if (!json || !blob) {
    return status_error(CanonicalCode::kNotFound,
                        "the DeepSeek vocabulary is not embedded in this build (vocab/deepseek_v3.tiktoken was "
                        "missing when it was configured)");
  }
  return build_deepseek_tokenizer_from(variant, *json, *blob);
}

TokenizerResult<TokenIds> DeepSeekTokenizer::split_and_encode(std::string_view text) const {
  TokenIds ids;
  // A starting guess of one id per three bytes, so 300 bytes reserve room for 100 ids. The vector
  // still grows if more are needed.
  ids.reserve(text.size() / 3);
  auto r = split_and_encode_into(text, ids);
  if (!r) return std::unexpected(std::move(r).error());
  return ids;
}

// Appends to ids and leaves what is already there. Validation covers the whole text before the
// first piece is encoded, so invalid UTF-8 returns an error with ids unchanged.
TokenizerResult<void> DeepSeekTokenizer::split_and_encode_into(std::string_view text, TokenIds& ids) const {
  if (text.empty()) return {};
  if (!is_valid_utf8(text)) return std::unexpected(TokenizerError::encoding_error("text is not valid UTF-8"));
  bpe::DeepSeekScanner scanner(text);
  // Pieces pass through a fixed stack buffer, so a long text needs no list of all its pieces. A
  // count of 0 from the scanner ends the loop.
  bpe::Piece batch[bpe::kScanBatch];
  while (const size_t count = scanner.next_pieces(batch, bpe::kScanBatch)) inner_->encode_pieces(text, batch, count, ids);
  return {};
}

// Text outside special tokens takes the same path as ordinary encoding. The matcher was built from
// full spellings only, so for a token spelled "<|EOT|>" the bare "EOT" in a text is not looked up
// as special, although the alias table knows it for lookups by name.
TokenizerResult<TokenIds> DeepSeekTokenizer::encode_with_special_tokens(std::string_view text) const {
  return encode_with_longest_match(
      *special_matcher_, text, [&](std::string_view stretch, TokenIds& ids) { return split_and_encode_into(stretch, ids); },
      [&](std::string_view spelling) -> std::optional<TokenId> {
        auto it = specials_.aliases.find(spelling);
        if (it == specials_.aliases.end()) return std::nullopt;
        return it->second;
      });
}

// An id known to neither table fails the whole call, and the bytes gathered so far are dropped.
// The result need not be valid UTF-8, since a token can end in the middle of a character.
TokenizerResult<std::string> DeepSeekTokenizer::decode_bytes(std::span<const TokenId> ids) const {
  std::string bytes;
  bytes.reserve(ids.size() * 2);
  for (TokenId id : ids) {
    if (auto token = inner_->ordinary_token_bytes(id)) {
      bytes.append(*token);
      continue;
    }
    auto special = specials_.spellings_by_id.find(id);
    if (special == specials_.spellings_by_id.end()) {
      return std::unexpected(decoding_error_from(
          Status(CanonicalCode::kInvalidArgument, "Invalid token for decoding: " + std::to_string(id))));
    }
    bytes.append(special->second);
  }
  return bytes;
}

// The check runs on the joined bytes, so a character split across two tokens passes as long as
// both are present.
TokenizerResult<std::string> DeepSeekTokenizer::decode_strict(std::span<const TokenId> ids) const {
  return strict_utf8(decode_bytes(ids));
}

// Differs from decode_strict only in how malformed bytes are treated: they are replaced instead of
// failing the call. An unknown id is still an error.
TokenizerResult<std::string> DeepSeekTokenizer::decode(std::span<const TokenId> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return utf8_lossy(*bytes);
}

// Returns 0 both for ids past the end of the table and for unassigned ids inside it, so 0 means
// there is no such token or it has no bytes.
size_t DeepSeekTokenizer::token_byte_count(TokenId id) const {
  return id < bytes_by_id_.size() ? bytes_by_id_[id] : 0;
}

// Dereferences the core and the matcher without a check, so it needs a tokenizer that came out of
// a completed build.
void DeepSeekTokenizer::fmt(std::string& out) const {
  out += "DeepSeekTokenizer { inner: ";
  out += inner_->debug_string();
  out += ", split_stages: [";
  // The scanner's stages, which a build checks are the embedded document's.
  bool first = true;
  for (std::string_view stage : {bpe::kDeepSeekDigitStage, bpe::kDeepSeekKanaStage, bpe::kDeepSeekWordStage}) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, stage);
  }
  out += "], special_matcher: LongestMatch(" + std::to_string(special_matcher_->pattern_count()) + " patterns)";
  out += ", aliases: {" + std::to_string(specials_.aliases.size()) + " entries}, names_by_id: {" +
         std::to_string(specials_.names_by_id.size()) + " entries}, spellings_by_id: {" +
         std::to_string(specials_.spellings_by_id.size()) + " entries}, bytes_by_id: [" + std::to_string(bytes_by_id_.size()) +
         " counts] }";
}

}  // namespace wkz::tokenizers
