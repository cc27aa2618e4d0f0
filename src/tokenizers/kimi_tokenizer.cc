/*
 * Builds the Kimi tokenizer from a JSON table of special tokens and gzip-compressed ranks, then
 * encodes and decodes through one BPE core. The build runs in stages: read the config, unpack and
 * count the ranks, give every id in the special range a spelling, create the core, and fill the
 * lookup tables. Core and tables come from the same special list, which keeps their ids in
 * agreement. The encode and decode methods are thin calls to the core that translate its errors
 * into tokenizer errors.
 */
#include "tokenizers/kimi_tokenizer.h"

#include <algorithm>
#include <charconv>

#include "core/debug_text.h"
#include "tokenizers/embedded_data.h"
#include "tokenizers/gzip_text.h"
#include "tokenizers/metadata_json.h"
#include "tokenizers/rank_text.h"
#include "tokenizers/special_matcher.h"

namespace wkz::tokenizers {

namespace {

// Checked exactly after loading; any other count fails the build with kDataLoss.
constexpr size_t kKimiRankCount = 163584;

// Owns copies of its strings, because the parsed JSON document it is read from is local to
// read_config.
struct KimiConfig {
  std::string bos_token;
  std::string eos_token;
  boost::unordered_flat_map<TokenId, std::string> spellings;  // the chosen variant's table
};

// Returns the first problem found as plain text; the caller turns it into a status. Presence of
// all three top-level fields is checked before the type of the token names, so a missing
// "variants" is reported ahead of a mistyped "bos_token".
std::expected<KimiConfig, std::string> read_config(std::string_view json, KimiTokenizerVariant variant) {
  auto doc = parse_metadata_json(json);
  if (!doc) return std::unexpected(std::move(doc).error());
  KimiConfig config;
  auto bos = json_required(*doc, "bos_token", "config");
  if (!bos) return std::unexpected(std::move(bos).error());
  auto eos = json_required(*doc, "eos_token", "config");
  if (!eos) return std::unexpected(std::move(eos).error());
  auto variants = json_required(*doc, "variants", "config");
  if (!variants) return std::unexpected(std::move(variants).error());
  auto bos_text = json_string(**bos, "bos_token");
  if (!bos_text) return std::unexpected(std::move(bos_text).error());
  auto eos_text = json_string(**eos, "eos_token");
  if (!eos_text) return std::unexpected(std::move(eos_text).error());
  config.bos_token = *bos_text;
  config.eos_token = *eos_text;

  // All three tables are required and checked; only the chosen one is kept.
  const std::string_view names[] = {"k2_base", "k2_thinking", "k2_5"};
  // Index into `names`, so the two must keep the same order. Any variant other than the first two
  // selects "k2_5".
  const size_t chosen = variant == KimiTokenizerVariant::k2_base       ? 0
                        : variant == KimiTokenizerVariant::k2_thinking ? 1
                                                                       : 2;
  for (size_t v = 0; v < 3; ++v) {
    auto table = json_required(**variants, names[v], "variants");
    if (!table) return std::unexpected(std::move(table).error());
    if (!(*table)->is_object()) {
      return std::unexpected("variants." + std::string(names[v]) + ": expected an object");
    }
    for (const auto& [key, value] : (*table)->object().members()) {
      // Ids are object keys and so arrive as text. The whole key has to be consumed: "12a" stops
      // early and is rejected, as are an empty key, "-1" and a number too large for TokenId.
      TokenId id = 0;
      auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (key.empty() || ec != std::errc() || ptr != key.data() + key.size()) {
        return std::unexpected("variants." + std::string(names[v]) + ": key `" + key +
                               "` is not an unsigned 32-bit integer");
      }
      auto spelling = json_string(value, "variants." + std::string(names[v]) + "." + key);
      if (!spelling) return std::unexpected(std::move(spelling).error());
      if (v == chosen) {
        // Uniqueness is judged by the parsed id, not the key text, so "7" and "07" collide. Only
        // the chosen table is tested for this, since the others are not stored.
        if (!config.spellings.emplace(id, std::string(*spelling)).second) {
          return std::unexpected("variants." + std::string(names[v]) + ": duplicate field `" + key + "`");
        }
      }
    }
  }
  return config;
}

}  // namespace

// Bad metadata, a wrong rank count and a failed core build are all reported as kDataLoss, the
// first and last with added context naming the stage.
StatusOr<KimiTokenizer> build_kimi_tokenizer_from(KimiTokenizerVariant variant, std::string_view config_json,
                                                  std::string_view rank_text_gzip) {
  WKZ_ASSIGN_OR_RETURN(KimiConfig config,
                       with_context(json_error_status(read_config(config_json, variant), CanonicalCode::kDataLoss),
                                    "parsing embedded Kimi special-token metadata"));
  WKZ_ASSIGN_OR_RETURN(std::string text,
                       io_error_context(gunzip_utf8(rank_text_gzip), "decompressing embedded Kimi tiktoken ranks"));
  WKZ_ASSIGN_OR_RETURN(bpe::ByteRanks ranks, load_rank_text(text));
  // Has to happen here, since `ranks` is moved into the core further down.
  if (ranks.size() != kKimiRankCount) {
    return status_error(CanonicalCode::kDataLoss, "Kimi ranks contain " + std::to_string(ranks.size()) +
                                                      " entries, expected " + std::to_string(kKimiRankCount));
  }
  // Keeps the tokens in id order for filling the lookup tables later; `specials` holds the same
  // pairs in the form the core takes.
  std::vector<std::pair<std::string, TokenId>> special_list;
  special_list.reserve(kKimiSpecialCount);
  bpe::SpecialRanks specials;
  specials.reserve(kKimiSpecialCount);
  // Walks the id range rather than the config table, so every id gets a token even when the table
  // has no entry for it. Table entries outside the range are not used.
  for (TokenId i = 0; i < kKimiSpecialCount; ++i) {
    const TokenId id = kKimiFirstSpecialId + i;
    auto it = config.spellings.find(id);
    // The placeholder carries the offset, not the id: i = 5 without a table entry gives
    // "<|reserved_token_5|>" for id kKimiFirstSpecialId + 5.
    std::string spelling =
        it != config.spellings.end() ? it->second : "<|reserved_token_" + std::to_string(i) + "|>";
    // Must precede the next line, which moves `spelling` away.
    specials.insert_or_assign(spelling, id);
    special_list.emplace_back(std::move(spelling), id);
  }
  WKZ_ASSIGN_OR_RETURN(
      auto core, with_context(regex_error_status(bpe::CoreBPE::create(std::move(ranks), specials, kKimiPattern),
                                                 CanonicalCode::kDataLoss),
                              "building Kimi tokenizer"));

  KimiTokenizer tokenizer;
  tokenizer.inner_ = CoreBPEHandle(std::move(core));
  // Room for two aliases per token, the full spelling and the bare name.
  tokenizer.specials_.aliases.reserve(special_list.size() * 2);
  for (const auto& [spelling, id] : special_list) {
    const std::string bare(bare_special_name(spelling));
    // Both forms lead to the same id, so lookups work with either. insert_or_assign means that if
    // two tokens share an alias, the one with the higher id wins.
    tokenizer.specials_.aliases.insert_or_assign(spelling, id);
    tokenizer.specials_.aliases.insert_or_assign(bare, id);
    tokenizer.specials_.names_by_id.insert_or_assign(id, bare);
    tokenizer.specials_.spellings_by_id.insert_or_assign(id, spelling);
  }
  // Reduced to the bare form to match the names stored in names_by_id, while the config may give
  // the full spelling.
  tokenizer.eos_token_ = std::string(bare_special_name(config.eos_token));
  tokenizer.bos_token_ = std::string(bare_special_name(config.bos_token));
  return tokenizer;
}

StatusOr<KimiTokenizer> build_kimi_tokenizer(KimiTokenizerVariant variant) {
  auto config = embedded::kimi_special_tokens_json();
  auto blob = embedded::kimi_rank_text_gzip();
  // Both pieces are needed; the message names the vocabulary file whichever one is absent.
  if (!config || !blob) {
    return status_error(CanonicalCode::kNotFound,
                        "the Kimi vocabulary is not embedded in this build (vocab/kimi_k2.tiktoken was missing when "
                        "it was configured)");
  }
  return build_kimi_tokenizer_from(variant, *config, *blob);
}

void KimiTokenizer::fmt(std::string& out) const {
  // The maps are unordered, so entries are copied out and sorted by id to make the output stable.
  // The copies are views into the map and live only for this call.
  const auto write_map = [&](const auto& map) {
    std::vector<std::pair<TokenId, std::string_view>> sorted(map.begin(), map.end());
    std::sort(sorted.begin(), sorted.end());
    out += "{";
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(sorted[i].first) + ": ";
      append_debug_quoted(out, sorted[i].second);
    }
    out += "}";
  };
  out += "KimiTokenizer { inner: ";
  out += inner_->debug_string();
  // Only the alias count is printed; the two id maps are written out in full.
  out += ", aliases: {" + std::to_string(specials_.aliases.size()) + " entries}, names_by_id: ";
  write_map(specials_.names_by_id);
  out += ", spellings_by_id: ";
  write_map(specials_.spellings_by_id);
  out += ", eos_token: ";
  append_debug_quoted(out, eos_token_);
  out += ", bos_token: ";
  append_debug_quoted(out, bos_token_);
  out += " }";
}

