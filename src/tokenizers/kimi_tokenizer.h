// KimiTokenizer: the Kimi family's tokenizer. 163,584 ordinary tokens and 256
// special ids above them (163,584..163,839); the three variants differ only in
// which special ids carry a name, the rest being "<|reserved_token_{i}|>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/split_patterns.h"
#include "core/status.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/special_token_names.h"
#include "tokenizers/public_core_bpe_encoder.h"

namespace wkz::tokenizers {

enum class KimiTokenizerVariant : uint8_t { k2_base = 0, k2_thinking = 1, k2_5 = 2 };

inline constexpr TokenId kKimiFirstSpecialId = 163584;
inline constexpr TokenId kKimiSpecialCount = 256;

// The Kimi split pattern (332 bytes; selects its scanner).
using bpe::kKimiPattern;

class KimiTokenizer final : public ChatTokenizer {
 public:
  void fmt(std::string& out) const override;
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override;
  TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const override;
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
  std::string_view eos_token() const override { return eos_token_; }
  std::string_view bos_token() const override { return bos_token_; }
  std::vector<std::string> special_tokens() const override { return specials_.special_tokens(); }
  size_t token_byte_count(TokenId id) const override;
  bool encodes_text_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

 private:
  friend StatusOr<KimiTokenizer> build_kimi_tokenizer_from(KimiTokenizerVariant, std::string_view,
                                                           std::string_view);

  CoreBPEHandle inner_;
  SpecialTokenNames specials_;
  std::string eos_token_;
  std::string bos_token_;
};

// Builds a variant from the compiled-in configuration and vocabulary.
StatusOr<KimiTokenizer> build_kimi_tokenizer(KimiTokenizerVariant variant);
// The same from given data (the configuration JSON and the gzip rank text);
// tests use it to exercise the failure paths.
StatusOr<KimiTokenizer> build_kimi_tokenizer_from(KimiTokenizerVariant variant, std::string_view config_json,
                                                  std::string_view rank_text_gzip);

}  // namespace wkz::tokenizers
