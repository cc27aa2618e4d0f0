// Shared helpers of the DeepSeek V3-family tests: the compiled-in tokenizers,
// renderers per variant, message builders, and expectations written as
// pieces (a special token by bare name, or a text encoded on its own), which
// is how the format is defined.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/deepseek/renderer.h"
#include "spans/token_span.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::deepseek::testing {

using chat::AuthorKind;
using chat::Message;

// Runs a tokenizer builder and turns an error into a recorded test failure. ADD_FAILURE is used
// because the fatal ASSERT macros cannot appear in a function that returns a value. The empty
// handle returned in that case lets the caller go on, so this failure is the one to read first
// when later steps break.
template <class Build>
tokenizers::ChatTokenizerHandle load(Build build) {
  auto built = build();
  if (!built) ADD_FAILURE() << built.error().to_string();
  return built ? tokenizers::ChatTokenizerHandle(*built) : tokenizers::ChatTokenizerHandle();
}

// The function-local static builds the tokenizer on the first call and keeps it for the whole
// process. A failed build is kept as well: it is not tried again, and its failure is recorded only
// in the test that made that first call.
inline const tokenizers::ChatTokenizerHandle& v3_tokenizer() {
  static const auto handle = load(tokenizers::deepseek_v3_tokenizer);
  return handle;
}
inline const tokenizers::ChatTokenizerHandle& r1_tokenizer() {
  static const auto handle = load(tokenizers::deepseek_r1_tokenizer);
  return handle;
}
inline const tokenizers::ChatTokenizerHandle& v31_tokenizer() {
  static const auto handle = load(tokenizers::deepseek_v31_tokenizer);
  return handle;
}

// The renderer each Python class builds for the variant (V2 over the V3
// tokenizer, as no class fixes one).
inline DeepSeekRenderer renderer(DeepSeekVariant variant) {
  // The two V3.1 variants share a tokenizer and differ only in the variant handed on.
  switch (variant) {
    case DeepSeekVariant::kR1:
      return DeepSeekRenderer(r1_tokenizer(), variant);
    case DeepSeekVariant::kV31:
    case DeepSeekVariant::kV31Thinking:
      return DeepSeekRenderer(v31_tokenizer(), variant);
    default:
      return DeepSeekRenderer(v3_tokenizer(), variant);
  }
}

inline const char* variant_name(DeepSeekVariant variant) {
  switch (variant) {
    case DeepSeekVariant::kV2:
      return "V2";
    case DeepSeekVariant::kV3:
      return "V3";
    case DeepSeekVariant::kR1:
      return "R1";
    case DeepSeekVariant::kV31:
      return "V31";
    case DeepSeekVariant::kV31Thinking:
      return "V31Thinking";
  }
  // Reached only by a value outside the enumerators above. With no default label, compilers can
  // warn when a new enumerator has no name here.
  return "?";
}

// Without a weight the message carries no metadata at all, rather than metadata with a default
// weight.
inline Message message(AuthorKind kind, chat::Content content, std::optional<double> weight = std::nullopt) {
  std::optional<chat::MessageMetadata> metadata;
  if (weight) metadata = chat::MessageMetadata::training(*weight, false);
  return Message(chat::ContentBox(std::move(content)), chat::Author{kind, std::nullopt}, "", std::nullopt,
                 std::move(metadata));
}
inline Message user(std::string text) { return message(AuthorKind::kUser, chat::Text{std::move(text)}); }
inline Message system(std::string text) { return message(AuthorKind::kSystem, chat::Text{std::move(text)}); }
inline Message tool(std::string text) { return message(AuthorKind::kTool, chat::Text{std::move(text)}); }
inline Message answer(std::string text, std::optional<double> weight = std::nullopt) {
  return message(AuthorKind::kModel, chat::Text{std::move(text)}, weight);
}
inline Message thinking(std::string text, std::optional<double> weight = std::nullopt) {
  return message(AuthorKind::kModel, chat::Thinking{std::move(text)}, weight);
}
inline Message end_sampling(std::optional<double> weight = std::nullopt) {
  return message(AuthorKind::kModel, chat::ModelEndSampling{}, weight);
}
// Argument values are raw JSON text, so a string brings its own quotes: the city Paris is passed
// as "\"Paris\"".
inline Message call(std::string name, std::vector<chat::ToolArg> args = {}) {
  chat::InvokeTool invoke;
  invoke.name = std::move(name);
  invoke.args = std::move(args);
  return message(AuthorKind::kModel, std::move(invoke));
}

// One piece of an expected rendering.
struct Piece {
  // Chooses the encoding of value: true looks up one special token by name, false encodes it as
  // ordinary text.
  bool special;
  std::string value;
};
inline Piece S(std::string name) { return {true, std::move(name)}; }
inline Piece T(std::string text) { return {false, std::move(text)}; }

// Encodes each piece separately, so T("a"), T("b") may give other ids than T("ab"), and the cuts
// between texts are part of an expectation. A piece that cannot be encoded is reported and
// skipped.
inline std::vector<uint32_t> piece_ids(const tokenizers::ChatTokenizerHandle& tokenizer,
                                       const std::vector<Piece>& pieces) {
  std::vector<uint32_t> ids;
  for (const Piece& piece : pieces) {
    if (piece.special) {
      auto id = tokenizer->encode_special(piece.value);
      if (!id) {
        ADD_FAILURE() << "no special token " << piece.value;
        continue;
      }
      ids.push_back(*id);
    } else {
      auto encoded = tokenizer->encode_ordinary(piece.value);
      if (!encoded) {
        ADD_FAILURE() << "cannot encode " << piece.value;
        continue;
      }
      ids.insert(ids.end(), encoded->begin(), encoded->end());
    }
  }
  return ids;
}

// Flattens the spans, so a comparison of the result does not see where one span ends; tests that
// care check the number of spans themselves.
inline std::vector<uint32_t> span_ids(const std::vector<spans::TokenSpan>& list) {
  std::vector<uint32_t> ids;
  for (const auto& span : list) {
    const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span);
    if (!text) {
      ADD_FAILURE() << "a span that is not encoded text";
      continue;
    }
    ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
  }
  return ids;
}

// Used for failure messages, hence a placeholder instead of an error when the ids do not decode.
inline std::string decode_ids(const tokenizers::ChatTokenizerHandle& tokenizer, const std::vector<uint32_t>& ids) {
  auto text = tokenizer->decode(ids);
  return text ? *text : "<undecodable>";
}

}  // namespace wkz::deepseek::testing
