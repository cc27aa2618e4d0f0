// DeepSeekTokenizer: the DeepSeek family's tokenizer. 127,997 ordinary tokens
// (ids 3..127,999) shared by five variants that differ in their special
// tokens. Text is cut by three split stages of its own (DeepSeekScanner, in
// one pass); the BPE core merges each piece with the adaptive BPE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/core_bpe.h"
#include "core/status.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/special_token_names.h"
#include "tokenizers/fixed_core_bpe_encoder.h"
#include "tokenizers/special_matcher.h"

namespace wkz::tokenizers {

enum class DeepSeekTokenizerVariant : uint8_t { V3 = 0, R1 = 1, V31 = 2, V4 = 3, V41 = 4 };

// "<｜begin▁of▁sentence｜>" -> "begin_of_sentence", "<|EOT|>" -> "EOT";
// spellings without "<|...|>" or "<｜...｜>" markers are their own names.
std::string deepseek_bare_name(std::string_view spelling);

// The stage texts of the compiled-in split-pattern document, in order.
StatusOr<std::vector<std::string>> deepseek_split_stage_texts();

class DeepSeekTokenizer final : public ChatTokenizer {
 public:
  void fmt(std::string& out) const override;
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override { return split_and_encode(text); }
  TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const override {
    return split_and_encode_into(text, out);
  }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokenizerResult<std::string> decode(std::span<const TokenId> ids) const override;
  TokenizerResult<TokenId> encode_special(std::string_view name) const override {
    return specials_.encode_special(name);
  }
  TokenizerResult<TokenIds> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string> decode_special(TokenId id) const override { return specials_.decode_special(id); }
  std::optional<std::string_view> special_token_spelling(TokenId id) const override {
    return specials_.special_token_spelling(id);
  }
  std::string_view eos_token() const override { return "end_of_sentence"; }
  std::string_view bos_token() const override { return "begin_of_sentence"; }
  std::vector<std::string> special_tokens() const override { return specials_.special_tokens(); }
  size_t token_byte_count(TokenId id) const override;
  bool encodes_text_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

  // Ordinary encoding through the split stages.
  TokenizerResult<TokenIds> split_and_encode(std::string_view text) const;
  // The same, appended to `out`.
  TokenizerResult<void> split_and_encode_into(std::string_view text, TokenIds& out) const;

 private:
  friend StatusOr<DeepSeekTokenizer> build_deepseek_tokenizer_from(DeepSeekTokenizerVariant, std::string_view,
                                                                   std::string_view);

  DeepSeekTokenizer() = default;
  std::unique_ptr<const bpe::CoreBPE> inner_;
  std::optional<SpecialMatcher> special_matcher_;
  SpecialTokenNames specials_;
  std::vector<uint32_t> bytes_by_id_;
};

StatusOr<DeepSeekTokenizer> build_deepseek_tokenizer(DeepSeekTokenizerVariant variant);
// The same from given special-token JSON and gzip rank text (tests).
StatusOr<DeepSeekTokenizer> build_deepseek_tokenizer_from(DeepSeekTokenizerVariant variant,
                                                          std::string_view special_tokens_json,
                                                          std::string_view rank_text_gzip);

}  // namespace wkz::tokenizers
