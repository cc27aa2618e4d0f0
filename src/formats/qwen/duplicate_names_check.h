// The Qwen3, Qwen3.5 and Qwen3.8 parsers read the names of a call and the
// keys of its values in NFC, as their tokenizers write them. Two argument
// names, or two keys of one object, that differ as given but are equal in NFC
// would come back as one (its later value kept) or as a call that repeats a
// name, so such a call is refused. Keys equal as given are one key to every
// JSON reader, the renderer's included, and stay as they are. The Qwen3.5
// and Qwen3.8 parsers read the tool declarations in NFC as well: two tools,
// or two keys of one object of a tool's parameters, equal in NFC would be
// read as one, and such declarations are refused.
#pragma once

#include <span>
#include <string_view>

#include "chat/render_error.h"
#include "chat/tool_call.h"
#include "core/json/value.h"
#include "core/tool_param_kinds.h"
#include "formats/qwen/options.h"

namespace wkz::qwen {

// Refuses `call` where two of its argument names are equal in NFC, in a
// dialect that normalizes: Other "<format> tool call "<tool>" argument name
// "<name>" repeats the name "<earlier>", which this format cannot carry: its
// tokenizer's normalization (NFC) makes them one", for the first name that
// repeats an earlier one.
chat::RenderResultVoid check_distinct_argument_names(std::string_view format, QwenDialect dialect,
                                                     const chat::InvokeTool& call);

// Whether the JSON text `json` may hold an object with two keys that differ
// but are equal in NFC: whether one of its keys, read, is outside NFC. Keys
// in NFC that differ stay apart in NFC. Only the strings holding a \u escape
// or text past ASCII are looked at, each once; the rest of the text costs a
// search eight bytes at a time.
bool may_hold_keys_equal_in_nfc(std::string_view json);

// Refuses `value`, argument `argument` of the call of `tool` as the renderer
// reads it (a key given twice held once), where one of its objects, at any
// depth, holds two keys equal in NFC, in a dialect that normalizes: Other
// "<format> tool call "<tool>" argument "<argument>" holds the key "<key>"
// repeating the key "<earlier>" of its object, which this format cannot
// carry: its tokenizer's normalization (NFC) makes them one", for the first
// such key in the order the value is written. Callers walk only values whose
// text may hold such keys: as given, may_hold_keys_equal_in_nfc; as written
// into a call (no \u escape left but those of ASCII characters), a text
// outside NFC, since a quote, and the ASCII character an escape stands for,
// join with nothing in NFC.
chat::RenderResultVoid check_distinct_keys(std::string_view format, QwenDialect dialect, std::string_view tool,
                                           std::string_view argument, const JsonValue& value);

// Refuses the declaration of `tool` whose parameters text `parameters` holds,
// in one of its objects at any depth, two keys that differ but are equal in
// NFC, in a dialect whose parser reads declarations in NFC (one property
// where two were declared, the later schema kept): Other "<format> tool
// declaration "<tool>" parameters hold the key "<key>" repeating the key
// "<earlier>" of its object, which this format cannot carry: its tokenizer's
// normalization (NFC) makes them one", for the first such key as written.
// Parameters that are not JSON are left to the renderer's own error; only a
// text with a key outside NFC is read (may_hold_keys_equal_in_nfc).
// Refuses the declarations `tools`, in the order given, where two tool names
// differ but are equal in NFC, in a dialect whose parser reads declarations
// in NFC (one tool where two were declared, the later schema kept): Other
// "<format> tool declaration "<tool>" repeats the tool name "<earlier>",
// which this format cannot carry: its tokenizer's normalization (NFC) makes
// them one", for the first name that repeats an earlier one. A name declared
// twice as given is one tool to every reader, the later declaration kept, and
// stays as it is.
chat::RenderResultVoid check_distinct_tool_names(std::string_view format, QwenDialect dialect,
                                                 std::span<const ToolParametersText> tools);

chat::RenderResultVoid check_distinct_declared_keys(std::string_view format, QwenDialect dialect,
                                                    std::string_view tool, std::string_view parameters);

}  // namespace wkz::qwen
