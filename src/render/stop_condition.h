// StopCondition: when sampling of a model turn stops. Every family of this
// system answers a list of token ids; the other kinds exist for callers that
// stop on text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace wkz::render {

struct StopTokenIds {
  std::vector<uint32_t> ids;
  bool operator==(const StopTokenIds&) const = default;
};

struct StopString {
  std::string text;
  bool operator==(const StopString&) const = default;
};

struct StopStrings {
  std::vector<std::string> texts;
  bool operator==(const StopStrings&) const = default;
};

struct StopUnset {
  bool operator==(const StopUnset&) const = default;
};

// Variants in order: TokenIds, StopString, StopStrings, Unset.
using StopCondition = std::variant<StopTokenIds, StopString, StopStrings, StopUnset>;

}  // namespace wkz::render
