// A Kimi tool call is written as its id alone ("functions.get_weather:0"), so
// the id is also the only place the call's name can be read back from. The
// parser's rule for that reading lives here, beside the check that keeps the
// renderers from writing an id that reads back as another function.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "chat/message.h"
#include "chat/render_error.h"
#include "chat/tool_call.h"

namespace wkz::kimi {

// The function an id names: the text between "functions." and the first ':'
// after it, or else the whole id.
std::string_view function_named_by(std::string_view id);

// The id a call is written with: its tool_call_id, else its first
// "tool_call_id" metadata entry.
std::optional<std::string_view> written_call_id(const chat::InvokeTool& call);

// Refuses the id `id` for a structured call named `name` unless
// function_named_by(id) gives `name` back. A name holding ':' is refused
// whatever the id: the id form functions.<name>:<index> cannot carry it.
// `family` ("Kimi K2") starts the message.
chat::RenderResultVoid check_call_id(std::string_view family, std::string_view name, std::string_view id);

// check_call_id over every structured call of `messages` that has an id. Calls
// without an id and text-form calls are left to the renderer's own errors.
chat::RenderResultVoid validate_call_ids(std::string_view family, std::span<const chat::Message> messages);

}  // namespace wkz::kimi
