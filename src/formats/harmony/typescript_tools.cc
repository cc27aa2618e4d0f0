/*
 * Writes tool declarations as a TypeScript namespace, translating each tool's JSON schema into a
 * type. Each tool's parameters are parsed, its top-level properties are written one per line with
 * descriptions and defaults, and their types come from a recursive walk. That walk starts at the
 * general schema function, which picks the array, union, object or simple form, and these call
 * back into it for nested schemas. The output is prompt text, so spacing and line breaks are part
 * of the result and changing them changes the prompt.
 */
#include "formats/harmony/typescript_tools.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/json/writer.h"

namespace wkz::harmony {
namespace {

// Nested array item types longer than this are written as any[]: a long
// inline object type inside an array helps the model less than it costs.
constexpr size_t kMaxArrayItemTypeBytes = 50;

// Accepts null, so the result of a lookup can be passed straight in and a missing key simply does
// not match.
bool is_string(const JsonValue* value, std::string_view text) {
  return value && value->is_string() && value->string() == text;
}

std::string compact(const JsonValue& value) {
  std::string out;
  write_compact_json(out, value);
  return out;
}

// A string default is written as its raw text, anything else as JSON.
std::string raw_or_compact(const JsonValue& value) {
  if (value.is_string()) return value.string();
  return compact(value);
}

// The string members of "required" when it is an array; other members are
// skipped.
std::vector<std::string_view> required_names(const JsonValue& schema) {
  // The views point into the schema, so it must outlive the returned names.
  std::vector<std::string_view> names;
  const JsonValue* required = schema.find("required");
  if (required && required->is_array()) {
    for (const JsonValue& item : required->array()) {
      if (item.is_string()) names.push_back(item.string());
    }
  }
  return names;
}

bool contains(const std::vector<std::string_view>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// The "properties" object when it is a non-empty object.
const JsonObject* non_empty_properties(const JsonValue& schema) {
  const JsonValue* properties = schema.find("properties");
  if (!properties || !properties->is_object() || properties->object().empty()) return nullptr;
  return &properties->object();
}

// The separator is written only between strings that are kept: "a", 1, "b" with " | " gives a | b.
void append_joined_strings(std::string& out, const JsonArray& items, std::string_view separator) {
  bool first = true;
  for (const JsonValue& item : items) {
    if (!item.is_string()) continue;
    if (!first) out += separator;
    first = false;
    out += item.string();
  }
}

// Simple item types are decided by "type" alone, so an enum on string items is not written out.
// Other items go through the general function. The null suffix belongs to the array and comes
// last, as in string[] | null.
std::string array_type_text(const JsonValue& schema, std::string_view null_suffix) {
  const JsonValue* items = schema.find("items");
  std::string out;
  if (!items || items->is_null()) {
    out = "any[]";
  } else {
    const JsonValue* item_type = items->find("type");
    if (is_string(item_type, "integer") || is_string(item_type, "number")) {
      out = "number[]";
    } else if (is_string(item_type, "string")) {
      out = "string[]";
    } else if (is_string(item_type, "boolean")) {
      out = "boolean[]";
    } else {
      std::string inner = schema_type_text(*items);
      // Length is measured on the finished text, line breaks and padding included. An object with
      // one required integer property x takes 29 bytes and is kept; with a second one, y, it takes
      // 57 and becomes any[]. The exact text "object | object" comes from a type list that names
      // object twice.
      if (inner == "object | object" || inner.size() > kMaxArrayItemTypeBytes) {
        out = "any[]";
      } else {
        out = std::move(inner);
        out += "[]";
      }
    }
  }
  out += null_suffix;
  return out;
}

std::string one_of_text(const JsonArray& members) {
  // A union of two or more members with an object among them collapses to any. A single object
  // member is still written out in full.
  if (members.size() >= 2) {
    for (const JsonValue& member : members) {
      if (is_string(member.find("type"), "object")) return "any";
    }
  }
  std::string out;
  bool first = true;
  for (const JsonValue& member : members) {
    // Integer and string members give "number | ", a line break, then "string".
    if (!first) out += " | \n";
    first = false;
    out += one_of_variant_text(member);
  }
  return out;
}

std::string named_type_text(const JsonValue& schema, std::string_view type, std::string_view null_suffix) {
  if (type == "string") {
    // The opening and closing quotes are added here and the separator supplies the inner ones, so
    // the values c and f give "c" | "f". An enum is written without the null suffix.
    const JsonValue* values = schema.find("enum");
    if (values && values->is_array()) {
      std::string out = "\"";
      append_joined_strings(out, values->array(), "\" | \"");
      out += "\"";
      return out;
    }
    std::string out = "string";
    out += null_suffix;
    return out;
  }
  // TypeScript has one number type, so integer and number are written alike. Of the types handled
  // here, only a string without an enum takes the null suffix.
  if (type == "number" || type == "integer") return "number";
  if (type == "boolean") return "boolean";
  if (type == "object") return object_type_text(schema);
  return "any";
}

void append_tool(std::string& out, const chat::ToolSpecJson& tool, const JsonValue& schema) {
  if (!tool.description.empty()) {
    out += "// ";
    out += tool.description;
    out += "\n";
  }
  out += "type ";
  out += tool.name;
  out += " = ";
  // Without properties the tool is declared as a function that takes no argument. This also covers
  // a schema whose "properties" is missing, empty or not an object.
  const JsonObject* properties = non_empty_properties(schema);
  if (!properties) {
    out += "() => any;\n\n";
    return;
  }
  const std::vector<std::string_view> required = required_names(schema);
  out += "(_: {\n";
  for (const JsonMember& member : *properties) {
    const JsonValue& property = member.value;
    const JsonValue* description = property.find("description");
    if (description && description->is_string()) {
      out += "// ";
      out += description->string();
      out += "\n";
    }
    out += member.key;
    // A property not listed as required is marked optional, whether or not it has a default.
    if (!contains(required, member.key)) out += "?";
    out += ": ";
    out += schema_type_text(property);
    if (const JsonValue* fallback = property.find("default")) {
      // An enum default is written without quotes, other defaults as JSON. An optional property
      // unit with default c gives unit?: string, // default: "c", as a plain string, and unit?:
      // "c" | "f", // default: c, as an enum. The final comma comes from the shared line ending
      // below. When both keys are present, enum is tested before oneOf.
      if (property.find("enum")) {
        out += ", // default: ";
        out += raw_or_compact(*fallback);
      } else if (property.find("oneOf")) {
        out += "// default: ";
        out += raw_or_compact(*fallback);
      } else {
        out += ", // default: ";
        out += compact(*fallback);
      }
    }
    out += ",\n";
  }
  out += "}) => any;\n\n";
}

}  // namespace

// The order of the tests decides the result when a schema has several keys: array first, then a
// non-empty type list, then oneOf, then a single type name. So oneOf wins over "type": "object",
// but a type list wins over oneOf. With none of them the result is any.
std::string schema_type_text(const JsonValue& schema) {
  const JsonValue* nullable = schema.find("nullable");
  const std::string_view null_suffix = (nullable && nullable->is_bool() && nullable->bool_value()) ? " | null" : "";
  const JsonValue* type = schema.find("type");
  if (is_string(type, "array")) return array_type_text(schema, null_suffix);
  if (type && type->is_array() && !type->array().empty()) {
    std::string out;
    // The names are copied as they stand, not translated: the list integer, null gives integer |
    // null, while a single integer gives number.
    append_joined_strings(out, type->array(), " | ");
    return out;
  }
  const JsonValue* one_of = schema.find("oneOf");
  if (one_of && one_of->is_array()) return one_of_text(one_of->array());
  if (type && type->is_string()) return named_type_text(schema, type->string(), null_suffix);
  return "any";
}

// Nested objects carry names, optional marks and types; descriptions and defaults of their
// properties are left out, unlike those at a tool's top level.
std::string object_type_text(const JsonValue& schema) {
  const JsonObject* properties = non_empty_properties(schema);
  if (!properties) return "object";
  const std::vector<std::string_view> required = required_names(schema);
  std::string out = "{\n";
  bool first = true;
  for (const JsonMember& member : *properties) {
    if (!first) out += ", ";
    first = false;
    out += member.key;
    if (!contains(required, member.key)) out += "?";
    out += ": \n                ";
    out += schema_type_text(member.value);
  }
  out += "}";
  return out;
}

// One member of a union: its type, then its description on the same line, then its default on a
// line of its own. The default is always JSON, so a string keeps its quotes here.
std::string one_of_variant_text(const JsonValue& schema) {
  std::string out = schema_type_text(schema);
  const JsonValue* description = schema.find("description");
  if (description && description->is_string()) {
    out += "// ";
    out += description->string();
  }
  if (const JsonValue* fallback = schema.find("default")) {
    out += "\n// default: ";
    out += compact(*fallback);
  }
  return out;
}

std::expected<std::string, JsonError> render_tool_namespace(std::span<const chat::ToolSpecJson> tools) {
  std::string out = "## functions\n\nnamespace functions {\n\n";
  for (const chat::ToolSpecJson& tool : tools) {
    auto schema = parse_json(tool.parameters, kToolSchemaReading);
    // One schema that cannot be parsed fails the whole namespace, and the text built so far is
    // dropped.
    if (!schema) return std::unexpected(schema.error());
    append_tool(out, tool, *schema);
  }
  out += "} // namespace functions";
  return out;
}

}  // namespace wkz::harmony
