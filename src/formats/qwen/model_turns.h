// The body of a Qwen model turn as weighted segments: whether its reasoning is
// rendered, stripped, replaced by an empty block or refused, where the
// reasoning block stands, where tool calls go and which loss weight each piece
// carries. Also the rendering of single contents shared by every turn kind.
#pragma once

#include <span>
#include <vector>

#include "chat/content.h"
#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/rendered_part.h"
#include "formats/qwen/options.h"

namespace wkz::qwen {

struct RenderedSegment {
  std::vector<chat::RenderedPart> parts;
  float weight = 0.0f;
};

using Segments = std::vector<RenderedSegment>;

// The parts of one content. ThinkingEffort is refused (Other).
chat::RenderResult<std::vector<chat::RenderedPart>> render_content(QwenDialect dialect, QwenThinkingMode mode,
                                                                   const chat::Content& content);

// `produced`: the turn is being produced (its reasoning rules apply); `strict`:
// reasoning that the mode forbids is refused instead of rendered.
chat::RenderResult<Segments> render_model_turn(const QwenRendererOptions& options,
                                               std::span<const chat::Message> messages, bool produced, bool strict);

// Every content where it stands (reasoning only when `include_reasoning`),
// then every tool call.
chat::RenderResult<Segments> render_model_segments(QwenDialect dialect, QwenThinkingMode mode,
                                                   std::span<const chat::Message> messages, bool include_reasoning);

// The first reasoning text as a reasoning block in front of the content.
chat::RenderResult<Segments> render_produced_model_segments(QwenDialect dialect, QwenThinkingMode mode,
                                                            std::span<const chat::Message> messages, bool strict);

}  // namespace wkz::qwen
