/*
 * Reads the function name back out of a call id and rejects an id that would read back as another
 * name. validate_call_ids walks the messages, takes each structured call's id from written_call_id
 * and hands it to check_call_id, which compares function_named_by(id) with the call's name. The
 * first refusal ends the walk.
 */
#include "formats/kimi/call_id.h"

#include <string>

#include "core/debug_text.h"

namespace wkz::kimi {

std::string_view function_named_by(std::string_view id) {
  constexpr std::string_view kFunctionsPrefix = "functions.";
  if (id.starts_with(kFunctionsPrefix)) {
    const std::string_view rest = id.substr(kFunctionsPrefix.size());
    // "functions.get_weather:0" gives "get_weather"; "functions.get_weather" has no colon, so the
    // whole id comes back and does not match the name.
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos) return rest.substr(0, colon);
  }
  return id;
}

std::optional<std::string_view> written_call_id(const chat::InvokeTool& call) {
  // Presence decides, so an empty tool_call_id still wins over the metadata.
  if (call.tool_call_id) return *call.tool_call_id;
  for (const chat::ToolMetadata& entry : call.metadata) {
    if (entry.name == "tool_call_id") return entry.value;
  }
  return std::nullopt;
}

chat::RenderResultVoid check_call_id(std::string_view family, std::string_view name, std::string_view id) {
  const bool colon = name.find(':') != std::string_view::npos;
  if (!colon && function_named_by(id) == name) return {};
  std::string text(family);
  text += " tool call " + debug_quoted(name) + " has id " + debug_quoted(id);
  if (colon) {
    text += ", but no Kimi call id can name a function whose name holds \":\"";
  } else {
    text += ", which the parser reads as a call to " + debug_quoted(function_named_by(id)) +
            "; give it an id of the form functions." + std::string(name) + ":<index>";
  }
  return std::unexpected(chat::RenderError::other(std::move(text)));
}

chat::RenderResultVoid validate_call_ids(std::string_view family, std::span<const chat::Message> messages) {
  for (const chat::Message& message : messages) {
    const auto* call = message.content_if<chat::InvokeTool>();
    if (!call || call->text) continue;
    const std::optional<std::string_view> id = written_call_id(*call);
    if (!id) continue;
    if (auto checked = check_call_id(family, call->name, *id); !checked) return checked;
  }
  return {};
}

}  // namespace wkz::kimi
