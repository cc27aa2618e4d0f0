// FixedCoreBPEEncoder: a tokenizer whose behaviour is fixed by a static
// configuration (normalisation, how special spellings are found in text,
// end/begin names) plus a list of special tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/status.h"
#include "tokenizers/chat_tokenizer.h"
#include "tokenizers/public_core_bpe_encoder.h"
#include "tokenizers/special_matcher.h"

namespace wkz::tokenizers {

enum class Normalization : uint8_t { kNone = 0, kNfc = 1 };
enum class SpecialScannerMode : uint8_t { kDisabled = 0, kCoreBpe = 1, kLongestMatch = 2 };

struct SpecialTokenEntry {
  TokenId id;
  std::string spelling;  // exact text in input, such as "<|im_end|>" or "<think>"
};

struct FixedTokenizerConfig {
  std::optional<size_t> expected_rank_count;  // nullopt: any
  std::string_view name;                      // family name in error messages
  std::string_view pattern;                   // split pattern
  std::string_view eos_token;
  std::string_view bos_token;  // "" when the family has none
  Normalization normalization;
  bool expose_special_spelling;
  SpecialScannerMode special_scanner;
  // Merge algorithm of the core. The backtracking encoder may emit a token
  // that lowest-rank-first merging can never form from its bytes (a token no
  // pair of lower-ranked tokens merges into); vocabularies holding such
  // tokens (GLM: 893, Qwen3.5: 201) merge with the adaptive BPE instead, which
  // gives the ids of the models' own tokenizers.
  bpe::TokenizerOpts core_opts = {};
};

// Encoding with special tokens through the longest-match scanner: text
// between matches appended by `encode_plain_into(stretch, ids)`, each match
// looked up by `lookup`.
template <class EncodePlainInto, class Lookup>
TokenizerResult<TokenIds> encode_with_longest_match(const SpecialMatcher& matcher, std::string_view text,
                                                    EncodePlainInto&& encode_plain_into, Lookup&& lookup) {
  TokenIds ids;
  ids.reserve(text.size() / 4 + 8);
  size_t pos = 0;
  const auto append_plain = [&](std::string_view stretch) -> TokenizerResult<void> {
    if (stretch.empty()) return {};
    return encode_plain_into(stretch, ids);
  };
  while (auto match = matcher.find(text, pos)) {
    if (auto r = append_plain(text.substr(pos, match->start - pos)); !r) return std::unexpected(std::move(r).error());
    const std::string_view spelling = text.substr(match->start, match->end - match->start);
    auto id = lookup(spelling);
    if (!id) return std::unexpected(TokenizerError::special_token_not_found(spelling));
    ids.push_back(*id);
    pos = match->end;
  }
  if (auto r = append_plain(text.substr(pos)); !r) return std::unexpected(std::move(r).error());
  return ids;
}

class FixedCoreBPEEncoder final : public ChatTokenizer {
 public:
  // `config` must outlive the encoder (the built-in ones are static).
  static StatusOr<FixedCoreBPEEncoder> build(const FixedTokenizerConfig& config, std::string_view rank_text,
                                             std::vector<SpecialTokenEntry> entries);

  void fmt(std::string& out) const override;
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override;
  TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const override;
  TokenizerResult<void> encode_nfc_ordinary_into(std::string_view text, TokenIds& out) const override {
    return inner_->encode_ordinary_into(text, out);
  }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const override;
  TokenizerResult<std::string> decode(std::span<const TokenId> ids) const override;
  TokenizerResult<TokenId> encode_special(std::string_view name) const override;
  TokenizerResult<TokenIds> encode_with_special_tokens(std::string_view text) const override;
  std::optional<std::string> decode_special(TokenId id) const override;
  std::optional<std::string_view> special_token_spelling(TokenId id) const override;
  std::string_view eos_token() const override { return eos_token_; }
  std::string_view bos_token() const override { return bos_token_; }
  std::vector<std::string> special_tokens() const override;
  size_t token_byte_count(TokenId id) const override;
  bool encodes_text_verbatim() const override { return normalization_ == Normalization::kNone; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override;

  const PublicCoreBPEEncoder& inner() const { return *inner_; }

 private:
  struct ScannerDisabled {};
  struct ScannerCoreBpe {};
  using SpecialScanner = std::variant<ScannerDisabled, ScannerCoreBpe, SpecialMatcher>;
  using NameMap = boost::unordered_flat_map<std::string, TokenId, bpe::StringHash, std::equal_to<>>;

  FixedCoreBPEEncoder() = default;
  std::string_view normalize(std::string_view text, std::string& storage) const;

  Normalization normalization_ = Normalization::kNone;
  std::shared_ptr<const SpecialScanner> special_scanner_;
  bool expose_special_spelling_ = false;
  std::string_view eos_token_;
  std::string_view bos_token_;
  std::shared_ptr<const PublicCoreBPEEncoder> inner_;
  std::shared_ptr<const std::vector<SpecialTokenEntry>> special_tokens_;
  std::shared_ptr<const boost::unordered_flat_map<TokenId, std::string>> names_by_id_;
  std::shared_ptr<const NameMap> ids_by_name_;
};

}  // namespace wkz::tokenizers
