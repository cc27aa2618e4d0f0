/*
 * Maps effort words and integers to settings, and a setting to the text placed in the prompt. The
 * word and integer functions give nullopt for input they do not accept, and v4_effort_prompt gives
 * an empty string where a level has no text.
 */
#include "formats/deepseek/v4_effort.h"

namespace wkz::deepseek {
namespace {

constexpr std::string_view kAbsoluteMaximum =
    "Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"
    "You MUST be very thorough in your thinking and comprehensively decompose the problem to resolve the root cause, "
    "rigorously stress-testing your logic against all potential paths, edge cases, and adversarial scenarios.\n"
    "Explicitly write out your entire deliberation process, documenting every intermediate step, considered "
    "alternative, and rejected hypothesis to ensure absolutely no assumption is left unchecked.\n\n";

constexpr std::string_view kBeyondMaximum =
    "Reasoning Effort: Beyond maximum — exhaustive, relentless, and uncompromising.\n"
    "You MUST reason with the utmost depth and rigor, leaving absolutely nothing to chance: exhaustively decompose the "
    "problem into its most fundamental components, trace every causal chain to its root, and resolve the underlying "
    "cause rather than any surface symptom.\n"
    "Do not stop reasoning until you have independently verified the solution from multiple angles and are certain "
    "that no assumption remains unchecked and no error remains undiscovered.\n\n";

// The sizes are in bytes and include the two final line feeds, so an edit that changes a text's
// length fails to compile. In UTF-8 the dash in the second text counts as three.
static_assert(kAbsoluteMaximum.size() == 476);
static_assert(kBeyondMaximum.size() == 528);

}  // namespace

std::string v4_effort_prompt(V4EffortSetting setting) {
  switch (setting.kind) {
    case V4EffortSetting::Kind::kPreview:
      // Any value but 0 selects the text here, while the official profile tests for 1 and 2 and
      // gives nothing for other values.
      return setting.value ? std::string(kAbsoluteMaximum) : std::string();
    case V4EffortSetting::Kind::kOfficial:
      if (setting.value == 1) return std::string(kAbsoluteMaximum);
      if (setting.value == 2) return std::string(kBeyondMaximum);
      return {};
    case V4EffortSetting::Kind::kNumeric:
      // The number is not range-checked here. to_string promotes the uint8_t to int, so 75 is
      // printed as digits.
      return "Reasoning Effort: " + std::to_string(setting.value) +
             " (range 1-100, the higher the value, the more thorough the reasoning)\n\n";
  }
  return {};
}

std::optional<V4EffortSetting> v4_effort_from_word(bool preview_profile, std::optional<std::string_view> effort) {
  using Kind = V4EffortSetting::Kind;
  // The same word can mean different levels: "high" adds no text in the preview profile but
  // selects the absolute maximum in the official one. An absent effort means value 0 in both, and
  // "low" is refused in preview.
  if (preview_profile) {
    if (!effort || *effort == "high") return V4EffortSetting{Kind::kPreview, 0};
    if (*effort == "max") return V4EffortSetting{Kind::kPreview, 1};
    return std::nullopt;
  }
  if (!effort || *effort == "low") return V4EffortSetting{Kind::kOfficial, 0};
  if (*effort == "high") return V4EffortSetting{Kind::kOfficial, 1};
  if (*effort == "max") return V4EffortSetting{Kind::kOfficial, 2};
  return std::nullopt;
}

// The same level as the word "high" below.
uint8_t v41_default_effort() { return 75; }

std::optional<uint8_t> v41_effort_from_word(std::string_view word) {
  if (word == "low") return 50;
  if (word == "high") return 75;
  if (word == "max") return 100;
  return std::nullopt;
}

std::optional<uint8_t> v41_effort_from_int(int64_t value) {
  // The range is tested before the cast, since 300 would otherwise wrap to 44 and pass as a valid
  // effort.
  if (value < 1 || value > 100) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace wkz::deepseek
