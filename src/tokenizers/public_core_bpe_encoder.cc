/*
 * Presents a shared BPE core through the chat tokenizer interface. create() fills the byte-length
 * cache and the id-to-spelling map once and hands the object out as const, so the other methods
 * only read. Encoding and decoding go to the core and have their errors converted on the way back.
 * Bare names come from the fixed o200k chat block, whereas spellings come from the core's own
 * special table.
 */
#include "tokenizers/public_core_bpe_encoder.h"

#include <algorithm>

#include "core/debug_text.h"
#include "tokenizers/o200k_chat.h"
#include "core/utf8.h"

namespace wkz::tokenizers {

TokenizerError encoding_error_from(const bpe::EncodeError& error) {
  return TokenizerError::encoding_error(error.to_string());
}

TokenizerError decoding_error_from(const Status& status) { return TokenizerError::decoding_error(status.to_string()); }

TokenizerResult<std::string> core_decode_bytes(const bpe::CoreBPE& core, std::span<const TokenId> ids) {
  auto bytes = core.decode_bytes(ids);
  if (!bytes) return std::unexpected(decoding_error_from(bytes.error()));
  return std::move(*bytes);
}

// A decoding error passes through untouched; only bytes that were decoded successfully are
// checked.
TokenizerResult<std::string> strict_utf8(TokenizerResult<std::string> bytes) {
  if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
  return bytes;
}

StatusOr<std::shared_ptr<const PublicCoreBPEEncoder>> PublicCoreBPEEncoder::create(CoreBPEHandle core) {
  // The constructor is private, out of reach of std::make_shared, hence the explicit new. The
  // pointer stays non-const until the caches are filled.
  std::shared_ptr<PublicCoreBPEEncoder> encoder(new PublicCoreBPEEncoder(std::move(core)));
  const bpe::CoreBPE& c = *encoder->encoder_;
  const uint64_t n = c.ordinary_vocab_size();
  encoder->byte_count_cache_.resize(n);
  for (uint64_t id = 0; id < n; ++id) {
    const auto rank = static_cast<TokenId>(id);
    auto bytes = c.ordinary_token_bytes(rank);
    // An id below n without an ordinary token may still belong to a special one; only an id that
    // has neither is a gap.
    if (!bytes) bytes = c.special_token_bytes(rank);
    if (!bytes) {
      Status status(CanonicalCode::kInvalidArgument, "failed to decode token during byte count cache initialization");
      status.add_context("no token has id " + std::to_string(id));
      return std::unexpected(std::move(status));
    }
    encoder->byte_count_cache_[id] = static_cast<uint32_t>(bytes->size());
  }
  const auto specials = c.special_tokens();
  encoder->spelling_by_id_.reserve(specials.size());
  // The map owns its strings and does not change after create(), so the views returned by
  // registered_spelling stay valid as long as the encoder lives.
  for (const auto& [text, id] : specials) encoder->spelling_by_id_.insert_or_assign(id, text);
  return std::shared_ptr<const PublicCoreBPEEncoder>(std::move(encoder));
}

void PublicCoreBPEEncoder::fmt(std::string& out) const {
  out += "PublicCoreBPEEncoder { encoder: ";
  out += encoder_->debug_string();
  out += ", byte_count_cache: [";
  out += std::to_string(byte_count_cache_.size());
  out += " counts], spelling_by_id: {";
  // The hash map has no defined order; sorting by id makes the debug text the same for equal
  // contents.
  std::vector<std::pair<TokenId, std::string_view>> sorted(spelling_by_id_.begin(), spelling_by_id_.end());
  std::sort(sorted.begin(), sorted.end());
  bool first = true;
  for (const auto& [id, text] : sorted) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id);
    out += ": ";
    append_debug_quoted(out, text);
  }
  out += "} }";
}

TokenizerResult<TokenIds> PublicCoreBPEEncoder::encode_ordinary(std::string_view text) const {
  auto ids = encoder_->encode_ordinary(text);
  if (!ids) return std::unexpected(encoding_error_from(ids.error()));
  return std::move(*ids);
}

TokenizerResult<void> PublicCoreBPEEncoder::encode_ordinary_into(std::string_view text, TokenIds& out) const {
  auto r = encoder_->encode_ordinary_into(text, out, text.size());
  if (!r) return std::unexpected(encoding_error_from(r.error()));
  return {};
}

TokenizerResult<std::string> PublicCoreBPEEncoder::decode_strict(std::span<const TokenId> ids) const {
  // Validity is judged on the joined bytes, so a character split over two tokens passes when both
  // ids are given and fails when one is missing.
  return strict_utf8(decode_bytes(ids));
}

TokenizerResult<std::string> PublicCoreBPEEncoder::decode_bytes(std::span<const TokenId> ids) const {
  return core_decode_bytes(*encoder_, ids);
}

TokenizerResult<TokenId> PublicCoreBPEEncoder::encode_special(std::string_view name) const {
  // Only bare names match: "endoftext" gives 199999, while "<|endoftext|>" is reported as not
  // found.
  if (auto id = o200k_chat_id(name)) return *id;
  return std::unexpected(TokenizerError::special_token_not_found(name));
}

std::optional<std::string> PublicCoreBPEEncoder::decode_special(TokenId id) const { return o200k_chat_name(id); }

std::optional<std::string_view> PublicCoreBPEEncoder::special_token_spelling(TokenId id) const {
  return registered_spelling(id);
}

std::optional<std::string_view> PublicCoreBPEEncoder::registered_spelling(TokenId id) const {
  auto it = spelling_by_id_.find(id);
  if (it == spelling_by_id_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> PublicCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> names;
  names.reserve(kO200kChatLastId - kO200kChatFirstId + 1);
  // Names come out in ascending id order, which callers see as the order of the list.
  for (TokenId id = kO200kChatFirstId; id <= kO200kChatLastId; ++id) names.push_back(*o200k_chat_name(id));
  return names;
}

size_t PublicCoreBPEEncoder::token_byte_count(TokenId id) const {
  // The cache index is the id itself. Ids past its end, where special tokens may lie, are looked
  // up in the core, and an id with no token counts as 0 bytes instead of failing.
  if (id < byte_count_cache_.size()) return byte_count_cache_[id];
  if (auto bytes = encoder_->special_token_bytes(id)) return bytes->size();
  if (auto bytes = encoder_->ordinary_token_bytes(id)) return bytes->size();
  return 0;
}

}  // namespace wkz::tokenizers
