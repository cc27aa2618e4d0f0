/*
 * Decides from JSON Schema text how a tool's arguments may be read: whether a parameter is a
 * string, and whether it may be a string, a boolean or null. Two recursive walks give a yes, no or
 * undecided answer: one asks whether a schema means strings alone, the other whether it admits a
 * given kind. Both resolve references against the tool's whole parameters object and record them
 * in a visited set that the caller supplies. The per-tool functions parse each tool's parameters,
 * put every property to these walks with fresh visited sets, and gather the names answered yes.
 * The last function turns an argument's text into a JSON value, given whether its parameter is a
 * string.
 */
#include "core/schema_query.h"

#include <algorithm>
#include <array>

#include "core/json/pointer.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {

namespace {

// Combinators nest only as deep as the parameters document (its reader caps
// that), and each followed reference adds at most that much again; this
// bound keeps even the worst mix of both far from the machine stack's limit.
constexpr int kMaxSchemaNesting = 512;

bool is_string_literal(const JsonValue& value, std::string_view text) {
  const std::string* s = value.if_string();
  return s != nullptr && *s == text;
}

// A "#..." reference resolved as a JSON Pointer into the parameters object.
const JsonValue* resolve_ref(std::string_view ref, const JsonValue& root) {
  // Only references into the same document resolve. Dropping the '#' leaves the pointer:
  // "#/$defs/a" looks up "/$defs/a".
  if (ref.empty() || ref[0] != '#') return nullptr;
  return json_pointer_lookup(root, ref.substr(1));
}

// Stricter than allows(): combinators and "enum" are not looked at, so a schema that has only
// these is undecided. "type" is read before "$ref" here, while allows() follows the reference
// first.
SchemaAnswer is_string(const JsonValue& schema, const JsonValue& root, SchemaRefVisits& visited, int depth) {
  const JsonObject* object = schema.if_object();
  if (object == nullptr || depth > kMaxSchemaNesting) return SchemaAnswer::kUndecided;
  if (const JsonValue* type = object->find("type")) {
    if (const std::string* name = type->if_string()) return *name == "string" ? SchemaAnswer::kYes : SchemaAnswer::kNo;
    if (const JsonArray* names = type->if_array()) {
      // all_of holds for an empty list, hence the separate test that makes an empty "type" list a
      // no. ["string"] is a yes, ["string", "null"] a no.
      bool all_string = !names->empty() && std::all_of(names->begin(), names->end(), [](const JsonValue& v) {
        return is_string_literal(v, "string");
      });
      return all_string ? SchemaAnswer::kYes : SchemaAnswer::kNo;
    }
    return SchemaAnswer::kNo;
  }
  const JsonValue* ref = object->find("$ref");
  // insert() stands last because it changes the set: a reference is recorded only when it is about
  // to be followed. One already seen ends the walk as undecided, which is what stops a cycle.
  if (ref == nullptr || !ref->is_string() || visited.at_limit() || !visited.insert(ref->string())) {
    return SchemaAnswer::kUndecided;
  }
  const JsonValue* target = resolve_ref(ref->string(), root);
  if (target == nullptr) return SchemaAnswer::kUndecided;
  return is_string(*target, root, visited, depth + 1);
}

bool is_kind_name(const JsonValue& value, SchemaKind kind) {
  switch (kind) {
    case SchemaKind::kString:
      return is_string_literal(value, "string");
    case SchemaKind::kBoolean:
      return is_string_literal(value, "boolean");
    case SchemaKind::kNull:
      return is_string_literal(value, "null");
  }
  return false;
}

bool is_of_kind(const JsonValue& value, SchemaKind kind) {
  switch (kind) {
    case SchemaKind::kString:
      return value.is_string();
    case SchemaKind::kBoolean:
      return value.is_bool();
    case SchemaKind::kNull:
      return value.is_null();
  }
  return false;
}

// Declared ahead because any_branch() and allows() call each other.
SchemaAnswer allows(const JsonValue& schema, SchemaKind kind, const JsonValue& root, SchemaRefVisits& visited,
                    int depth);

// anyOf / oneOf: yes when some branch says yes, no when branches decided and
// none said yes, undecided when none decided. Every branch is asked, with the
// same visited set.
SchemaAnswer any_branch(const JsonArray& branches, SchemaKind kind, const JsonValue& root, SchemaRefVisits& visited,
                        int depth) {
  bool decided = false;
  bool yes = false;
  for (const JsonValue& branch : branches) {
    // No early exit on a yes: references a branch follows are added to the shared set, so stopping
    // sooner would change what later queries on that set find already seen.
    SchemaAnswer answer = allows(branch, kind, root, visited, depth + 1);
    decided |= answer != SchemaAnswer::kUndecided;
    yes |= answer == SchemaAnswer::kYes;
  }
  if (!decided) return SchemaAnswer::kUndecided;
  return yes ? SchemaAnswer::kYes : SchemaAnswer::kNo;
}

// Keywords are tried in a fixed order, and the first that decides wins: "$ref", "type", "anyOf",
// "oneOf", "enum", "allOf", then "properties" or "items". Moving one changes the answer for
// schemas that combine them; for instance, an "enum" beside a "type" naming a kind is never
// reached.
SchemaAnswer allows(const JsonValue& schema, SchemaKind kind, const JsonValue& root, SchemaRefVisits& visited,
                    int depth) {
  const JsonObject* object = schema.if_object();
  if (object == nullptr || depth > kMaxSchemaNesting) return SchemaAnswer::kUndecided;

  if (const JsonValue* ref = object->find("$ref"); ref != nullptr && ref->is_string() && !visited.at_limit()) {
    // A newly followed reference answers for the whole schema, and keywords beside it are not
    // consulted. If "#/$defs/a" refers to itself, the second meeting fails to insert and falls
    // through to the keywords below, so the recursion ends.
    if (visited.insert(ref->string())) {
      const JsonValue* target = resolve_ref(ref->string(), root);
      if (target == nullptr) return SchemaAnswer::kUndecided;
      return allows(*target, kind, root, visited, depth + 1);
    }
    // A reference seen before: judge this schema by its other keywords.
  }

  if (const JsonValue* type = object->find("type")) {
    if (type->is_string()) return is_kind_name(*type, kind) ? SchemaAnswer::kYes : SchemaAnswer::kNo;
    if (const JsonArray* names = type->if_array()) {
      bool any =
          std::any_of(names->begin(), names->end(), [kind](const JsonValue& v) { return is_kind_name(v, kind); });
      return any ? SchemaAnswer::kYes : SchemaAnswer::kNo;
    }
    return SchemaAnswer::kUndecided;
  }

  // An undecided "anyOf" does not end the search: "oneOf" is asked next, then the keywords below.
  for (std::string_view keyword : {"anyOf", "oneOf"}) {
    const JsonValue* branches = object->find(keyword);
    if (branches == nullptr || !branches->is_array()) continue;
    SchemaAnswer answer = any_branch(branches->array(), kind, root, visited, depth);
    if (answer != SchemaAnswer::kUndecided) return answer;
  }

  // Only a member of the enumeration of that kind can match a value of it;
  // an empty enumeration matches nothing.
  if (const JsonValue* values = object->find("enum"); values != nullptr && values->is_array()) {
    bool has_kind = std::any_of(values->array().begin(), values->array().end(),
                                [kind](const JsonValue& v) { return is_of_kind(v, kind); });
    return has_kind ? SchemaAnswer::kYes : SchemaAnswer::kNo;
  }

  // allOf: one branch that refuses the kind refuses it for the whole; one
  // that admits it decides yes. Branches that cannot tell say nothing about
  // the kind, so an allOf of such branches leaves the question to the
  // keywords below.
  if (const JsonValue* parts = object->find("allOf"); parts != nullptr && parts->is_array()) {
    bool yes = false;
    // A no returns at once, but a yes must wait for the remaining parts. For kNull, the parts
    // {"type": ["string", "null"]} and {"type": "string"} give yes, then no, so the whole is no.
    for (const JsonValue& part : parts->array()) {
      SchemaAnswer answer = allows(part, kind, root, visited, depth + 1);
      if (answer == SchemaAnswer::kNo) return SchemaAnswer::kNo;
      yes |= answer == SchemaAnswer::kYes;
    }
    if (yes) return SchemaAnswer::kYes;
  }

  // These keywords describe objects and arrays, and none of the kinds asked about here is either.
  if (object->contains("properties") || object->contains("items")) return SchemaAnswer::kNo;
  return SchemaAnswer::kUndecided;
}

std::string tool_value_text(const JsonValue& value) {
  std::string text;
  write_compact_json(text, value, kSignedExponentFloatLayout);
  return text;
}

// Reads each tool's parameters once and sorts its properties into N sets:
// `classify(property schema, parameters object)` tells, per set, whether the
// property belongs to it.
template <size_t N, typename Classify>
std::expected<std::array<ToolParamSets, N>, ToolSchemaError> params_by_tool(std::span<const ToolParametersText> tools,
                                                                            Classify classify,
                                                                            bool booleans_are_empty) {
  // The first tool that fails ends the call with its error, and the sets gathered so far are
  // dropped.
  std::array<ToolParamSets, N> result;
  for (const ToolParametersText& tool : tools) {
    auto parameters = parse_json(tool.parameters);
    if (!parameters) return std::unexpected(ToolSchemaError{ToolSchemaError::Kind::kJson, parameters.error().to_string()});
    std::array<std::set<std::string>, N> names;
    if (booleans_are_empty && parameters->is_bool()) {
      // Boolean parameters declare no properties, yet the tool still gets an entry, an empty one,
      // in each set.
      for (size_t i = 0; i < N; ++i) result[i].insert_or_assign(std::string(tool.name), std::move(names[i]));
      continue;
    }
    if (!parameters->is_object()) {
      return std::unexpected(ToolSchemaError{
          ToolSchemaError::Kind::kOther,
          "tool `" + std::string(tool.name) + "` parameters must be a JSON object, got " + tool_value_text(*parameters)});
    }
    if (const JsonValue* properties = parameters->find("properties")) {
      if (!properties->is_object()) {
        return std::unexpected(ToolSchemaError{
            ToolSchemaError::Kind::kOther,
            "tool `" + std::string(tool.name) + "` properties must be a JSON object, got " + tool_value_text(*properties)});
      }
      for (const JsonMember& property : properties->object()) {
        // References are resolved against the whole parameters object, not the property, so shared
        // definitions beside "properties" are found. A property may land in several sets or in
        // none.
        const std::array<bool, N> in = classify(property.value, *parameters);
        for (size_t i = 0; i < N; ++i) {
          if (in[i]) names[i].insert(property.key);
        }
      }
    }
    // Runs for tools without "properties" too, so each tool that was read has an entry in all N
    // maps. When two tools share a name, the later one's names replace the earlier one's.
    for (size_t i = 0; i < N; ++i) result[i].insert_or_assign(std::string(tool.name), std::move(names[i]));
  }
  return result;
}

// params_by_tool for a single set.
template <typename Predicate>
std::expected<ToolParamSets, ToolSchemaError> one_set_by_tool(std::span<const ToolParametersText> tools,
                                                              Predicate predicate, bool booleans_are_empty) {
  auto sets = params_by_tool<1>(
      tools, [&](const JsonValue& schema, const JsonValue& root) { return std::array{predicate(schema, root)}; },
      booleans_are_empty);
  if (!sets) return std::unexpected(std::move(sets.error()));
  // An element of a local is not moved implicitly on return, so without std::move the whole map
  // would be copied.
  return std::move((*sets)[0]);
}

bool answers_yes(SchemaAnswer (*query)(const JsonValue&, const JsonValue&, SchemaRefVisits&), const JsonValue& schema,
                 const JsonValue& root) {
  // A new set for every question, so references followed for one property do not count as seen for
  // the next. Undecided comes out as false, just like no.
  SchemaRefVisits visited;
  return query(schema, root, visited) == SchemaAnswer::kYes;
}

}  // namespace