TokenizerResult<TokenIds> KimiTokenizer::encode_ordinary(std::string_view text) const {
  auto ids = inner_->encode_ordinary(text);
  if (!ids) return std::unexpected(encoding_error_from(ids.error()));
  return std::move(*ids);
}

TokenizerResult<void> KimiTokenizer::encode_ordinary_into(std::string_view text, TokenIds& out) const {
  auto r = inner_->encode_ordinary_into(text, out, text.size());
  if (!r) return std::unexpected(encoding_error_from(r.error()));
  return {};
}

TokenizerResult<TokenIds> KimiTokenizer::encode_with_special_tokens(std::string_view text) const {
  auto ids = inner_->encode_with_special_tokens(text);
  if (!ids) return std::unexpected(encoding_error_from(ids.error()));
  return std::move(*ids);
}

TokenizerResult<std::string> KimiTokenizer::decode_bytes(std::span<const TokenId> ids) const {
  return core_decode_bytes(*inner_, ids);
}

// Fails on bytes that are not valid UTF-8, for example when the ids end in the middle of a
// multi-byte character. decode_bytes returns such bytes as they are.
TokenizerResult<std::string> KimiTokenizer::decode_strict(std::span<const TokenId> ids) const {
  return strict_utf8(decode_bytes(ids));
}

// Uses the core's own text decoding instead of the strict check over decode_bytes.
TokenizerResult<std::string> KimiTokenizer::decode(std::span<const TokenId> ids) const {
  auto text = inner_->decode(ids);
  if (!text) return std::unexpected(decoding_error_from(text.error()));
  return std::move(*text);
}

// Decodes a one-element sequence and measures it. An id the core cannot decode counts as 0 rather
// than raising an error.
size_t KimiTokenizer::token_byte_count(TokenId id) const {
  const TokenId one[1] = {id};
  auto bytes = inner_->decode_bytes(one);
  return bytes ? bytes->size() : 0;
}

}  // namespace wkz::tokenizers
