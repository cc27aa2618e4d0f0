// The plain content records: Text, Thinking, ToolError (one text each, three
// distinct types) and the field-less end-of-sampling marker.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "serde/record.h"

namespace wkz::chat {

// Text, Thinking and ToolError have the same shape but stay separate types, so a variant can tell
// by its active alternative what a string is, as StreamingContentPart does with Text and Thinking.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};

struct ToolError {
  std::string text;
  bool operator==(const ToolError&) const = default;
};

// With no fields, the defaulted comparison makes any two markers equal; the type alone carries the
// meaning.
struct ModelEndSampling {
  bool operator==(const ModelEndSampling&) const = default;
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::Text> {
  static constexpr std::string_view name = "Text";
  // The string is the serialized field name and the member pointer is where its value lives, so
  // renaming the C++ member need not change the name.
  static constexpr auto fields = std::make_tuple(member_field("text", &chat::Text::text));
};

template <>
struct RecordSchema<chat::Thinking> {
  static constexpr std::string_view name = "Thinking";
  static constexpr auto fields = std::make_tuple(member_field("text", &chat::Thinking::text));
};

template <>
struct RecordSchema<chat::ToolError> {
  static constexpr std::string_view name = "ToolError";
  static constexpr auto fields = std::make_tuple(member_field("text", &chat::ToolError::text));
};

template <>
struct RecordSchema<chat::ModelEndSampling> {
  static constexpr std::string_view name = "ModelEndSampling";
  // An empty tuple gives the marker a schema with a name and no fields to visit.
  static constexpr auto fields = std::tuple<>{};
};

}  // namespace wkz::serde
