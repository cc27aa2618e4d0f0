// The layout engine shared by the two Kimi renderers. A conversation is an
// optional tool-declaration turn, K2's default system turn, then one block per
// turn: role header (im_system / im_user / im_assistant, role name,
// im_middle), body, im_end. Model turns hold a think block, their visible
// content and a tool-call section, in that order whatever the message order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/rendered_part.h"
#include "formats/kimi/turns.h"

namespace wkz::kimi {

inline constexpr std::string_view kKimiDefaultSystemPrompt = "You are Kimi, an AI assistant created by Moonshot AI.";

enum class KimiVersion : uint8_t { kK2, kK25 };

// The last model turn that calls no tool.
std::optional<size_t> last_plain_answer(std::span<const KimiTurn> turns);

struct KimiLayout {
  KimiVersion version = KimiVersion::kK2;
  // K2 always thinks; K2.5 may render empty think blocks only.
  bool support_thinking = true;
  bool strip_thinking_from_history = true;

  // "Kimi K2" or "Kimi K2.5", the first word of the renderers' error texts.
  std::string_view name() const { return version == KimiVersion::kK2 ? "Kimi K2" : "Kimi K2.5"; }

  // The pieces of conversation_parts, for prompts of a conversation's
  // leading parts that share them: the opening (tool declarations, K2's
  // default system message) of `messages` grouped as `turns`, and turn i
  // written after `out` when the last plain answer is turn `last_answer`.
  chat::RenderResult<std::vector<chat::RenderedPart>> opening_parts(std::span<const chat::Message> messages,
                                                                    std::span<const KimiTurn> turns) const;
  chat::RenderResultVoid write_turn(std::vector<chat::RenderedPart>& out, std::span<const KimiTurn> turns, size_t i,
                                    std::optional<size_t> last_answer) const;
  // Whether write_turn of this turn can change with `last_answer`: a model
  // turn with thinking that the history strips up to the last plain answer
  // and shows. Every other turn is written the same for any.
  bool turn_follows_answer(const KimiTurn& turn) const;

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
