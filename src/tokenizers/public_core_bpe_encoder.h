// PublicCoreBPEEncoder: a BPE core with a cache of token byte lengths and the
// map from special id to the text the core registers it under. It is the o200k
// public chat tokenizer (o200k_chat.h) and the engine inside every
// fixed-configuration tokenizer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/core_bpe.h"
#include "core/status.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::tokenizers {

using CoreBPEHandle = std::shared_ptr<const bpe::CoreBPE>;

// Turns a failed core encoding or decoding into the interface's error.
TokenizerError encoding_error_from(const bpe::EncodeError& error);
TokenizerError decoding_error_from(const Status& status);
// decode_bytes of a core, with the interface's error.
TokenizerResult<std::string> core_decode_bytes(const bpe::CoreBPE& core, std::span<const TokenId> ids);
TokenizerResult<std::string> strict_utf8(TokenizerResult<std::string> bytes);

class PublicCoreBPEEncoder final : public ChatTokenizer {
 public:
  // Fills the byte-count cache for every id below the core's ordinary
  // vocabulary size. Fails with INVALID_ARGUMENT "failed to decode token during
  // byte count cache initialization" when such an id has no token (a gap in
  // the ranks).
  static StatusOr<std::shared_ptr<const PublicCoreBPEEncoder>> create(CoreBPEHandle core);

  void fmt(std::string& out) const override;
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override;
  TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const override;
  TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokenizerResult<TokenId> encode_special(std::string_view name) const override;
  std::optional<std::string> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_token_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return "endoftext"; }
  std::string_view bos_token() const override { return "begin_of_text"; }
  std::vector<std::string> special_tokens() const override;
  size_t token_byte_count(TokenId id) const override;
  bool encodes_text_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

  const bpe::CoreBPE& core() const { return *encoder_; }
  // The text the core registers a special id under (any id the core's special
  // table holds, whatever the naming scheme of the tokenizer around it).
  std::optional<std::string_view> registered_spelling(TokenId id) const;

 private:
  explicit PublicCoreBPEEncoder(CoreBPEHandle core) : encoder_(std::move(core)) {}

  CoreBPEHandle encoder_;
  std::vector<uint32_t> byte_count_cache_;
  boost::unordered_flat_map<TokenId, std::string> spelling_by_id_;
};

}  // namespace wkz::tokenizers
