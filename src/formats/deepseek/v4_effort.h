// The reasoning-effort text a DeepSeek V4 prompt opens with in thinking mode.
// V4 knows named levels in two profiles ("official", "preview"); V4.1 uses a
// number from 1 to 100.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wkz::deepseek {

struct V4EffortSetting {
  enum class Kind : uint8_t { kPreview = 0, kOfficial = 1, kNumeric = 2 };
  Kind kind = Kind::kOfficial;
  // Preview: 0 none, 1 absolute maximum. Official: 0 none, 1 absolute
  // maximum, 2 beyond maximum. Numeric: 1 to 100.
  uint8_t value = 0;

  bool operator==(const V4EffortSetting&) const = default;
};

std::string v4_effort_prompt(V4EffortSetting setting);

// The V4 setting of a profile ("official" or "preview", already checked) and
// an effort word; nullopt for a word the profile does not accept.
std::optional<V4EffortSetting> v4_effort_from_word(bool preview_profile, std::optional<std::string_view> effort);

inline constexpr std::string_view kV41EffortError = "reasoning_effort must be an int in 1..=100 or one of low/high/max";

// V4.1: absent 75; "low" 50, "high" 75, "max" 100; an integer 1..=100 itself.
uint8_t v41_default_effort();
std::optional<uint8_t> v41_effort_from_word(std::string_view word);
std::optional<uint8_t> v41_effort_from_int(int64_t value);

}  // namespace wkz::deepseek
