/*
 * Builds InvokeTool values and checks their shape. from_content and copy_with fill a fresh call
 * field by field and return it only once validate_structure accepts it. structure_error holds the
 * rules and reports the first one broken. validate_structure and validate both turn its answer
 * into a Status and differ only in the text for a repeated argument.
 */
#include "chat/tool_call.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include <utility>

namespace wkz::chat {
namespace {

constexpr std::string_view kTextWithStructuredText = "InvokeTool text cannot coexist with structured name or args";
constexpr std::string_view kEmptyNameText = "structured InvokeTool name must not be empty";

// Below this many arguments a pairwise scan beats building a hash set.
constexpr size_t kLinearScanLimit = 16;

std::unexpected<Status> structure_status(const InvokeToolStructureError& error) {
  return invalid_argument(error.to_string());
}

}  // namespace

std::string InvokeToolStructureError::to_string() const {
  switch (kind) {
    case Kind::kTextWithStructured:
      return std::string(kTextWithStructuredText);
    case Kind::kEmptyStructuredName:
      return std::string(kEmptyNameText);
    case Kind::kDuplicateArgument:
      return "duplicate InvokeTool argument `" + argument + "`";
  }
  return {};
}

std::optional<size_t> first_duplicate_argument(const std::vector<ToolArg>& args) {
  // For names a, b, a the scan returns 2, the index of the repeat and not of the original. The set
  // below gives the same answer.
  if (args.size() <= kLinearScanLimit) {
    for (size_t i = 1; i < args.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (args[j].name == args[i].name) return i;
      }
    }
    return std::nullopt;
  }
  // The set holds views into args, which must stay unchanged while it is in use; no name is
  // copied.
  boost::unordered_flat_set<std::string_view> seen;
  seen.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (!seen.insert(args[i].name).second) return i;
  }
  return std::nullopt;
}

std::optional<InvokeToolStructureError> InvokeTool::structure_error(const InvokeTool& call) {
  using Kind = InvokeToolStructureError::Kind;
  if (call.text.has_value() && (!call.name.empty() || !call.args.empty())) {
    return InvokeToolStructureError{Kind::kTextWithStructured, {}};
  }
  // Presence of text decides the form, not its length: a call with text "" and no name passes,
  // while a default-constructed call fails here.
  if (!call.text.has_value() && call.name.empty()) return InvokeToolStructureError{Kind::kEmptyStructuredName, {}};
  if (auto index = first_duplicate_argument(call.args)) {
    return InvokeToolStructureError{Kind::kDuplicateArgument, call.args[*index].name};
  }
  return std::nullopt;
}

StatusOrVoid InvokeTool::validate_structure(const InvokeTool& call) {
  if (auto error = structure_error(call)) return structure_status(*error);
  return {};
}

StatusOrVoid InvokeTool::validate(const InvokeTool& call) {
  auto error = structure_error(call);
  if (!error) return {};
  if (error->kind == InvokeToolStructureError::Kind::kDuplicateArgument) {
    // A duplicate is reported only after the first two rules pass, so text is absent and call.name
    // is not empty here.
    return invalid_argument(error->to_string() + " in call to `" + call.name + "`");
  }
  return structure_status(*error);
}

StatusOr<InvokeTool> InvokeTool::from_content(InvokeToolContent content) {
  InvokeTool call;
  if (auto* raw = std::get_if<std::string>(&content)) {
    call.text = std::move(*raw);
    call.headerless = true;
  } else {
    auto& structured = std::get<StructuredToolCall>(content);
    call.name = std::move(structured.name);
    call.args = std::move(structured.args);
    call.metadata = std::move(structured.metadata);
    call.tool_call_id = std::move(structured.tool_call_id);
    call.headerless = false;
  }
  WKZ_RETURN_IF_ERROR(validate_structure(call));
  return call;
}

StatusOr<InvokeTool> InvokeTool::copy_with(const InvokeTool& source, Changes changes) {
  InvokeTool call;
  call.name = changes.name ? std::move(*changes.name) : source.name;
  call.args = changes.args ? std::move(*changes.args) : source.args;
  call.metadata = changes.metadata ? std::move(*changes.metadata) : source.metadata;
  call.tool_call_id = changes.tool_call_id ? std::move(*changes.tool_call_id) : source.tool_call_id;
  // An outer value holding nullopt clears the text. Turning a raw call into a structured one needs
  // text cleared and a name set in the same Changes, since only the final result is checked;
  // headerless stays true unless it is changed too.
  call.text = changes.text ? std::move(*changes.text) : source.text;
  call.headerless = changes.headerless ? *changes.headerless : source.headerless;
  WKZ_RETURN_IF_ERROR(validate_structure(call));
  return call;
}

}  // namespace wkz::chat
