/*
 * Implements a tokenizer whose behaviour is set by a configuration: optional NFC normalization, a
 * choice of how special tokens are found, and whether their spellings are shown. The build step
 * parses the ranks, creates the BPE core and derives lookup tables from the list of special
 * entries. Encoding normalizes first and then passes the text to the inner encoder, to the core's
 * own special handling or to the longest-match search. Decoding by id goes directly to the inner
 * encoder.
 */
#include "tokenizers/fixed_core_bpe_encoder.h"

#include <algorithm>

#include "core/debug_text.h"
#include "tokenizers/nfc.h"
#include "tokenizers/rank_text.h"

namespace wkz::tokenizers {

// Entries are taken by value and read by several steps, so they are moved into the encoder only at
// the end. Unlike the DeepSeek build, duplicates are not rejected here: the maps keep the last
// one.
StatusOr<FixedCoreBPEEncoder> FixedCoreBPEEncoder::build(const FixedTokenizerConfig& config,
                                                         std::string_view rank_text,
                                                         std::vector<SpecialTokenEntry> entries) {
  WKZ_ASSIGN_OR_RETURN(bpe::ByteRanks ranks, load_rank_text(rank_text));
  // The count is checked only when the configuration gives one.
  if (config.expected_rank_count && ranks.size() != *config.expected_rank_count) {
    return invalid_argument(std::string(config.name) + " ranks contain " + std::to_string(ranks.size()) +
                            " entries, expected " + std::to_string(*config.expected_rank_count));
  }
  bpe::SpecialRanks specials;
  specials.reserve(entries.size());
  // Registering the specials with the core is what allows the kCoreBpe mode to find them.
  for (const auto& entry : entries) specials.insert_or_assign(entry.spelling, entry.id);

  auto core = regex_error_status(bpe::CoreBPE::create_with_opts(std::move(ranks), std::move(specials), config.pattern, config.core_opts),
                                 CanonicalCode::kInvalidArgument);
  if (!core) {
    Status status = std::move(core).error();
    status.add_context("failed to build " + std::string(config.name) + " tokenizer");
    return std::unexpected(std::move(status));
  }

  auto names_by_id = std::make_shared<boost::unordered_flat_map<TokenId, std::string>>();
  auto ids_by_name = std::make_shared<NameMap>();
  names_by_id->reserve(entries.size());
  // Each entry adds up to two keys, its full spelling and its bare name, hence twice the room.
  ids_by_name->reserve(entries.size() * 2);
  for (const auto& entry : entries) {
    names_by_id->insert_or_assign(entry.id, std::string(bare_special_name(entry.spelling)));
  }
  // Later entries win when a key repeats, so if two spellings share a bare name, that name leads
  // to the id of the later one.
  for (const auto& entry : entries) {
    ids_by_name->insert_or_assign(entry.spelling, entry.id);
    ids_by_name->insert_or_assign(std::string(bare_special_name(entry.spelling)), entry.id);
  }

  // The three modes are stored as alternatives of one variant, and the encode and debug functions
  // test which one is held. A new mode needs a case here and a branch in both of them, since their
  // last branch assumes a SpecialMatcher.
  std::shared_ptr<const SpecialScanner> scanner;
  switch (config.special_scanner) {
    case SpecialScannerMode::kDisabled:
      scanner = std::make_shared<const SpecialScanner>(ScannerDisabled{});
      break;
    case SpecialScannerMode::kCoreBpe:
      scanner = std::make_shared<const SpecialScanner>(ScannerCoreBpe{});
      break;
    case SpecialScannerMode::kLongestMatch: {
      std::vector<std::string> spellings;
      spellings.reserve(entries.size());
      for (const auto& entry : entries) spellings.push_back(entry.spelling);
      WKZ_ASSIGN_OR_RETURN(SpecialMatcher matcher, SpecialMatcher::build(spellings));
      scanner = std::make_shared<const SpecialScanner>(std::move(matcher));
      break;
    }
  }

  // The core was checked for an error above, so it can be dereferenced and handed over here.
  WKZ_ASSIGN_OR_RETURN(auto inner, PublicCoreBPEEncoder::create(CoreBPEHandle(std::move(*core))));

  FixedCoreBPEEncoder encoder;
  encoder.normalization_ = config.normalization;
  encoder.special_scanner_ = std::move(scanner);
  encoder.expose_special_spelling_ = config.expose_special_spelling;
  encoder.eos_token_ = config.eos_token;
  encoder.bos_token_ = config.bos_token;
  encoder.inner_ = std::move(inner);
  encoder.special_tokens_ = std::make_shared<const std::vector<SpecialTokenEntry>>(std::move(entries));
  encoder.names_by_id_ = std::move(names_by_id);
  encoder.ids_by_name_ = std::move(ids_by_name);
  return encoder;
}

// The returned view may point into the caller's text or into storage, so both must outlive its
// use. That is why the encode functions declare storage before calling this.
std::string_view FixedCoreBPEEncoder::normalize(std::string_view text, std::string& storage) const {
  if (normalization_ == Normalization::kNone) return text;
  return normalize_nfc(text, storage);
}

void FixedCoreBPEEncoder::fmt(std::string& out) const {
  out += "FixedCoreBPEEncoder { normalization: ";
  out += normalization_ == Normalization::kNfc ? "Nfc" : "None";
  out += ", special_scanner: ";
  if (std::holds_alternative<ScannerDisabled>(*special_scanner_)) {
    out += "Disabled";
  } else if (std::holds_alternative<ScannerCoreBpe>(*special_scanner_)) {
    out += "CoreBpe";
  } else {
    out += "LongestMatch(" + std::to_string(std::get<SpecialMatcher>(*special_scanner_).pattern_count()) +
           " patterns)";
  }
  out += ", expose_special_spelling: ";
  out += expose_special_spelling_ ? "true" : "false";
  out += ", eos_token: ";
  append_debug_quoted(out, eos_token_);
  out += ", bos_token: ";
  append_debug_quoted(out, bos_token_);
  out += ", inner: ";
  inner_->fmt(out);
  out += ", special_tokens: [";
  bool first = true;
  for (const auto& entry : *special_tokens_) {
    if (!first) out += ", ";
    first = false;
    out += "SpecialTokenEntry { id: " + std::to_string(entry.id) + ", spelling: ";
    append_debug_quoted(out, entry.spelling);
    out += " }";
  }
  out += "], names_by_id: {" + std::to_string(names_by_id_->size()) + " entries}, ids_by_name: {" +
         std::to_string(ids_by_name_->size()) + " entries} }";
}

TokenizerResult<TokenIds> FixedCoreBPEEncoder::encode_ordinary(std::string_view text) const {
  std::string storage;
  return inner_->encode_ordinary(normalize(text, storage));
}

TokenizerResult<void> FixedCoreBPEEncoder::encode_ordinary_into(std::string_view text, TokenIds& out) const {
  std::string storage;
  return inner_->encode_ordinary_into(normalize(text, storage), out);
}

// Special tokens are searched for in the normalized text, so with NFC on, a spelling has to match
// in its normalized form. With the scanner disabled, a special spelling in the text is encoded
// like ordinary text.
TokenizerResult<TokenIds> FixedCoreBPEEncoder::encode_with_special_tokens(std::string_view text) const {
  std::string storage;
  const std::string_view normalized = normalize(text, storage);
  if (std::holds_alternative<ScannerDisabled>(*special_scanner_)) return inner_->encode_ordinary(normalized);
  // Here the core does the whole job in one call, and only its error has to be converted to the
  // tokenizer's type.
  if (std::holds_alternative<ScannerCoreBpe>(*special_scanner_)) {
    auto ids = inner_->core().encode_with_special_tokens(normalized);
    if (!ids) return std::unexpected(encoding_error_from(ids.error()));
    return std::move(*ids);
  }
  // The stretches skip normalize because the whole text has already been through it.
  return encode_with_longest_match(
      std::get<SpecialMatcher>(*special_scanner_), normalized,
      [&](std::string_view stretch, TokenIds& ids) { return inner_->encode_ordinary_into(stretch, ids); },
      [&](std::string_view spelling) -> std::optional<TokenId> {
        auto it = ids_by_name_->find(spelling);
        if (it == ids_by_name_->end()) return std::nullopt;
        return it->second;
      });
}

TokenizerResult<std::string> FixedCoreBPEEncoder::decode_strict(std::span<const TokenId> ids) const {
  return inner_->decode_strict(ids);
}

TokenizerResult<std::string> FixedCoreBPEEncoder::decode(std::span<const TokenId> ids) const {
  return inner_->decode(ids);
}

TokenizerResult<std::string> FixedCoreBPEEncoder::decode_bytes(std::span<const TokenId> ids) const {
  return inner_->decode_bytes(ids);
}

// Accepts the full spelling as well as the bare name, since both are keys in the map.
TokenizerResult<TokenId> FixedCoreBPEEncoder::encode_special(std::string_view name) const {
  auto it = ids_by_name_->find(name);
  if (it == ids_by_name_->end()) return std::unexpected(TokenizerError::special_token_not_found(name));
  return it->second;
}

// Returns the bare name, not the spelling with its markers; special_token_spelling is the one that
// gives the registered form.
std::optional<std::string> FixedCoreBPEEncoder::decode_special(TokenId id) const {
  auto it = names_by_id_->find(id);
  if (it == names_by_id_->end()) return std::nullopt;
  return it->second;
}

// With the flag off this returns nullopt even for a valid special id, so an empty result does not
// prove that the id is ordinary.
std::optional<std::string_view> FixedCoreBPEEncoder::special_token_spelling(TokenId id) const {
  if (!expose_special_spelling_) return std::nullopt;
  return inner_->registered_spelling(id);
}

// Follows the order of the entries given to build and repeats a name if the entries do.
std::vector<std::string> FixedCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> names;
  names.reserve(special_tokens_->size());
  for (const auto& entry : *special_tokens_) names.emplace_back(bare_special_name(entry.spelling));
  return names;
}

size_t FixedCoreBPEEncoder::token_byte_count(TokenId id) const { return inner_->token_byte_count(id); }

}  // namespace wkz::tokenizers