bool SchemaRefVisits::insert(std::string_view ref) {
  // References are compared by their text, not by the place they resolve to.
  if (std::find(refs_.begin(), refs_.end(), ref) != refs_.end()) return false;
  refs_.push_back(ref);
  return true;
}

// Depth starts again at 0, but references already in `visited` still count as seen, so asking
// twice with one set can give two different answers.
SchemaAnswer schema_is_string(const JsonValue& schema, const JsonValue& root, SchemaRefVisits& visited) {
  return is_string(schema, root, visited, 0);
}

SchemaAnswer schema_allows(const JsonValue& schema, SchemaKind kind, const JsonValue& root, SchemaRefVisits& visited) {
  return allows(schema, kind, root, visited, 0);
}

SchemaAnswer schema_allows_string(const JsonValue& schema, const JsonValue& root, SchemaRefVisits& visited) {
  return allows(schema, SchemaKind::kString, root, visited, 0);
}

std::expected<ToolParamSets, ToolSchemaError> string_params_by_tool(std::span<const ToolParametersText> tools) {
  return one_set_by_tool(
      tools,
      [](const JsonValue& schema, const JsonValue& root) { return answers_yes(&schema_is_string, schema, root); },
      true);
}

// Wider than string_params_by_tool(): {"type": ["string", "null"]} is in this result but not in
// that one. Boolean parameters are an error here rather than an empty set.
std::expected<ToolParamSets, ToolSchemaError> string_capable_params_by_tool(
    std::span<const ToolParametersText> tools) {
  return one_set_by_tool(
      tools,
      [](const JsonValue& schema, const JsonValue& root) { return answers_yes(&schema_allows_string, schema, root); },
      false);
}

