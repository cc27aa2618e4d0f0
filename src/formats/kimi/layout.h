// The layout engine shared by the two Kimi renderers. A conversation is an
// optional tool-declaration turn, K2's default system turn, then one block per
// turn: role header (im_system / im_user / im_assistant, role name,
// im_middle), body, im_end. Model turns hold a think block, their visible
// content and a tool-call section, in that order whatever the message order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/rendered_part.h"

namespace wkz::kimi {

inline constexpr std::string_view kKimiDefaultSystemPrompt = "You are Kimi, an AI assistant created by Moonshot AI.";

enum class KimiVersion : uint8_t { kK2, kK25 };

struct KimiLayout {
  KimiVersion version = KimiVersion::kK2;
  // K2 always thinks; K2.5 may render empty think blocks only.
  bool support_thinking = true;
  bool strip_thinking_from_history = true;

  // "Kimi K2" or "Kimi K2.5", the first word of the renderers' error texts.
  std::string_view name() const { return version == KimiVersion::kK2 ? "Kimi K2" : "Kimi K2.5"; }

  // The whole conversation, without a generation prefix.
  chat::RenderResult<std::vector<chat::RenderedPart>> conversation_parts(std::span<const chat::Message> messages) const;
  // A run of model messages as the continuation of the generation prefix:
  // thinking always kept, the first turn without a role header. A turn of
  // another author fails ("Kimi action contains non-model turn User").
  chat::RenderResult<std::vector<chat::RenderedPart>> action_parts(std::span<const chat::Message> messages) const;
  // im_assistant "assistant" im_middle; K2.5 adds <think>, and </think> when
  // thinking is off.
  std::vector<chat::RenderedPart> generation_prefix_parts() const;
};

}  // namespace wkz::kimi
