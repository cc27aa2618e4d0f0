// The DeepSeek V4 conversation grouped into turns: system texts, user turns
// (user texts and tool results under one "User" token) and assistant turns
// (reasoning, answer text and tool calls, closed by "end_of_sentence").
// Tool declarations are not turns; they feed the tools section.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "formats/deepseek/v4_dsml.h"

namespace wkz::deepseek {

struct V4SystemTurn {
  std::string text;
};

struct V4UserPart {
  std::string text;
  std::optional<uint64_t> message_id;
};

struct V4ToolResultPart {
  std::string text;
  std::optional<uint64_t> message_id;
  std::optional<std::string> tool_call_id;
};

using V4UserToolsItem = std::variant<V4UserPart, V4ToolResultPart>;

struct V4UserToolsTurn {
  std::vector<V4UserToolsItem> parts;  // never empty
};

struct V4AssistantTurn {
  std::string thinking;
  std::string answer;
  std::vector<chat::InvokeTool> calls;  // structured calls only
};

using V4Turn = std::variant<V4SystemTurn, V4UserToolsTurn, V4AssistantTurn>;

// Fails with UnsupportedContentType (the content's debug text) on a content
// the format cannot hold: media, a thinking effort, an InvokeTool holding raw
// text, ModelEndSampling outside a Model message, ToolError from the model.
// Per turn, the positions of the first message it took and past its last.
struct V4TurnBounds {
  std::vector<size_t> begins;
  std::vector<size_t> ends;
};

chat::RenderResult<std::vector<V4Turn>> group_v4_turns(DsmlDialect dialect, std::span<const chat::Message> messages,
                                                       V4TurnBounds* bounds = nullptr);

}  // namespace wkz::deepseek
