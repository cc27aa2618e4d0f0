// Turn preparation of the GLM renderer: consecutive messages of one author
// kind form one turn (each tool message is a turn of its own, and an
// end-of-sampling marker closes its turn); model turns collect thinking,
// answer text and tool calls with their loss weights, the other turns their
// visible text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"

namespace wkz::glm {

struct GlmSystemTurn {
  std::string text;
};
struct GlmUserTurn {
  std::string text;
};
struct GlmToolTurn {
  std::string text;
};
struct GlmAssistantTurn {
  std::string thinking;
  std::string content;  // trimmed of white space
  std::vector<chat::InvokeTool> tool_calls;
  // The loss weight of the closing marker, present when the turn ends with
  // ModelEndSampling.
  std::optional<float> end_weight;
  // The largest weight of the thinking messages, and of the text and tool-call
  // messages; 0 when there is none (NaN weights are ignored).
  float thinking_weight = 0.0f;
  float answer_weight = 0.0f;
};

using GlmTurn = std::variant<GlmSystemTurn, GlmUserTurn, GlmToolTurn, GlmAssistantTurn>;

// Tool declarations are skipped. With `clear_thinking`, the thinking of model
// turns before the last user turn is emptied. With `text_only`, images and
// audio in non-model turns are refused instead of being replaced by a
// reminder. Every error is UnsupportedContentType.
chat::RenderResult<std::vector<GlmTurn>> prepare_glm_turns(std::span<const chat::Message> messages,
                                                          bool clear_thinking, bool text_only);

}  // namespace wkz::glm
