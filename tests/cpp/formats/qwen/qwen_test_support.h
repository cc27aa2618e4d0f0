// Shared helpers of the Qwen tests: the built-in tokenizers, renderers of each
// dialect, message builders, and expected ids written as the encoder calls a
// render makes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/qwen/image_tokenizer.h"
#include "formats/qwen/renderer.h"
#include "formats/qwen/tool_protocols.h"
#include "formats/format_test_support.h"
#include "spans/token_span.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::qwen::testing {

inline tokenizers::ChatTokenizerHandle qwen3_handle() { return *tokenizers::qwen3_tokenizer(); }
inline tokenizers::ChatTokenizerHandle qwen35_handle() { return *tokenizers::qwen35_tokenizer(); }
inline tokenizers::ChatTokenizerHandle nemotron_handle() { return *tokenizers::nemotron3_tokenizer(); }

// Qwen38 shares the tokenizer of Qwen35. Any dialect without a case of its own gets the Nemotron
// one, which is how kNemotron3Ultra is served. A new dialect with another vocabulary needs its own
// case, or its tests will silently run with Nemotron ids.
inline tokenizers::ChatTokenizerHandle handle_for(QwenDialect dialect) {
  switch (dialect) {
    case QwenDialect::kQwen3:
      return qwen3_handle();
    case QwenDialect::kQwen35:
    case QwenDialect::kQwen38:
      return qwen35_handle();
    default:
      return nemotron_handle();
  }
}

// Builds the renderer as a local value first, since attaching the image tokenizer consumes the
// renderer and hands back a new one. The finished value is then moved into the shared pointer.
// Without vision no image tokenizer is attached.
inline std::shared_ptr<QwenRenderer> make_renderer(QwenDialect dialect, QwenThinkingMode mode, bool strip = true,
                                                   std::optional<std::string> effort = std::nullopt,
                                                   bool vision = false) {
  QwenRenderer renderer(handle_for(dialect), QwenRendererOptions{dialect, mode, strip, std::move(effort)});
  if (vision) renderer = std::move(renderer).with_image_tokenizer(std::make_shared<QwenVlImageTokenizer>());
  return std::make_shared<QwenRenderer>(std::move(renderer));
}

using format_testing::invoke;
using format_testing::message;
using format_testing::tool_spec;
using format_testing::weight_metadata;

inline chat::Message user(std::string text) { return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}
// The optional weight goes into the message metadata for training renders. A weight of 0.0 marks a
// turn that is not trained, and tests pass it to place a turn outside the trained ones.
inline chat::Message answer(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Text{std::move(text)}, weight);
}
inline chat::Message thinking(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Thinking{std::move(text)}, weight);
}
inline chat::Message end_sampling(std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::ModelEndSampling{}, weight);
}
// Argument values are JSON text, so a string value has to bring its own quotes: "\"x\"" is a
// string and "1" is a number.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, invoke(std::move(name), std::move(args)), weight);
}
inline chat::Message result(std::string text) { return message(chat::AuthorKind::kTool, chat::Text{std::move(text)}); }
// The author can be changed so that a test can put a declaration of another author next to system
// text and see the turn refused.
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs, chat::AuthorKind author = chat::AuthorKind::kSystem) {
  return message(author, chat::ToolDeclareJson{std::move(specs)});
}

// Flattens the spans to ids for comparison with expected_ids. A media span adds one entry however
// many tokens it covers, so the length of the result is not a token count once media is present.
inline std::vector<uint32_t> ids_of(const std::vector<spans::TokenSpan>& list) {
  std::vector<uint32_t> ids;
  for (const auto& span : list) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    } else {
      ids.push_back(0xFFFFFFFFu);  // a marker for a media span
    }
  }
  return ids;
}

inline std::string decode(const tokenizers::ChatTokenizer& tokenizer, const std::vector<spans::TokenSpan>& list) {
  std::string out;
  for (const auto& span : list) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) {
      auto piece = tokenizer.decode(text->tokens);
      // A failed decode becomes visible text, so the comparison in the test fails with a readable
      // string.
      out += piece ? *piece : "<undecodable>";
    } else {
      out += "<media>";
    }
  }
  return out;
}

