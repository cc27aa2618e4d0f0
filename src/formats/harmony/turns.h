// The intermediate form of a harmony conversation: messages grouped into
// turns, model turns split into channel parts, tool results named.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"

namespace wkz::harmony {

struct AnalysisPart {
  std::string text;
  bool operator==(const AnalysisPart&) const = default;
};
struct FinalPart {
  std::string text;
  bool operator==(const FinalPart&) const = default;
};
struct CommentaryPart {
  std::string text;
  bool operator==(const CommentaryPart&) const = default;
};
// `arguments` is one JSON object in the stable form ("a": 1, "b": 2).
struct ToolCallPart {
  std::string name;
  std::string arguments;
  bool operator==(const ToolCallPart&) const = default;
};
using HarmonyPart = std::variant<AnalysisPart, FinalPart, CommentaryPart, ToolCallPart>;

struct UserTurn {
  std::string text;
  bool operator==(const UserTurn&) const = default;
};
struct ToolResultTurn {
  std::string tool_name;
  std::string text;
  bool operator==(const ToolResultTurn&) const = default;
};
// `weight` is read only by training: the largest loss weight of the group.
struct ModelTurn {
  std::vector<HarmonyPart> parts;
  float weight = 0.0f;
  bool operator==(const ModelTurn&) const = default;
};
using HarmonyTurn = std::variant<UserTurn, ToolResultTurn, ModelTurn>;

struct HarmonyConversation {
  std::vector<HarmonyTurn> turns;
  // The text of the leading system messages.
  std::optional<std::string> instructions;
  // Per turn, the positions of its first message and past its last one.
  std::vector<size_t> turn_begins;
  std::vector<size_t> turn_ends;
};

// Groups consecutive messages of one author (a tool message always stands
// alone; tool declarations are left out) and converts each group. The first
// failure is returned.
chat::RenderResult<HarmonyConversation> group_turns(std::span<const chat::Message> messages);

// A structured call's arguments as one stable-form JSON object, keyed in
// argument order (a repeated name keeps its first position and its last
// value). An argument value that is not JSON fails with the reader's text.
chat::RenderResult<std::string> tool_call_arguments_json(const chat::InvokeTool& call);

}  // namespace wkz::harmony
