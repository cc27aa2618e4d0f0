// Tool calls: InvokeTool (message content) in its structured or raw-text
// form, the StructuredToolCall builder, and the named argument and metadata
// entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/status.h"
#include "serde/record.h"

namespace wkz::chat {

// One argument: `value` is the argument's JSON text, kept as text.
struct ToolArg {
  std::string name;
  std::string value;
  bool operator==(const ToolArg&) const = default;
};

// One free metadata entry; the same layout as ToolArg, a distinct type.
struct ToolMetadata {
  std::string name;
  std::string value;
  bool operator==(const ToolMetadata&) const = default;
};

// The Python-side builder of a structured call; never part of a message and
// never checked.
struct StructuredToolCall {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  bool operator==(const StructuredToolCall&) const = default;
};

// The first structure problem of an InvokeTool.
struct InvokeToolStructureError {
  enum class Kind {
    kTextWithStructured,   // "InvokeTool text cannot coexist with structured name or args"
    kEmptyStructuredName,  // "structured InvokeTool name must not be empty"
    kDuplicateArgument,    // "duplicate InvokeTool argument `{argument}`"
  };
  Kind kind;
  std::string argument;  // the repeated name, for kDuplicateArgument

  std::string to_string() const;
  bool operator==(const InvokeToolStructureError&) const = default;
};

// The converted constructor argument: a structured call or raw text.
using InvokeToolContent = std::variant<StructuredToolCall, std::string>;

// A well-formed call is either raw text (text present, name empty, args empty)
// or structured (text absent, name not empty, argument names distinct).
// Values restored by the codecs, parsers or default construction may break
// these rules; validate() refuses them before anything is rendered.
struct InvokeTool {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolMetadata> metadata;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> text;
  bool headerless = false;

  bool operator==(const InvokeTool&) const = default;

  // Per-field replacements for copy_with; an unset member keeps the source's
  // value. For tool_call_id and text the replacement may itself be absent.
  struct Changes {
    std::optional<std::string> name;
    std::optional<std::vector<ToolArg>> args;
    std::optional<std::vector<ToolMetadata>> metadata;
    std::optional<std::optional<std::string>> tool_call_id;
    std::optional<std::optional<std::string>> text;
    std::optional<bool> headerless;
  };

  // Raw text: headerless, no name or args. Structured: the call's four fields,
  // not headerless. Then validate_structure.
  static StatusOr<InvokeTool> from_content(InvokeToolContent content);
  // The source with `changes` applied, then validate_structure.
  static StatusOr<InvokeTool> copy_with(const InvokeTool& source, Changes changes);

  // Rules in order: text with name or args; empty structured name; the first
  // argument whose name repeats an earlier one (names compared byte for byte).
  static std::optional<InvokeToolStructureError> structure_error(const InvokeTool& call);
  // structure_error as INVALID_ARGUMENT with the error's text.
  static StatusOrVoid validate_structure(const InvokeTool& call);
  // The check made before a call is rendered: the three structure rules, with
  // a repeated argument reported as
  // "duplicate InvokeTool argument `{arg}` in call to `{name}`", so that no
  // renderer is handed two values for one argument.
  static StatusOrVoid validate(const InvokeTool& call);
};

// Index of the first argument whose name repeats an earlier one, or nullopt.
std::optional<size_t> first_duplicate_argument(const std::vector<ToolArg>& args);

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::ToolArg> {
  static constexpr std::string_view name = "ToolArg";
  static constexpr auto fields = std::make_tuple(member_field("name", &chat::ToolArg::name),
                                                 member_field("value", &chat::ToolArg::value));
};

template <>
struct RecordSchema<chat::ToolMetadata> {
  static constexpr std::string_view name = "ToolMetadata";
  static constexpr auto fields = std::make_tuple(member_field("name", &chat::ToolMetadata::name),
                                                 member_field("value", &chat::ToolMetadata::value));
};

template <>
struct RecordSchema<chat::StructuredToolCall> {
  static constexpr std::string_view name = "StructuredToolCall";
  static constexpr auto fields = std::make_tuple(
      member_field("name", &chat::StructuredToolCall::name), member_field("args", &chat::StructuredToolCall::args),
      member_field("metadata", &chat::StructuredToolCall::metadata),
      member_field("tool_call_id", &chat::StructuredToolCall::tool_call_id));
};

template <>
struct RecordSchema<chat::InvokeTool> {
  static constexpr std::string_view name = "InvokeTool";
  static constexpr auto fields = std::make_tuple(
      member_field("name", &chat::InvokeTool::name), member_field("args", &chat::InvokeTool::args),
      member_field("metadata", &chat::InvokeTool::metadata),
      member_field("tool_call_id", &chat::InvokeTool::tool_call_id),
      member_field("text", &chat::InvokeTool::text), member_field("headerless", &chat::InvokeTool::headerless));
};

}  // namespace wkz::serde
