// Tool declarations: the tools a conversation offers, each with its parameter
// schema held as compact JSON text.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/status.h"
#include "serde/record.h"

namespace wkz::chat {

// No field is checked when it is set: names may be empty or repeated, and
// `parameters` holds whatever text it was given ("" by default).
struct ToolSpecJson {
  std::string type_name;
  std::string name;
  std::string description;
  std::string parameters;

  // The constructor's path: `parameters_json` is the schema already written as
  // compact JSON by the caller's JSON library. That library writes NaN and the
  // infinities as bare words no JSON reader accepts, so such text is refused
  // here instead of surfacing later in a renderer or a model prompt.
  static StatusOr<ToolSpecJson> from_schema_json(std::string type_name, std::string name, std::string description,
                                                 std::string parameters_json);

  bool operator==(const ToolSpecJson&) const = default;
};

struct ToolDeclareJson {
  std::vector<ToolSpecJson> tool_specs;
  bool operator==(const ToolDeclareJson&) const = default;
};

// Fails when JSON text holds the non-standard number words NaN, Infinity or
// -Infinity outside a string; the message names the word found.
StatusOrVoid check_json_numbers_finite(std::string_view json_text);

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::ToolSpecJson> {
  static constexpr std::string_view name = "ToolSpecJson";
  static constexpr auto fields = std::make_tuple(
      member_field("type_name", &chat::ToolSpecJson::type_name), member_field("name", &chat::ToolSpecJson::name),
      member_field("description", &chat::ToolSpecJson::description),
      member_field("parameters", &chat::ToolSpecJson::parameters));
};

template <>
struct RecordSchema<chat::ToolDeclareJson> {
  static constexpr std::string_view name = "ToolDeclareJson";
  static constexpr auto fields = std::make_tuple(member_field("tool_specs", &chat::ToolDeclareJson::tool_specs));
};

}  // namespace wkz::serde
