/*
 * Writes JSON values as text with ", " between items and ": " after keys, and builds the line that
 * describes a tool from it. One recursive writer serves both public text functions, and a flag
 * passed down unchanged decides whether object keys are reordered at every depth or kept as
 * stored.
 */
#include "formats/glm/tool_schema_text.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz::glm {
namespace {

// The position in this list is the sort rank, so moving an entry changes the rendered schema text.
constexpr std::array<std::string_view, 11> kRankedKeys = {
    "type", "description", "properties", "required", "items", "enum", "additionalProperties",
    "default", "anyOf", "oneOf", "allOf"};

void append_text(std::string& out, const JsonValue& value, bool schema_order) {
  switch (value.kind()) {
    case JsonKind::kString:
      write_json_string(out, value.string());
      return;
    case JsonKind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.array()) {
        if (!first) out += ", ";
        first = false;
        append_text(out, element, schema_order);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::kObject: {
      // Sorting pointers leaves the value itself untouched and avoids copying members.
      std::vector<const JsonMember*> members;
      members.reserve(value.object().size());
      for (const JsonMember& member : value.object()) members.push_back(&member);
      if (schema_order) {
        // Ranked keys come first, the others follow by name: "zeta", "properties", "alpha", "type"
        // becomes "type", "properties", "alpha", "zeta". This also applies to the object under
        // "properties", where a parameter that happens to be called "type" moves to the front.
        std::stable_sort(members.begin(), members.end(), [](const JsonMember* a, const JsonMember* b) {
          const int rank_a = schema_key_rank(a->key);
          const int rank_b = schema_key_rank(b->key);
          if (rank_a != rank_b) return rank_a < rank_b;
          return a->key < b->key;
        });
      }
      out.push_back('{');
      bool first = true;
      for (const JsonMember* member : members) {
        if (!first) out += ", ";
        first = false;
        write_json_string(out, member->key);
        out += ": ";
        append_text(out, member->value, schema_order);
      }
      out.push_back('}');
      return;
    }
    default:
      // null, booleans and numbers: their compact form ("1.0", "10.5", "1000.0").
      write_compact_json(out, value);
      return;
  }
}

}  // namespace

int schema_key_rank(std::string_view key) {
  for (size_t i = 0; i < kRankedKeys.size(); ++i) {
    if (kRankedKeys[i] == key) return static_cast<int>(i);
  }
  // Unlisted keys share rank 11, one past the last listed key, which leaves their order to the
  // name comparison.
  return static_cast<int>(kRankedKeys.size());
}

std::string schema_text(const JsonValue& value) {
  std::string out;
  append_text(out, value, true);
  return out;
}

std::string value_text(const JsonValue& value) {
  std::string out;
  append_text(out, value, false);
  return out;
}

// The outer keys are written by hand because schema order would put "description" before "name".
// Empty parameters text gives {}, so a tool "f" without a description ends in "parameters": {};
// text that does not parse returns a JSON error.
chat::RenderResult<std::string> glm_tool_line(const chat::ToolSpecJson& spec) {
  JsonValue parameters{JsonObject()};
  if (!spec.parameters.empty()) {
    auto parsed = parse_json(spec.parameters, kToolSchemaReading);
    if (!parsed) return std::unexpected(chat::RenderError::json_error(parsed.error().to_string()));
    parameters = std::move(*parsed);
  }
  std::string line = "{\"name\": ";
  write_json_string(line, spec.name);
  line += ", \"description\": ";
  write_json_string(line, spec.description);
  line += ", \"parameters\": ";
  append_text(line, parameters, true);
  line += "}";
  return line;
}

}  // namespace wkz::glm
