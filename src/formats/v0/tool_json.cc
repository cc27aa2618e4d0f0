/*
 * Converts tool declarations and tool calls to compact JSON and reads a call body back. Both
 * writers parse the JSON text they are handed rather than splicing it in, so malformed text
 * becomes an encoding error and the spacing of the input does not reach the output. The reader
 * lets repeated keys through the parse, refuses them in the body and in the arguments object, and
 * merges them only inside argument values. A call's arguments come back in document order but are
 * written sorted, so a round trip can reorder them.
 */
#include "formats/v0/tool_json.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/json.h"

namespace wkz::v0 {
namespace {

// Keys of every object at every depth in byte order; arrays keep their order.
// Values come from the reader, so nesting is bounded by its depth budget.
void sort_json_keys(JsonValue& value) {
  if (JsonArray* array = value.if_array()) {
    for (JsonValue& element : *array) sort_json_keys(element);
    return;
  }
  JsonObject* object = value.if_object();
  if (!object) return;
  std::vector<JsonMember> members = std::move(*object).release_members();
  // Byte order puts "Z" before "a". The sort is stable, so members with equal keys would keep
  // their relative order.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  for (JsonMember& member : members) sort_json_keys(member.value);
  *object = JsonObject(std::move(members));
}

// A tool-call body is read keeping repeated keys so that the top level and the
// arguments object can see them. Below those two levels a repeated key keeps
// its first position and takes the last value, as an ordinary read does.
void merge_repeated_keys(JsonValue& value) {
  if (JsonArray* array = value.if_array()) {
    for (JsonValue& element : *array) merge_repeated_keys(element);
    return;
  }
  JsonObject* object = value.if_object();
  if (!object) return;
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. Objects without repeats are not rebuilt.
  if (object->has_repeated_keys()) {
    std::vector<JsonMember> members = std::move(*object).release_members();
    JsonObject merged;
    merged.reserve(members.size());
    for (JsonMember& member : members) merged.insert_or_assign(std::move(member.key), std::move(member.value));
    *object = std::move(merged);
  }
  // Descending after the merge means that values it dropped are not walked.
  for (size_t i = 0; i < object->size(); ++i) merge_repeated_keys(object->value_at(i));
}

ParseFailure wrong_type(std::string field, std::string expected) {
  return ParseFailure::content(ContentFailure{ContentFailure::ToolSchemaWrongType{std::move(field), std::move(expected)}});
}

ParseFailure missing_field(std::string field) {
  return ParseFailure::content(ContentFailure{ContentFailure::ToolSchemaMissingField{std::move(field)}});
}

ParseFailure invalid_value(std::string field, std::string detail) {
  return ParseFailure::content(
      ContentFailure{ContentFailure::ToolSchemaInvalidValue{std::move(field), std::move(detail)}});
}

// The state of the "args" key of a call body.
struct ArgsState {
  // kAbsent also stands for a null "args", because the reader leaves the default in place for
  // both.
  enum class Kind { kAbsent, kNotObject, kList, kRepeated } kind = Kind::kAbsent;
  std::vector<JsonMember> list;
  std::string repeated;
};

// Keeps the arguments in document order and records the first key found to repeat: for a, b, b, a
// that is "b", met at the third member. Later repeats do not replace it.
ArgsState read_tool_argument_object(JsonObject&& object) {
  ArgsState state;
  state.kind = ArgsState::Kind::kList;
  boost::unordered_flat_set<std::string> seen;
  for (JsonMember& member : std::move(object).release_members()) {
    // The key is copied into the set before the member is moved into the list; after the move it
    // could no longer be read.
    if (!seen.insert(member.key).second) {
      if (state.kind != ArgsState::Kind::kRepeated) {
        state.kind = ArgsState::Kind::kRepeated;
        state.repeated = member.key;
      }
      continue;
    }
    state.list.push_back(std::move(member));
  }
  // A repeated name voids the whole list, so no partial set of arguments is left beside the error.
  if (state.kind == ArgsState::Kind::kRepeated) state.list.clear();
  return state;
}

}  // namespace

chat::RenderResult<std::string> v0_tool_declaration_json(std::span<const chat::ToolSpecJson> specs) {
  JsonArray declarations;
  declarations.reserve(specs.size());
  for (const chat::ToolSpecJson& spec : specs) {
    JsonValue parameters = JsonObject();
    if (!spec.parameters.empty()) {
      auto read = parse_json(spec.parameters, kToolSchemaReading);
      if (!read) {
        return std::unexpected(chat::RenderError::encoding_error("failed to parse tool spec parameters JSON: " +
                                                                 read.error().to_string()));
      }
      parameters = std::move(*read);
    }
    JsonObject declaration;
    declaration.reserve(4);
    // These four keys are appended in byte order already; the sort below matters for the keys
    // inside the parameters.
    declaration.append("description", JsonValue(spec.description));
    declaration.append("name", JsonValue(spec.name));
    declaration.append("parameters", std::move(parameters));
    declaration.append("type", JsonValue(spec.type_name));
    declarations.emplace_back(std::move(declaration));
  }
  JsonValue array(std::move(declarations));
  sort_json_keys(array);
  // Values read from text are always finite, so writing cannot fail.
  std::string out;
  write_compact_json(out, array, kSignedExponentFloatLayout);
  return out;
}

chat::RenderResult<std::string> v0_tool_call_json(const chat::InvokeTool& call) {
  // The map puts the arguments in name order, so b, a is written as a, b. If a name came twice,
  // the later value would replace the earlier one.
  std::map<std::string, JsonValue> args;
  for (const chat::ToolArg& arg : call.args) {
    // An argument value is JSON text, not a bare string: "hi" with its quotes parses, while hi
    // without them is an encoding error.
    auto read = parse_json(arg.value, kKeepLossyNumberText);
    if (!read) {
      return std::unexpected(chat::RenderError::encoding_error("failed to parse JSON value for arg " + arg.name +
                                                               ": " + read.error().to_string()));
    }
    args.insert_or_assign(arg.name, std::move(*read));
  }
  std::string out = "{\"name\":";
  write_json_string(out, call.name);
  out += ",\"args\":";
  out += map_to_compact_json(args);
  out += '}';
  return out;
}

// The order of the checks decides which failure is reported: syntax, then the payload's type and
// repeated top-level keys, then unknown fields, then the name, then the arguments. {"x":1}
// therefore fails for the field x and not for its missing name.
std::expected<chat::InvokeTool, ParseFailure> parse_invoke_tool_json(std::string_view text) {
  // {"name": ..., "args": {...}}: each argument may nest as deeply as the
  // renderer reads one.
  auto read = parse_json(text, within_containers({.duplicate_keys = JsonDuplicateKeys::kKeepAll,
                                                  .numbers = JsonNumbers::kKeepTextWhereLossy},
                                                 2));
  if (!read) {
    std::string detail = read.error().to_string();
    // Text that ends too early is kept apart from text that is malformed, so a caller can tell a
    // cut-off body from a wrong one.
    if (read.error().is_eof()) {
      return std::unexpected(ParseFailure::content(ContentFailure{ContentFailure::JsonIncomplete{std::move(detail)}}));
    }
    return std::unexpected(ParseFailure::content(ContentFailure{ContentFailure::JsonSyntax{std::move(detail)}}));
  }
  JsonObject* object = read->if_object();
  if (!object) return std::unexpected(wrong_type("payload", "dictionary"));

  std::optional<JsonValue> name;
  std::optional<JsonValue> args;
  std::optional<std::string> smallest_extra;
  for (JsonMember& member : std::move(*object).release_members()) {
    if (member.key == "name" || member.key == "args") {
      std::optional<JsonValue>& slot = member.key == "name" ? name : args;
      // The slot is filled even by a null, so a second "name" or "args" is refused whatever the
      // first one held.
      if (slot) return std::unexpected(wrong_type("payload", "dictionary"));
      slot = std::move(member.value);
      continue;
    }
    // Keeping the smallest key makes the error independent of member order: extras z and b are
    // reported as b either way.
    if (!smallest_extra || member.key < *smallest_extra) smallest_extra = member.key;
  }
  if (smallest_extra) return std::unexpected(ParseFailure::other("unsupported tool-call field `" + *smallest_extra + "`"));
  if (!name || name->is_null()) return std::unexpected(missing_field("name"));
  if (!name->is_string()) return std::unexpected(wrong_type("name", "string"));

  ArgsState state;
  // A null "args" counts as missing, whereas an empty object yields an empty list and is accepted
  // as a call without arguments.
  if (args && !args->is_null()) {
    if (JsonObject* args_object = args->if_object()) {
      state = read_tool_argument_object(std::move(*args_object));
    } else {
      state.kind = ArgsState::Kind::kNotObject;
    }
  }
  switch (state.kind) {
    case ArgsState::Kind::kRepeated:
      return std::unexpected(invalid_value("args." + state.repeated, "duplicate argument name"));
    case ArgsState::Kind::kNotObject:
      return std::unexpected(wrong_type("args", "dictionary"));
    case ArgsState::Kind::kAbsent:
      return std::unexpected(missing_field("args"));
    case ArgsState::Kind::kList:
      break;
  }

  chat::InvokeTool call;
  call.name = std::move(name->string());
  call.args.reserve(state.list.size());
  for (JsonMember& member : state.list) {
    // Repeats inside a value are merged before it is written, so the stored argument text holds
    // each key of an object once.
    merge_repeated_keys(member.value);
    // Values read from text are always finite, so writing cannot fail.
    call.args.push_back(chat::ToolArg{std::move(member.key), to_compact_json(member.value)});
  }
  if (chat::InvokeTool::structure_error(call)) {
    return std::unexpected(invalid_value("name", "structured tool name must not be empty"));
  }
  return call;
}

}  // namespace wkz::v0
