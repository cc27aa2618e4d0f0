// The Qwen3, Qwen3.5 and Qwen3.8 parsers read the names of a call and the
// keys of its values in NFC, as their tokenizers write them. Two argument
// names, or two keys of one object, that differ as given but are equal in NFC
// would come back as one (its later value kept) or as a call that repeats a
// name, so such a call is refused. Keys equal as given are one key to every
// JSON reader, the renderer's included, and stay as they are.
#pragma once

#include <string_view>

#include "chat/render_error.h"
#include "chat/tool_call.h"
#include "core/json/value.h"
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
// but are equal in NFC: whether it holds an object and either a \u escape or
// text not in NFC. Keys that differ stay apart where each is in NFC, and the
// keys of a text in NFC are: a quote joins with nothing in NFC, and the
// character an escape other than \u stands for joins with nothing either.
bool may_hold_keys_equal_in_nfc(std::string_view json);

// Refuses `value`, argument `argument` of the call of `tool` as the renderer
// reads it (a key given twice held once), where one of its objects, at any
// depth, holds two keys equal in NFC, in a dialect that normalizes: Other
// "<format> tool call "<tool>" argument "<argument>" holds the key "<key>"
// repeating the key "<earlier>" of its object, which this format cannot
// carry: its tokenizer's normalization (NFC) makes them one", for the first
// such key in the order the value is written.
chat::RenderResultVoid check_distinct_keys(std::string_view format, QwenDialect dialect, std::string_view tool,
                                           std::string_view argument, const JsonValue& value);

}  // namespace wkz::qwen
