// Queries on the JSON Schema of a tool's parameters: which parameters take
// only strings, which admit a string, and which admit a boolean or null but no
// string. Formats that write tool-call arguments as bare text use the answers
// to decide, per parameter, whether an argument's text is a string, JSON, or a
// word the format writes for a boolean or null.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace wkz {

enum class SchemaAnswer : uint8_t { kUndecided, kYes, kNo };

// The kinds of JSON value a schema can be asked whether it admits.
enum class SchemaKind : uint8_t { kString, kBoolean, kNull };

// "$ref" texts followed while answering for one parameter; stops cycles and
// bounds the work: a reference is followed only while fewer than
// kMaxSchemaRefs have been visited.
class SchemaRefVisits {
 public:
  static constexpr size_t kMaxSchemaRefs = 64;
  bool at_limit() const { return refs_.size() >= kMaxSchemaRefs; }
  // Records `ref`; false when it was already recorded.
  bool insert(std::string_view ref);

 private:
  std::vector<std::string_view> refs_;
};

// Whether every value `schema` admits is a string. `root` is the tool's whole
// parameters object, against which "#..." references resolve.
SchemaAnswer schema_is_string(const JsonValue& schema, const JsonValue& root, SchemaRefVisits& visited);

// Whether `schema` admits some value of `kind`.
SchemaAnswer schema_allows(const JsonValue& schema, SchemaKind kind, const JsonValue& root, SchemaRefVisits& visited);

// Whether `schema` admits some string.
SchemaAnswer schema_allows_string(const JsonValue& schema, const JsonValue& root, SchemaRefVisits& visited);

// One tool declaration as the queries read it.
struct ToolParametersText {
  std::string_view name;
  std::string_view parameters;  // JSON Schema text
};

struct ToolSchemaError {
  enum class Kind : uint8_t {
    kJson,   // the parameters text is not JSON; `text` is the reader's error text
    kOther,  // a parameters value or "properties" member of the wrong kind
  };
  Kind kind;
  std::string text;
  bool operator==(const ToolSchemaError&) const = default;
};

// Tool name -> names of the parameters that satisfy the query. A later
// declaration of the same name replaces an earlier one.
using ToolParamSets = std::map<std::string, std::set<std::string>, std::less<>>;

// Parameters whose schema is string-only. Parameters given as true or false
// give the tool an empty set.
std::expected<ToolParamSets, ToolSchemaError> string_params_by_tool(std::span<const ToolParametersText> tools);

// Parameters whose schema admits a string.
std::expected<ToolParamSets, ToolSchemaError> string_capable_params_by_tool(
    std::span<const ToolParametersText> tools);

// What the declared types say about a bare-text argument of each parameter,
// from one reading of each tool's parameters. `strings`: string-only, as
// string_params_by_tool. `booleans` and `nulls`: the schema admits a boolean
// (null) and no string, so where a format writes that value as a bare word,
// the word can only mean the value, never a string spelled the same.
// Parameters given as true or false give the tool an empty set in each.
struct BareTextParamSets {
  ToolParamSets strings{};
  ToolParamSets booleans{};
  ToolParamSets nulls{};
};
std::expected<BareTextParamSets, ToolSchemaError> bare_text_params_by_tool(std::span<const ToolParametersText> tools);

// The JSON value of one bare-text argument. A string parameter's text is a
// string as it is. Otherwise the text is read as JSON, falling back to the
// text as a string when it is not JSON. A number stays a number of the digits
// it came with also where a 64-bit integer or a double would change it (an
// integer beyond 64 bits, -0, 1e400: kKeepLossyNumberText), so that a
// parameter declared as a number gets one.
JsonValue coerce_tool_argument(std::string_view text, bool string_param);

}  // namespace wkz