// The ids of `pieces`, each piece one encoder call: marker spellings inside it
// are their special tokens, the text between them is encoded as one run.
inline std::vector<uint32_t> expected_ids(const tokenizers::ChatTokenizer& tokenizer,
                                          const std::vector<std::string>& pieces) {
  // No spelling here is the beginning of another, so at most one can match at a position and the
  // order of the list does not matter. A marker that is missing from the list would be encoded as
  // ordinary text.
  static const char* const kMarkers[] = {"<|im_start|>", "<|im_end|>",       "<think>",           "</think>",
                                         "<tool_call>",  "</tool_call>",     "<tool_response>",   "</tool_response>",
                                         "<|vision_start|>", "<|vision_end|>"};
  std::vector<uint32_t> ids;
  const auto add_text = [&](std::string_view text) {
    // Runs are empty when a piece starts with a marker or two markers touch. Skipping them avoids
    // an encoder call for nothing.
    if (text.empty()) return;
    auto encoded = tokenizer.encode_ordinary(text);
    EXPECT_TRUE(encoded.has_value());
    if (encoded) ids.insert(ids.end(), encoded->begin(), encoded->end());
  };
  for (const std::string& piece : pieces) {
    std::string_view rest = piece;
    size_t run_start = 0;
    size_t pos = 0;
    // Walks the piece byte by byte, with run_start at the beginning of the text not yet encoded.
    // For "a<think>b" the marker is found at 1, "a" is encoded, the marker id is added and both
    // positions move to 8. The loop then ends and "b" is encoded after it.
    while (pos < rest.size()) {
      std::string_view marker;
      for (const char* m : kMarkers) {
        if (rest.substr(pos).starts_with(m)) marker = m;
      }
      if (marker.empty()) {
        ++pos;
        continue;
      }
      add_text(rest.substr(run_start, pos - run_start));
      std::string name(marker);
      // encode_special takes the name without the bars. For "<|im_end|>", ten characters long,
      // this keeps six from index 2: "im_end". Markers such as "<think>" are passed with their
      // brackets.
      if (marker.starts_with("<|")) name = name.substr(2, name.size() - 4);
      auto id = tokenizer.encode_special(name);
      EXPECT_TRUE(id.has_value()) << marker;
      if (id) ids.push_back(*id);
      pos += marker.size();
      run_start = pos;
    }
    // After a closing marker run_start equals the size, which substr allows. It gives an empty run
    // that add_text ignores.
    add_text(rest.substr(run_start));
  }
  return ids;
}

// Joining drops the borders between pieces, so this suits comparing decoded text. Wrong borders
// show only in the ids.
inline std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// The parameter kinds of one declared tool `f` whose "properties" object is
// `properties` (JSON text).
inline DeclaredParams params_of_f(const std::string& properties) {
  // With {"s":{"type":"string"}} this gives
  // {"type":"object","properties":{"s":{"type":"string"}}}.
  const std::string parameters = R"({"type":"object","properties":)" + properties + "}";
  const ToolParametersText tool{"f", parameters};
  auto params = read_declared_param_kinds(std::span<const ToolParametersText>(&tool, 1), true);
  EXPECT_TRUE(params.has_value()) << properties;
  // On failure the EXPECT above has already marked the test, and empty parameters let the caller
  // run on.
  return params ? std::move(*params) : DeclaredParams{};
}

// The refusals of `calls` where each kind of render meets them: after a
// question through render_for_completion, and as untrained turns after the
// last trained one through render_for_sft (whose writer never reaches them).
// Fewer than two where a render succeeds.
inline std::vector<std::string> refusals_in_completion_and_untrained_turns(QwenDialect dialect,
                                                                          const std::vector<chat::Message>& calls) {
  auto renderer = make_renderer(dialect, QwenThinkingMode::kOpened);
  std::vector<chat::Message> messages = {user("q")};
  messages.insert(messages.end(), calls.begin(), calls.end());
  // The answer "a" is the last trained turn. The calls go after the second question with weight
  // 0.0, so they come later than anything that is trained.
  std::vector<chat::Message> untrained = {user("q"), answer("a"), user("q2")};
  // Taken by copy, because the weight is set on the message and the caller's list must stay as it
  // was.
  for (chat::Message message : calls) {
    message.message_metadata = weight_metadata(0.0);
    untrained.push_back(std::move(message));
  }
  // The completion refusal comes first and the training one second. A list of one does not tell
  // which render succeeded, so callers should check the size before the texts.
  std::vector<std::string> refusals;
  if (auto completion = renderer->render_for_completion(messages); !completion) {
    refusals.push_back(completion.error().to_string());
  }
  if (auto sft = renderer->render_for_sft(untrained); !sft) refusals.push_back(sft.error().to_string());
  return refusals;
}

}  // namespace wkz::qwen::testing
