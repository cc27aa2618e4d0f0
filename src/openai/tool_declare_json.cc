/*
 * Converts tool declarations between a JSON list text and specs that keep their parameters as JSON
 * text. Both directions parse with the same reading options and write compact JSON. Reading checks
 * the structure entry by entry, and one bad entry fails the whole declaration, so no partial
 * result is returned.
 */
#include "openai/tool_declare_json.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz::openai {
namespace {

std::unexpected<Status> refuse(std::string message) { return invalid_argument(std::move(message)); }

}  // namespace

// An entry {"function":{"name":"f"}} gives a spec named "f" with type "function" and parameters
// "{}". The pointers taken below refer into parsed, which has to stay alive and unchanged through
// the loop.
StatusOr<chat::ToolDeclareJson> tool_declare_from_oss(std::string_view text) {
  auto parsed = parse_json(text, kToolSchemaReading);
  if (!parsed) return refuse("tool_declare content must be valid JSON: " + parsed.error().to_string());
  const JsonArray* entries = parsed->if_array();
  if (!entries) return refuse("tool_declare content must decode to a JSON list");
  chat::ToolDeclareJson declaration;
  declaration.tool_specs.reserve(entries->size());
  for (const JsonValue& entry : *entries) {
    if (!entry.is_object()) return refuse("tool_declare entry must be a dict");
    const JsonValue* function = entry.find("function");
    if (!function || !function->is_object()) return refuse("tool_declare entry missing object 'function'");
    const JsonValue* name = function->find("name");
    if (!name || !name->is_string()) return refuse("tool_declare function missing 'name'");
    chat::ToolSpecJson spec;
    spec.name = name->string();
    const JsonValue* description = function->find("description");
    // A description of another type is ignored rather than refused, leaving the field at its
    // default; the type below likewise falls back to "function".
    if (description && description->is_string()) spec.description = description->string();
    const JsonValue* type = entry.find("type");
    spec.type_name = type && type->is_string() ? type->string() : std::string("function");
    const JsonValue* parameters = function->find("parameters");
    // Absent and null differ here: a missing key means an empty object, but an explicit null is
    // not an object and is refused.
    if (!parameters) {
      spec.parameters = "{}";
    } else if (!parameters->is_object()) {
      return refuse("tool_declare function 'parameters' must be a dict");
    } else {
      write_compact_json(spec.parameters, *parameters);
    }
    declaration.tool_specs.push_back(std::move(spec));
  }
  return declaration;
}

StatusOr<std::string> tool_declare_to_oss(const chat::ToolDeclareJson& declaration) {
  JsonArray entries;
  entries.reserve(declaration.tool_specs.size());
  for (const chat::ToolSpecJson& spec : declaration.tool_specs) {
    // Empty parameter text is not valid JSON, so it skips the parser and is written as {}. Other
    // text is parsed so that it nests as a value instead of an escaped string; unlike the reading
    // side, this does not require it to be an object.
    JsonValue parameters{JsonObject()};
    if (!spec.parameters.empty()) {
      auto parsed = parse_json(spec.parameters, kToolSchemaReading);
      if (!parsed) return refuse("could not parse tool parameters: " + parsed.error().to_string());
      parameters = std::move(*parsed);
    }
    JsonObject function;
    function.insert_or_assign("name", JsonValue(spec.name));
    function.insert_or_assign("description", JsonValue(spec.description));
    function.insert_or_assign("parameters", std::move(parameters));
    JsonObject entry;
    entry.insert_or_assign("type", JsonValue(spec.type_name));
    entry.insert_or_assign("function", JsonValue(std::move(function)));
    entries.emplace_back(std::move(entry));
  }
  // The reader refuses non-finite numbers, so every parsed value has a JSON text.
  std::string out;
  write_compact_json(out, JsonValue(std::move(entries)));
  return out;
}

}  // namespace wkz::openai
