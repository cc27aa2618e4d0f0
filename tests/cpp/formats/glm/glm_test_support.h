// Shared helpers of the GLM tests: the built-in GLM tokenizer, renderers,
// message builders, and span decoding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/glm/renderer.h"
#include "formats/format_test_support.h"
#include "spans/token_span.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::glm::testing {

using Msgs = std::vector<chat::Message>;
using format_testing::message;
using format_testing::tool_spec;

inline const tokenizers::ChatTokenizerHandle& glm_tokenizer() {
  // The lambda lets a failed build record its error and still give the static a value, here an
  // empty handle. It runs once, on first use, and later calls return the same handle.
  static const tokenizers::ChatTokenizerHandle handle = [] {
    auto built = tokenizers::glm_tokenizer();
    if (!built) {
      ADD_FAILURE() << built.error().to_string();
      return tokenizers::ChatTokenizerHandle();
    }
    return tokenizers::ChatTokenizerHandle(std::move(*built));
  }();
  return handle;
}

// With no arguments this gives the kGlm52 variant at effort 0 with clear_thinking on. The renderer
// is returned by value and shares the static tokenizer handle.
inline GlmRenderer make_renderer(GlmVariant variant = GlmVariant::kGlm52, uint8_t effort = 0,
                                 bool clear_thinking = true) {
  return GlmRenderer(glm_tokenizer(), variant, effort, clear_thinking);
}

// The result is dereferenced unchecked, so name must be a special token of this tokenizer. Callers
// pass the full spelling, as in "</think>", or the bare name, as in "endoftext".
inline uint32_t special_id(std::string_view name) { return *glm_tokenizer()->encode_special(name); }

inline chat::Message user(std::string text) { return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}
// Carries neither a call id nor a tool name.
inline chat::Message tool(std::string text) { return message(chat::AuthorKind::kTool, chat::Text{std::move(text)}); }
// The weight becomes training metadata on the message; nullopt leaves the message without
// metadata, while 0.0 does not.
inline chat::Message answer(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Text{std::move(text)}, weight);
}
inline chat::Message thinking(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Thinking{std::move(text)}, weight);
}
inline chat::Message end_sampling(std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::ModelEndSampling{}, weight);
}
// `args` as (name, JSON text) pairs.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args,
                          std::optional<double> weight = std::nullopt) {
  // tool_call_id stays unset, so a rendered call made here gets its id only when the parser reads
  // it back.
  chat::InvokeTool invoke;
  invoke.name = std::move(name);
  invoke.args = std::move(args);
  return message(chat::AuthorKind::kModel, std::move(invoke), weight);
}
// One message can declare several tools, and its author is the system.
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs) {
  return message(chat::AuthorKind::kSystem, chat::ToolDeclareJson{std::move(specs)});
}

// Fails the running test if a span is not text, then goes on with the ids of the others.
inline std::vector<uint32_t> ids_of(const std::vector<spans::TokenSpan>& list) {
  return format_testing::text_span_ids(list);
}
// Gives "<undecodable>" instead of failing when the ids do not decode, so a later comparison shows
// the problem.
inline std::string decode_ids(const std::vector<uint32_t>& ids) {
  return format_testing::decode_ids(*glm_tokenizer(), ids);
}
inline std::string decode(const std::vector<spans::TokenSpan>& list) { return decode_ids(ids_of(list)); }

// The ids of `text` in which special spellings such as <|user|> are their
// special ids.
inline std::vector<uint32_t> ids_with_specials(std::string_view text) {
  // Binds this family's tokenizer, so tests write an expected layout or a model completion as
  // plain text with its markup in place.
  return format_testing::ids_with_specials(*glm_tokenizer(), text);
}

}  // namespace wkz::glm::testing