std::expected<BareTextParamSets, ToolSchemaError> bare_text_params_by_tool(std::span<const ToolParametersText> tools) {
  auto sets = params_by_tool<3>(
      tools,
      [](const JsonValue& schema, const JsonValue& root) {
        // One set per question: for {"$ref": "#/$defs/flag"}, a shared set would make the second
        // question find the reference already seen and come out undecided.
        SchemaRefVisits string_visits;
        SchemaRefVisits boolean_visits;
        SchemaRefVisits null_visits;
        // Only a definite no counts, so a schema that leaves strings undecided, such as {}, enters
        // none of the three sets. {"type": ["boolean", "null"]} enters the second and third,
        // {"type": ["string", "null"]} none.
        const bool no_string = schema_allows_string(schema, root, string_visits) == SchemaAnswer::kNo;
        return std::array{
            answers_yes(&schema_is_string, schema, root),
            no_string && schema_allows(schema, SchemaKind::kBoolean, root, boolean_visits) == SchemaAnswer::kYes,
            no_string && schema_allows(schema, SchemaKind::kNull, root, null_visits) == SchemaAnswer::kYes,
        };
      },
      true);
  if (!sets) return std::unexpected(std::move(sets.error()));
  return BareTextParamSets{std::move((*sets)[0]), std::move((*sets)[1]), std::move((*sets)[2])};
}

// Never fails: with `string_param` the text 42 stays the string "42", without it it is parsed as a
// number, and text that is not valid JSON, such as hello, is kept as a string.
JsonValue coerce_tool_argument(std::string_view text, bool string_param) {
  if (string_param) return JsonValue(text);
  auto value = parse_json(text, kKeepLossyNumberText);
  if (!value) return JsonValue(text);
  return std::move(*value);
}

}  // namespace wkz
