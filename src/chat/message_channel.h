// The channel enumeration that a message or a streaming header may carry.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "chat/enum_schema.h"
#include "serde/record.h"

namespace wkz::chat {

enum class MessageChannel : uint32_t {
  kMain = 0,
  kAnalysis = 1,
  kFinal = 2,
  kCommentary = 3,
  kToolArtifact = 4,
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct EnumSchema<chat::MessageChannel> {
  static constexpr std::string_view name = "MessageChannel";
  static constexpr std::array<std::string_view, 5> variants = {"Main", "Analysis", "Final", "Commentary",
                                                               "ToolArtifact"};
  static constexpr std::array<std::string_view, 5> keys = {"main", "analysis", "final", "commentary", "toolartifact"};
};

}  // namespace wkz::serde
