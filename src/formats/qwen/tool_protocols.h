// The protocol layer of the Qwen formats: tool declarations, tool-call markup
// and its parsing back, and the small text and reasoning pieces the renderer
// writes. Qwen3 speaks JSON tool calls; every other dialect speaks the XML
// function form. Pure functions.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/rendered_part.h"
#include "chat/tool_call.h"
#include "chat/tool_declaration.h"
#include "core/parse/parse_failure.h"
#include "core/tool_param_kinds.h"
#include "formats/qwen/options.h"

namespace wkz::qwen {

// What the declared tools say about the kinds of their parameters, as the XML
// tool-call parser reads a bare-text argument by it.
using DeclaredParams = DeclaredParamKinds;

// The parameter kinds of `tool_specs` for the parser of `dialect`; Qwen3's
// JSON calls need none. Parameters given as true or false declare a tool
// without parameters.
std::expected<DeclaredParams, ToolSchemaError> declared_params(QwenDialect dialect,
                                                               std::span<const ToolParametersText> tool_specs);

// The declaration block of `tool_specs`, in the dialect's form. A parameters
// text that is not JSON is JsonError; a Nemotron property schema that is not an
// object is Other "Nemotron tool parameter must be a JSON object".
chat::RenderResult<std::vector<chat::RenderedPart>> render_tool_declarations(
    QwenDialect dialect, std::span<const chat::ToolSpecJson> tool_specs);

// The markup of one call. A call with raw text renders as that text alone; an
// argument value that is not JSON is JsonError, and one check_tool_arguments
// refuses is refused with its error.
chat::RenderResult<std::vector<chat::RenderedPart>> render_tool_call(QwenDialect dialect,
                                                                     const chat::InvokeTool& call);

// Refuses a structured call of `messages` whose argument the XML dialects
// write holding "</parameter>", where their parser ends the value, or whose
// tool or argument name holds ">", where it ends the name, or begins or ends
// with white space, which it trims (chat/argument_text_check.h; in the text
// the parser reads, in NFC where the dialect normalizes); Qwen3's JSON calls
// escape every name and value. Then, in the dialects that normalize, one
// whose name or value NFC joins with the markup or escape written before it
// (normalization_check.h), or that holds two argument names, or two keys of
// one object, equal in NFC (duplicate_names_check.h). Last, in the dialects
// whose parser reads declarations in NFC, two tool declarations whose names
// are equal in NFC (check_distinct_tool_names), then a tool declaration
// holding two keys of one object equal in NFC (check_distinct_declared_keys).
chat::RenderResultVoid check_tool_arguments(QwenDialect dialect, std::span<const chat::Message> messages);

// The text between a tool-call open and close marker (already trimmed) back
// into a call; failures are kind Other.
std::expected<chat::InvokeTool, ParseFailure> parse_tool_call_body(QwenDialect dialect, std::string_view body,
                                                                   const DeclaredParams& params);

std::string render_text_content(QwenDialect dialect, std::string_view text);
std::string trim_thinking_text(QwenDialect dialect, std::string_view text);
// With `special` the markers are special tokens, else plain text.
std::vector<chat::RenderedPart> render_empty_thinking(QwenDialect dialect, bool special);
std::vector<chat::RenderedPart> render_thinking(QwenDialect dialect, std::string_view text, bool special);

}  // namespace wkz::qwen
