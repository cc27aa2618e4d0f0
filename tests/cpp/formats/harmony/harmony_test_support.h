// Shared helpers of the harmony tests: the harmony tokenizer over the
// project's o200k_base file, renderers, message builders and span decoding.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/harmony/renderer.h"
#include "formats/format_test_support.h"
#include "spans/token_span.h"
#include "tokenizers/fixed_families.h"

namespace wkz::harmony::testing {

// Binary mode keeps the bytes as they are on platforms that translate line ends. A path that
// cannot be opened gives an empty string rather than an error.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Built on first use and then shared by the whole test program, since loading the rank file for
// each test would be slow. The reference stays valid until the program exits.
inline const tokenizers::ChatTokenizerHandle& harmony_tokenizer() {
  static const tokenizers::ChatTokenizerHandle handle = [] {
    std::string ranks = read_file(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken");
    auto built = tokenizers::build_harmony_tokenizer(ranks);
    if (!built) {
      // The initialiser runs once, so a failed build is reported once, in the test that first asks
      // for the tokenizer; later callers get the same empty handle.
      ADD_FAILURE() << built.error().to_string();
      return tokenizers::ChatTokenizerHandle();
    }
    return tokenizers::ChatTokenizerHandle(std::make_shared<tokenizers::HarmonyTokenizer>(std::move(*built)));
  }();
  return handle;
}

// The fixed default date keeps expected renders the same from one day to the next. A failed
// creation is recorded as a test failure and gives a null pointer.
inline std::unique_ptr<GptOssRenderer> make_renderer(HarmonyReasoningEffort effort = HarmonyReasoningEffort::kLow,
                                                     std::string date = "2025-01-31",
                                                     std::optional<std::string> identity = std::nullopt) {
  auto renderer = GptOssRenderer::create(harmony_tokenizer(), effort, std::move(date), std::move(identity));
  EXPECT_TRUE(renderer.has_value());
  return renderer ? std::move(*renderer) : nullptr;
}

using format_testing::inserted;
using format_testing::joined;
using format_testing::message;
using format_testing::tool_spec;
using format_testing::weight_metadata;

// `name` is written without the angle brackets and bars, as in "start". It must be a special token
// the tokenizer knows, because the result is unwrapped directly.
inline uint32_t special_id(std::string_view name) { return *harmony_tokenizer()->encode_special(name); }

inline chat::Message user(std::string text) { return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}
// Leaving out `weight` is not the same as passing 0: the message then carries no weight of its
// own.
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
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args, std::optional<std::string> id = std::nullopt,
                          std::optional<double> weight = std::nullopt) {
  // Because argument values are JSON text, a string brings its own quotes, as in {"city",
  // "\"Paris\""}. Without `id` the tool_call_id stays unset.
  chat::InvokeTool tool;
  tool.name = std::move(name);
  tool.args = std::move(args);
  tool.tool_call_id = std::move(id);
  return message(chat::AuthorKind::kModel, std::move(tool), weight);
}
// The weight is passed as nullopt just to reach the name parameter that follows it.
inline chat::Message result(std::optional<std::string> name, std::string text) {
  return message(chat::AuthorKind::kTool, chat::Text{std::move(text)}, std::nullopt, std::move(name));
}
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs,
                             chat::AuthorKind author = chat::AuthorKind::kSystem) {
  return message(author, chat::ToolDeclareJson{std::move(specs)});
}

// A flat list lets tests compare renders without regard to how the ids are divided into spans.
inline std::vector<uint32_t> ids_of(const std::vector<spans::TokenSpan>& list) {
  return format_testing::text_span_ids(list);
}
inline std::string decode_ids(const std::vector<uint32_t>& ids) {
  return format_testing::decode_ids(*harmony_tokenizer(), ids);
}
// Joins the ids of all spans first and decodes them together, not span by span.
inline std::string decode(const std::vector<spans::TokenSpan>& list) { return decode_ids(ids_of(list)); }

// The ids of `text` in which special-token spellings such as <|start|> are
// their special ids: how an exact expectation is written.
inline std::vector<uint32_t> ids_with_specials(std::string_view text) {
  return format_testing::ids_with_specials(*harmony_tokenizer(), text);
}

}  // namespace wkz::harmony::testing
