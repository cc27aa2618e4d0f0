// The two JSON bodies of the v0 format: the tool declaration array (after
// content_xml) and one structured tool call (after content_invoke_tool_json),
// written compactly with "," and ":" and no blanks, and the reader of a call
// body back into an InvokeTool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/render_error.h"
#include "chat/tool_call.h"
#include "chat/tool_declaration.h"
#include "core/parse/parse_failure.h"

namespace wkz::v0 {

// [{"description":..,"name":..,"parameters":..,"type":..}, ...], keys sorted at
// every depth; an empty parameters text is {}. Floats with signed exponents
// (1e+16). Failures are EncodingError.
chat::RenderResult<std::string> v0_tool_declaration_json(std::span<const chat::ToolSpecJson> specs);

// {"name":<name>,"args":{<sorted args>}}; argument values re-read and written
// compactly (1e16), numbers a 64-bit integer or a double would change as
// written. Failures are EncodingError. The call has been validated.
chat::RenderResult<std::string> v0_tool_call_json(const chat::InvokeTool& call);

// A call body back into a structured InvokeTool (arguments in document order,
// values written compactly, numbers a 64-bit integer or a double would change
// as written). Failures carry no sampled tokens.
std::expected<chat::InvokeTool, ParseFailure> parse_invoke_tool_json(std::string_view text);

}  // namespace wkz::v0
