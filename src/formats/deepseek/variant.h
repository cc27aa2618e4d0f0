// DeepSeekVariant: which of the older DeepSeek formats a renderer and its
// parser speak. The values are the format byte the Python classes pass.
#pragma once

#include <cstdint>

namespace wkz::deepseek {

enum class DeepSeekVariant : uint8_t {
  kV2 = 0,  // roles written as text; no Python class builds it
  kV3 = 1,
  kR1 = 2,
  kV31 = 3,          // V3.1, non-thinking mode
  kV31Thinking = 4,  // V3.1, thinking mode
};

inline bool is_v31(DeepSeekVariant variant) {
  return variant == DeepSeekVariant::kV31 || variant == DeepSeekVariant::kV31Thinking;
}

}  // namespace wkz::deepseek
