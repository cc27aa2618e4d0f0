// Layout of a GLM conversation as weighted parts: every rendered part carries
// the loss weight each of its tokens receives in a training example. The
// envelope ("[gMASK]", "<sop>", the effort line and the tools prompt) and all
// context weigh 0; a model turn's thinking carries its thinking weight, and
// "</think>", the answer and the tool calls its answer weight. The token that
// closes a model turn (the next "<|user|>" or "<|observation|>", or the
// training example's "<|endoftext|>") carries that turn's weight.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/rendered_part.h"

namespace wkz::glm {

struct WeightedPart {
  chat::RenderedPart part;  // Text or SpecialToken
  float weight = 0.0f;
  bool operator==(const WeightedPart&) const = default;
};

struct GlmLayout {
  std::vector<WeightedPart> parts;
  // A model turn was the last turn that spoke; its closing token is owed.
  bool pending = false;
  float pending_weight = 0.0f;
};

struct GlmLayoutOptions {
  std::string_view effort_line;
  bool clear_thinking = true;
  bool text_only = false;
};

// Drops empty text; appends text to a preceding text part of the same weight
// (float equality, so NaN never merges); otherwise appends the part.
void push_weighted_part(std::vector<WeightedPart>& parts, chat::RenderedPart part, float weight);

chat::RenderResult<GlmLayout> render_glm_layout(std::span<const chat::Message> messages,
                                                const GlmLayoutOptions& options);

// The text a tool-call argument renders as: a JSON string's contents, any
// other JSON value in stable JSON form; JsonError when the value is not JSON.
chat::RenderResult<std::string> argument_value_text(std::string_view value);

}  // namespace wkz::glm
