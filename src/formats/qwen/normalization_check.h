// The Qwen3, Qwen3.5 and Qwen3.8 tokenizers normalize text to NFC when they
// encode it, and their parsers read the normalized text back: names and
// values come back in NFC. Where normalization joins a character of a name or
// a value with the markup or the JSON escape written next to it (the "=" of
// "<function=" with U+0338 into "≠", the "n" of an escaped line feed with
// U+0301 into "ń"), the call would not come back at all, and is refused.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/tool_call.h"
#include "core/tool_param_kinds.h"
#include "formats/qwen/options.h"

namespace wkz::qwen {

// Whether the dialect's tokenizer writes text in NFC.
bool normalizes_text(QwenDialect dialect);

// Whether the dialect's parser reads tool declarations in NFC, for the kinds
// of values their parameters admit (Qwen3's JSON calls need no declaration).
bool reads_declarations_in_nfc(QwenDialect dialect);

// Refuses `call` where its written form (JSON in Qwen3, the XML function form
// in the other dialects) has a name or value character that NFC joins with
// the markup or escape beside it: Other "<format> tool call "<tool>"
// argument "<argument>" holds "<characters>" right after the "<markup>"
// written before it, which this format cannot carry: its tokenizer's
// normalization (NFC) joins them" ("has a name holding" for the tool's name,
// "argument name "<name>" holds" for an argument's). After the names, two
// argument names equal in NFC, and after each value's join, two keys of one
// of its objects equal in NFC, are refused as duplicate_names_check.h says.
// An argument that is not JSON is left to the renderer's own error, unless a
// refused value follows it: it is then refused with that error, the fault the
// writer meets first.
chat::RenderResultVoid check_normalized_call(std::string_view format, QwenDialect dialect,
                                             const chat::InvokeTool& call);

// check_normalized_call over every structured call of `messages`, for
// dialects that normalize. Where a join follows an argument that is not
// JSON, in its call or an earlier one, that argument is refused instead, with
// the writer's own error: the fault it meets first.
chat::RenderResultVoid check_normalized_calls(std::string_view format, QwenDialect dialect,
                                              std::span<const chat::Message> messages);

// The parts of check_normalized_call for a writer of the call: the names of
// the call, and one value on the text it has written for it, `written` (JSON
// text where `json`, else a string's own characters).
chat::RenderResultVoid check_normalized_names(std::string_view format, QwenDialect dialect,
                                              const chat::InvokeTool& call);
chat::RenderResultVoid check_normalized_value(std::string_view format, QwenDialect dialect, std::string_view tool,
                                              std::string_view argument, std::string_view written, bool json);

// Tool declarations as the parser of a dialect that normalizes must read them:
// the model reads every name and schema in NFC and writes its calls so. Each
// declaration's name and every string of its parameters text (keys, "enum"
// values) in NFC; `storage` owns the texts that changed. Declarations are
// returned as they are for other dialects, and a parameters text that is not
// JSON is kept for the reading's own error.
std::vector<ToolParametersText> normalized_declarations(QwenDialect dialect,
                                                        std::span<const ToolParametersText> tools,
                                                        std::deque<std::string>& storage);

}  // namespace wkz::qwen
