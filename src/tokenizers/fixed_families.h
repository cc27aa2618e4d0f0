// The five fixed-configuration families: Qwen3, Qwen3.5, GLM, Nemotron 3 and
// the harmony tokenizer over o200k_base. Each wrapper holds one
// FixedCoreBPEEncoder (`inner`) and forwards every operation to it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bpe/split_patterns.h"
#include "core/status.h"
#include "tokenizers/fixed_core_bpe_encoder.h"

namespace wkz::tokenizers {

// Split patterns of the families (exact texts; each selects its scanner).
using bpe::kGlmPattern;
using bpe::kNemotronPattern;
using bpe::kQwen35Pattern;
using bpe::kQwen3Pattern;

// The configs are const, which would give them internal linkage. These extern declarations, seen
// before the definitions, make them one shared object each across translation units.
extern const FixedTokenizerConfig kQwen3Config;
extern const FixedTokenizerConfig kQwen35Config;
extern const FixedTokenizerConfig kGlmConfig;
extern const FixedTokenizerConfig kNemotron3Config;
extern const FixedTokenizerConfig kHarmonyConfig;

// Special-token lists (spelling, id) of each family, in configuration order.
std::vector<SpecialTokenEntry> qwen3_special_tokens(std::span<const std::string> further_spellings = {});
// Yields 33 entries with ids 248044 to 248076: the 26 spellings shared with Qwen3, then seven of
// its own.
std::vector<SpecialTokenEntry> qwen35_special_tokens();
std::vector<SpecialTokenEntry> glm_special_tokens();
// Yields exactly 1000 entries, ids 0 to 999, so here an entry's index equals its id.
std::vector<SpecialTokenEntry> nemotron3_special_tokens();
std::vector<SpecialTokenEntry> harmony_special_tokens();

// Common base of the five family classes, which add only a name and a constructor. Behaviour
// differs between families solely through the config `inner_` was built with, so a new virtual
// operation whose result depends on that config has to be forwarded here as well, or the wrapper
// would run the ChatTokenizer version on itself.
class FixedFamilyTokenizer : public ChatTokenizer {
 public:
  void fmt(std::string& out) const override;
  TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const override {
    return inner_.encode_ordinary(text);
  }
  TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const override {
    return inner_.encode_ordinary_into(text, out);
  }
  // The encoder's version goes straight to its core without normalising. For the two Qwen
  // families, which use NFC, the caller must therefore pass text that is already in NFC.
  TokenizerResult<void> encode_nfc_ordinary_into(std::string_view text, TokenIds& out) const override {
    return inner_.encode_nfc_ordinary_into(text, out);
  }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    return inner_.decode_strict(ids);
  }
  TokenizerResult<std::string> decode(std::span<const TokenId> ids) const override { return inner_.decode(ids); }
  // FixedCoreBPEEncoder does not override this one, so the call runs the inherited implementation,
  // but on `inner_` rather than on the wrapper.
  TokenizerResult<std::string> decode_token(TokenId id) const override { return inner_.decode_token(id); }
  TokenizerResult<TokenId> encode_special(std::string_view name) const override { return inner_.encode_special(name); }
  TokenizerResult<TokenIds> encode_with_special_tokens(std::string_view text) const override {
    return inner_.encode_with_special_tokens(text);
  }
  std::optional<std::string> decode_special(TokenId id) const override { return inner_.decode_special(id); }
  // Also inherited by the encoder rather than overridden there; forwarding makes it work on the
  // encoder's tables.
  bool is_special_token(TokenId id) const override { return inner_.is_special_token(id); }
  std::optional<std::string_view> special_token_spelling(TokenId id) const override {
    return inner_.special_token_spelling(id);
  }
  std::string_view eos_token() const override { return inner_.eos_token(); }
  std::string_view bos_token() const override { return inner_.bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_.special_tokens(); }
  size_t token_byte_count(TokenId id) const override { return inner_.token_byte_count(id); }
  // False for Qwen3 and Qwen3.5, whose configs ask for NFC, and true for the other three.
  bool encodes_text_verbatim() const override { return inner_.encodes_text_verbatim(); }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    return inner_.decode_bytes(ids);
  }

  const FixedCoreBPEEncoder& inner() const { return inner_; }

 protected:
  // Protected, so a wrapper is made only through a derived family class. `type_name` is kept as a
  // view and must refer to storage that outlives the object.
  FixedFamilyTokenizer(std::string_view type_name, FixedCoreBPEEncoder inner)
      : type_name_(type_name), inner_(std::move(inner)) {}

 private:
  std::string_view type_name_;
  FixedCoreBPEEncoder inner_;
};

// #Name turns the class name into a string literal, whose static storage satisfies the lifetime
// rule for `type_name_` and keeps the printed name in step with the class.
#define WKZ_FIXED_FAMILY_TOKENIZER(Name)                                                     \
  class Name final : public FixedFamilyTokenizer {                                           \
   public:                                                                                   \
    explicit Name(FixedCoreBPEEncoder inner) : FixedFamilyTokenizer(#Name, std::move(inner)) {} \
  };
// No semicolon follows these lines because the macro body already ends the class definition with
// one.
WKZ_FIXED_FAMILY_TOKENIZER(Qwen3Tokenizer)
WKZ_FIXED_FAMILY_TOKENIZER(Qwen35Tokenizer)
WKZ_FIXED_FAMILY_TOKENIZER(GlmTokenizer)
WKZ_FIXED_FAMILY_TOKENIZER(Nemotron3Tokenizer)
WKZ_FIXED_FAMILY_TOKENIZER(HarmonyTokenizer)
#undef WKZ_FIXED_FAMILY_TOKENIZER

// Builders over the compiled-in vocabularies (harmony: the o200k_base rank
// text the caller reads from the package data file). Qwen3's further
// spellings get ids counting on after its 26 specials.
StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer(std::span<const std::string> further_spellings = {});
// Fails with kNotFound when the vocabulary is not embedded, and otherwise with the error from
// decompressing it or from building the encoder.
StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer();
StatusOr<GlmTokenizer> build_glm_tokenizer();
// Expects rank text with 131072 entries, the count set in kNemotron3Config.
StatusOr<Nemotron3Tokenizer> build_nemotron3_tokenizer(std::string_view rank_text);
StatusOr<HarmonyTokenizer> build_harmony_tokenizer(std::string_view o200k_rank_text);

// Same builders over caller-supplied rank text (tests, stand-in vocabularies).
StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer_from(std::string_view rank_text,
                                                    std::span<const std::string> further_spellings = {});
StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer_from(std::string_view rank_text);
StatusOr<GlmTokenizer> build_glm_tokenizer_from(std::string_view rank_text);

}  // namespace wkz::tokenizers
