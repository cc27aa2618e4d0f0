// Thinking effort: how much a model should think, in thousandths.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "serde/record.h"

namespace wkz::chat {

// Any 32-bit value is a valid record; only effort_to_millieffort limits the
// effort to [0, 1].
struct ThinkingEffort {
  uint32_t millieffort = 0;
  bool operator==(const ThinkingEffort&) const = default;
};

// The prefix the v0 renderer writes before an effort.
inline constexpr std::string_view kThinkingEffortPrefix = "Thinking effort level:";

// effort x 1000 rounded half to even. A NaN, an infinity or a value outside
// [0, 1] fails with "thinking effort must be a finite number in [0, 1], got "
// and the effort in plain decimal form.
std::expected<uint32_t, std::string> effort_to_millieffort(double effort);

// The effort rounded to the hundredth in plain decimal form, after the prefix
// with its trailing white space removed and one blank ("" prefix: value only).
std::string thinking_effort_text(uint32_t millieffort, std::string_view prefix);

// Rounds to the nearest integer, ties to even, whatever the FPU rounding mode.
double round_half_even(double value);

// Shortest round-trip digits without exponent and without ".0" on whole
// numbers: 1.5, 2, -0.25, 0.0000001, NaN, inf, -inf.
std::string plain_decimal(double value);

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::ThinkingEffort> {
  static constexpr std::string_view name = "ThinkingEffort";
  static constexpr auto fields = std::make_tuple(member_field("millieffort", &chat::ThinkingEffort::millieffort));
};

}  // namespace wkz::serde
