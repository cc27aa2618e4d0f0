// The reasoning effort a GptOss renderer writes into its system message.
#pragma once

#include <cstdint>
#include <string_view>

#include "chat/render_error.h"

namespace wkz::harmony {

enum class HarmonyReasoningEffort : uint8_t { kLow = 0, kMedium = 1, kHigh = 2 };

// Exactly "low", "medium" or "high", case-sensitive; anything else fails with
// Other "Harmony reasoning effort must be low, medium, or high; got <name>".
chat::RenderResult<HarmonyReasoningEffort> reasoning_effort_from_name(std::string_view name);
std::string_view reasoning_effort_name(HarmonyReasoningEffort effort);

}  // namespace wkz::harmony
