// What the OpenAI dict writer emits for a content list, decided without the
// interpreter: the plain-string forms, the part dicts and the refusals. Tool
// calls are written by the binding layer (their arguments go through Python's
// json module) and are skipped here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/content.h"
#include "core/status.h"

namespace wkz::openai {

// {"type": "text", "text": ...}: written for Text and for ToolError alike.
struct OssTextPart {
  std::string_view text;
};
struct OssThinkingPart {
  std::string_view thinking;
};
// {"type": "model_end_sampling"}: written, though the reader refuses it.
struct OssEndSamplingPart {};
struct OssImageSize {
  uint32_t width;
  uint32_t height;
  std::string_view format;  // "png", "jpeg" or "webp"
};
// A "data:" location carries only its url; any other also its size and format.
struct OssImagePart {
  std::string_view url;
  std::optional<OssImageSize> size;
};
// {"type": "input_audio", "input_audio": {"data": payload, "format": "wav"}}.
struct OssAudioPart {
  std::string_view data;
};

using OssPart = std::variant<OssTextPart, OssThinkingPart, OssEndSamplingPart, OssImagePart, OssAudioPart>;

// The part of one item that is not an InvokeTool. Refusals (INVALID_ARGUMENT):
// "content `{kind}` has no OpenAI representation and cannot be serialized to
// an OpenAI message" for AudioPointer of a format other than Wav,
// ThinkingEffort and ToolDeclareJson; "input audio must use an inline base64
// data URI to be serialized to an OpenAI message" for a Wav pointer elsewhere.
// The views point into `content`.
StatusOr<OssPart> oss_part(const chat::Content& content);

// The "content" value: a plain string (a lone ToolDeclareJson as declaration
// JSON; a single text part as its text), else the parts of the items that are
// not InvokeTool, in order (possibly none). The first refusal fails the list.
using OssContent = std::variant<std::string, std::vector<OssPart>>;
StatusOr<OssContent> oss_content(const std::vector<chat::Content>& content);

bool has_invoke_tool(const std::vector<chat::Content>& content);

// The reader's last step for a message with tool calls: the empty texts that
// stand for a missing "content" (or empty text parts) are dropped wherever
// they are. Without a tool call the list is unchanged.
void drop_empty_texts_beside_tool_calls(std::vector<chat::Content>& content);

}  // namespace wkz::openai
