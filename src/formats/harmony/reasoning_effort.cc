/*
 * Converts between the three effort levels and their lower-case words; the two functions are
 * inverses for the valid values.
 */
#include "formats/harmony/reasoning_effort.h"

#include <string>

namespace wkz::harmony {

chat::RenderResult<HarmonyReasoningEffort> reasoning_effort_from_name(std::string_view name) {
  if (name == "low") return HarmonyReasoningEffort::kLow;
  if (name == "medium") return HarmonyReasoningEffort::kMedium;
  if (name == "high") return HarmonyReasoningEffort::kHigh;
  return std::unexpected(
      chat::RenderError::other("Harmony reasoning effort must be low, medium, or high; got " + std::string(name)));
}

std::string_view reasoning_effort_name(HarmonyReasoningEffort effort) {
  switch (effort) {
    case HarmonyReasoningEffort::kLow:
      return "low";
    case HarmonyReasoningEffort::kMedium:
      return "medium";
    case HarmonyReasoningEffort::kHigh:
      return "high";
  }
  // Reached only by a value outside the enumerators, such as one cast from 7, which is then
  // written as "low".
  return "low";
}

}  // namespace wkz::harmony
