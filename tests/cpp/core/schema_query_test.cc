/*
 * Checks what the schema queries conclude about small JSON Schemas, and what the tool-level
 * functions build from those conclusions. Most tests parse schema text with json() and pass the
 * schema together with a root value, because references such as "#/$defs/Str" are looked up in the
 * root and not in the schema that holds them. Following references records them in a
 * SchemaRefVisits, so separate questions need separate visits. The set tests start from pairs of
 * tool name and parameters text and compare the flat string made by describe(). The last two tests
 * cover argument text turned into JSON values, and JSON pointer lookup.
 */
#include "core/schema_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/pointer.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

// A parse failure is recorded with EXPECT and an empty default value is returned, because ASSERT
// can only be used in functions that return void. The failing text is printed, which identifies
// the bad row.
JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

constexpr SchemaAnswer kYes = SchemaAnswer::kYes;
constexpr SchemaAnswer kNo = SchemaAnswer::kNo;
// Undecided is a third answer and not a weak no: {} neither demands nor rules out a string, while
// {"type":"integer"} rules it out.
constexpr SchemaAnswer kUndecided = SchemaAnswer::kUndecided;

// Each schema is asked as the property "p" of a parameters object that also
// holds the definitions references may point at.
struct SchemaCase {
  // This text is spliced unquoted into a larger document, so it must be a complete JSON value. A
  // row that tests a JSON string carries its own quotes.
  const char* schema;
  // Yes means that only strings are admitted: ["string","null"] gives no here, while
  // ["string","string"] still gives yes.
  SchemaAnswer is_string;
  // Yes means that strings are among the admitted values, so ["string","null"] gives yes.
  SchemaAnswer allows_string;
};

// In these rows is_string gets a firm answer only through "type", directly or behind a "$ref". A
// schema with just "enum", "anyOf" or "allOf" leaves it undecided even where allows_string is
// sure: {"enum":["a","b"]} gives undecided and yes.
TEST(SchemaQueryTest, AnswersForOneSchema) {
  // Self refers to itself and A and B refer to each other, which gives cycles of length one and
  // two. Any resolves but says nothing about kinds, unlike the name Missing used below, which does
  // not resolve at all.
  const char* defs = R"({"Str":{"type":"string"},"Int":{"type":"integer"},"Self":{"$ref":"#/$defs/Self"},
      "A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"},"Any":{"description":"anything"}})";
  // The rows pin the order in which allows_string consults keywords. An undecided combinator does
  // not end the search: {"anyOf":[{}],"oneOf":[{"type":"boolean"}]} passes over "anyOf" and gets
  // its no from "oneOf", and {"allOf":[{}],"properties":{}} gets its no from "properties". One
  // string branch is enough for yes in "anyOf", whereas in "allOf" one branch that refuses strings
  // gives no.
  const SchemaCase cases[] = {
      {R"("not an object")", kUndecided, kUndecided},
      {R"({})", kUndecided, kUndecided},
      {R"({"type":"string"})", kYes, kYes},
      {R"({"type":"integer"})", kNo, kNo},
      {R"({"type":["string","null"]})", kNo, kYes},
      {R"({"type":["string"]})", kYes, kYes},
      {R"({"type":["string","string"]})", kYes, kYes},
      {R"({"type":[]})", kNo, kNo},
      {R"({"type":["integer","null"]})", kNo, kNo},
      {R"({"type":5})", kNo, kUndecided},
      {R"({"anyOf":[{"type":"integer"},{"type":"string"}]})", kUndecided, kYes},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", kUndecided, kNo},
      {R"({"anyOf":[{},{"description":"x"}]})", kUndecided, kUndecided},
      {R"({"anyOf":[],"oneOf":[{"type":"string"}]})", kUndecided, kYes},
      {R"({"anyOf":[{}],"oneOf":[{"type":"boolean"}]})", kUndecided, kNo},
      // "type" decides before any combinator.
      {R"({"type":"object","anyOf":[{"type":"string"}]})", kNo, kNo},
      {R"({"enum":["a","b"]})", kUndecided, kYes},
      {R"({"enum":[1,2]})", kUndecided, kNo},
      {R"({"enum":[1,"a"]})", kUndecided, kYes},
      {R"({"enum":[null,"a"]})", kUndecided, kYes},
      // No string member, so no string matches, whatever the other kinds.
      {R"({"enum":[1,true]})", kUndecided, kNo},
      {R"({"enum":[]})", kUndecided, kNo},
      {R"({"enum":"a"})", kUndecided, kUndecided},
      // "enum" as an array hides "allOf".
      {R"({"enum":[1],"allOf":[{"type":"string"}]})", kUndecided, kNo},
      {R"({"allOf":[{"type":"string"},{"minLength":1}]})", kUndecided, kYes},
      {R"({"allOf":[{"type":"string"},{"type":"integer"}]})", kUndecided, kNo},
      // Branches that cannot tell do not make the whole admit strings.
      {R"({"allOf":[{"description":"x"},{}]})", kUndecided, kUndecided},
      {R"({"allOf":[]})", kUndecided, kUndecided},
      {R"({"allOf":[{}],"properties":{}})", kUndecided, kNo},
      {R"({"properties":{"x":{}}})", kUndecided, kNo},
      {R"({"items":{}})", kUndecided, kNo},
      // References into the parameters object.
      {R"({"$ref":"#/$defs/Str"})", kYes, kYes},
      {R"({"$ref":"#/$defs/Int"})", kNo, kNo},
      {R"({"$ref":"#/$defs/Missing"})", kUndecided, kUndecided},
      {R"({"$ref":"other.json#/x"})", kUndecided, kUndecided},
      {R"({"$ref":""})", kUndecided, kUndecided},
      {R"({"$ref":7,"type":"string"})", kYes, kYes},
      {R"({"$ref":"#/$defs/Any"})", kUndecided, kUndecided},
      {R"({"anyOf":[{"$ref":"#/$defs/Int"},{"$ref":"#/$defs/Str"}]})", kUndecided, kYes},
      // Cycles end undecided instead of looping.
      {R"({"$ref":"#/$defs/Self"})", kUndecided, kUndecided},
      {R"({"$ref":"#/$defs/A"})", kUndecided, kUndecided},
      // "type" beside a "$ref": is_string looks at "type" first; allows_string
      // follows the reference and looks no further.
      {R"({"$ref":"#/$defs/Int","type":"string"})", kYes, kNo},
  };
  for (const SchemaCase& c : cases) {
    // For the schema {} this builds {"$defs":{...},"properties":{"p":{}}}; the closing "}}" ends
    // "properties" and then the root.
    std::string parameters = std::string(R"({"$defs":)") + defs + R"(,"properties":{"p":)" + c.schema + "}}";
    JsonValue root = json(parameters);
    // The schema is a reference into root, so root must stay alive and unchanged through both
    // queries.
    const JsonValue& schema = *root.find("properties")->find("p");
    SchemaRefVisits visits_a;
    EXPECT_EQ(schema_is_string(schema, root, visits_a), c.is_string) << c.schema;
    // Reusing visits_a would make references followed by the first query count as seen.
    // {"$ref":"#/$defs/Str"} would then be judged by its own keywords, of which it has none, and
    // lose its yes.
    SchemaRefVisits visits_b;
    EXPECT_EQ(schema_allows_string(schema, root, visits_b), c.allows_string) << c.schema;
  }
}

TEST(SchemaQueryTest, ReferenceSeenBeforeFallsBackToTheSchemasOwnKeywords) {
  // The second "$ref" to Self is already visited, so allows_string judges the
  // Self schema by its "type".
  JsonValue root = json(R"({"$defs":{"Self":{"$ref":"#/$defs/Self","type":["string","null"]}}})");
  SchemaRefVisits visits;
  // The outer "$ref" is new and leads to Self. There the same reference is already in visits, so
  // it is not followed and ["string","null"] gives yes. The asked schema is a temporary outside
  // root; its reference still resolves because lookup starts at root.
  EXPECT_EQ(schema_allows_string(json(R"({"$ref":"#/$defs/Self"})"), root, visits), kYes);
}

TEST(SchemaQueryTest, ReferenceBudgetBoundsLongChains) {
  // A chain of 70 distinct references ending in a string schema: more than the
  // 64 a parameter may follow, so the answer stays undecided.
  std::string defs;
  // Each Di refers to the next one, from D0 to D69. Every entry ends in a comma, so D70 has to be
  // appended last, without one.
  for (int i = 0; i < 70; ++i) defs += "\"D" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/D" + std::to_string(i + 1) + "\"},";
  defs += R"("D70":{"type":"string"})";
  JsonValue root = json("{\"$defs\":{" + defs + "}}");
  SchemaRefVisits long_visits;
  // Starting at D0 takes 71 steps: one to reach D0 and 70 more to reach D70. That exceeds the
  // budget of 64, so the string at the end is not seen.
  EXPECT_EQ(schema_is_string(json(R"({"$ref":"#/$defs/D0"})"), root, long_visits), kUndecided);
  SchemaRefVisits short_visits;
  // Starting at D10 takes 61 steps, one to D10 and 60 on to D70, which fits the budget. The fresh
  // visits matter, as the long walk has already recorded references on this same path.
  EXPECT_EQ(schema_is_string(json(R"({"$ref":"#/$defs/D10"})"), root, short_visits), kYes);

  // Wide branching over shared references: visited references are not
  // followed again in later branches, so the work stays small.
  std::string branches;
  for (int i = 0; i < 2000; ++i) branches += std::string(i ? "," : "") + R"({"$ref":"#/$defs/D0"})";
  SchemaRefVisits wide_visits;
  // All 2000 branches share wide_visits. The first walks the chain until the budget ends; each
  // later one finds D0 already seen and has no other keyword, so it is undecided at once, and so
  // is the whole.
  EXPECT_EQ(schema_allows_string(json("{\"anyOf\":[" + branches + "]}"), root, wide_visits), kUndecided);
}

TEST(SchemaQueryTest, AllowsBooleanAndNull) {
  struct KindCase {
    const char* schema;
    SchemaAnswer allows_boolean;
    SchemaAnswer allows_null;
  };
  const char* defs =
      R"({"Flag":{"type":"boolean"},"Maybe":{"type":["integer","null"]},"Self":{"$ref":"#/$defs/Self"}})";
  // The kinds are judged independently, so one schema may admit both, one or neither. In the
  // "allOf" row both branches admit booleans, but the second refuses null, giving yes and no. An
  // "enum" answers by the kinds of its members: [null,1] admits null and not booleans.
  const KindCase cases[] = {
      {R"({})", kUndecided, kUndecided},
      {R"({"type":"boolean"})", kYes, kNo},
      {R"({"type":"null"})", kNo, kYes},
      {R"({"type":"string"})", kNo, kNo},
      {R"({"type":["boolean","null"]})", kYes, kYes},
      {R"({"type":["string","boolean"]})", kYes, kNo},
      {R"({"type":[]})", kNo, kNo},
      {R"({"type":5})", kUndecided, kUndecided},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", kNo, kYes},
      {R"({"oneOf":[{"type":"boolean"},{"type":"string"}]})", kYes, kNo},
      {R"({"enum":[true,"a"]})", kYes, kNo},
      {R"({"enum":[null,1]})", kNo, kYes},
      {R"({"enum":[]})", kNo, kNo},
      {R"({"allOf":[{"type":["boolean","null"]},{"type":"boolean"}]})", kYes, kNo},
      {R"({"properties":{}})", kNo, kNo},
      {R"({"$ref":"#/$defs/Flag"})", kYes, kNo},
      {R"({"$ref":"#/$defs/Maybe"})", kNo, kYes},
      {R"({"$ref":"#/$defs/Self"})", kUndecided, kUndecided},
  };
  for (const KindCase& c : cases) {
    std::string parameters = std::string(R"({"$defs":)") + defs + R"(,"properties":{"p":)" + c.schema + "}}";
    JsonValue root = json(parameters);
    const JsonValue& schema = *root.find("properties")->find("p");
    SchemaRefVisits visits_a;
    EXPECT_EQ(schema_allows(schema, SchemaKind::kBoolean, root, visits_a), c.allows_boolean) << c.schema;
    // With visits_a reused, the reference to Flag would count as seen and the null answer would
    // turn from a firm no into undecided.
    SchemaRefVisits visits_b;
    EXPECT_EQ(schema_allows(schema, SchemaKind::kNull, root, visits_b), c.allows_null) << c.schema;
  }
}

// Flattens the sets in iteration order, so the expected strings depend on tools and names coming
// out sorted. A tool with names a and b gives "t:a,b,;" and one without names gives "t:;", which
// keeps an empty set distinct from an absent tool.
std::string describe(const ToolParamSets& sets) {
  std::string text;
  for (const auto& [tool, names] : sets) {
    text += tool + ":";
    for (const std::string& name : names) text += name + ",";
    text += ";";
  }
  return text;
}

TEST(SchemaQueryTest, ParameterSetsPerTool) {
  const char* weather = R"({"type":"object","properties":{
      "city":{"type":"string"},
      "unit":{"type":["string","null"]},
      "only":{"type":["string"]},
      "days":{"anyOf":[{"type":"integer"},{"type":"string"}]},
      "kind":{"$ref":"#/$defs/Kind"},
      "lost":{"$ref":"#/$defs/Lost"},
      "mode":{"enum":["a","b"]},
      "level":{"enum":[1,2]},
      "mixed":{"enum":[1,true]}},
      "$defs":{"Kind":{"type":"string"}}})";
  // The name "replaced" is declared twice on purpose: the later declaration takes the place of the
  // earlier one instead of merging with it, so "old" must not appear in the results.
  std::vector<ToolParametersText> tools = {
      {"weather", weather},
      {"no_props", R"({"type":"object"})"},
      {"replaced", R"({"properties":{"old":{"type":"string"}}})"},
      {"replaced", R"({"properties":{"new":{"type":"string"}}})"},
  };
  auto only = string_params_by_tool(tools);
  ASSERT_TRUE(only.has_value());
  // Only a yes from the string-only question puts a name here: "unit" drops out because it also
  // takes null, and "lost" because its reference resolves to nothing.
  EXPECT_EQ(describe(*only), "no_props:;replaced:new,;weather:city,kind,only,;");
  auto capable = string_capable_params_by_tool(tools);
  ASSERT_TRUE(capable.has_value());
  // The wider set adds "days", "mode" and "unit", which admit strings among others or by their
  // listed values. "level" and "mixed" list no string, and the undecided "lost" stays out here
  // too.
  EXPECT_EQ(describe(*capable), "no_props:;replaced:new,;weather:city,days,kind,mode,only,unit,;");
}

TEST(SchemaQueryTest, NonStringParametersAdmittingBooleanOrNull) {
  // A parameter is in a set only when its schema admits the kind and
  // certainly no string: an untyped parameter or one that also takes strings
  // stays out.
  const char* tool = R"({"type":"object","properties":{
      "flag":{"type":"boolean"},
      "maybe_flag":{"type":["boolean","null"]},
      "nothing":{"type":"null"},
      "count":{"type":["integer","null"]},
      "text_or_flag":{"type":["string","boolean"]},
      "text_or_null":{"anyOf":[{"type":"string"},{"type":"null"}]},
      "ref_flag":{"$ref":"#/$defs/Flag"},
      "enum_flag":{"enum":[true,false]},
      "untyped":{},
      "described":{"description":"anything"}},
      "$defs":{"Flag":{"type":"boolean"}}})";
  std::vector<ToolParametersText> tools = {{"f", tool}, {"flag_only", "true"}};
  auto sets = bare_text_params_by_tool(tools);
  ASSERT_TRUE(sets.has_value());
  // "maybe_flag" is in both this set and the next, since it admits both kinds. "flag_only", whose
  // parameters are plain true, is kept with empty sets.
  EXPECT_EQ(describe(sets->booleans), "f:enum_flag,flag,maybe_flag,ref_flag,;flag_only:;");
  EXPECT_EQ(describe(sets->nulls), "f:count,maybe_flag,nothing,;flag_only:;");
  // The string-only set of the same reading is string_params_by_tool's.
  EXPECT_EQ(describe(sets->strings), describe(*string_params_by_tool(tools)));

  std::vector<ToolParametersText> bad = {{"t", R"({"properties":[1]})"}};
  auto refused = bare_text_params_by_tool(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "tool `t` properties must be a JSON object, got [1]");
}

TEST(SchemaQueryTest, BadDeclarations) {
  std::vector<ToolParametersText> boolean = {{"flag", "true"}};
  auto only = string_params_by_tool(boolean);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(describe(*only), "flag:;");
  // The same declaration is treated differently by the two functions: parameters of plain true
  // mean no parameters for string_params_by_tool but are an error here.
  auto capable = string_capable_params_by_tool(boolean);
  ASSERT_FALSE(capable.has_value());
  EXPECT_EQ(capable.error(),
            (ToolSchemaError{ToolSchemaError::Kind::kOther, "tool `flag` parameters must be a JSON object, got true"}));

  // A valid tool comes first, so this also shows that one bad declaration fails the whole call and
  // that the message names the tool at fault.
  std::vector<ToolParametersText> array_props = {{"ok", R"({"properties":{}})"},
                                                 {"t", R"({"properties":[{"a":1}]})"}};
  auto props = string_params_by_tool(array_props);
  ASSERT_FALSE(props.has_value());
  EXPECT_EQ(props.error().text, R"(tool `t` properties must be a JSON object, got [{"a":1}])");

  std::vector<ToolParametersText> number = {{"n", "1e16"}};
  // The message shows the parsed value written out again, not the source text, hence 1e+16 for
  // 1e16.
  EXPECT_EQ(string_params_by_tool(number).error().text, "tool `n` parameters must be a JSON object, got 1e+16");

  // The text is 14 characters long and ends where a value must start, which gives column 14. Text
  // that is not JSON is reported as kJson, with the parser's message and no tool name.
  std::vector<ToolParametersText> broken = {{"b", R"({"properties":)"}};
  auto not_json = string_capable_params_by_tool(broken);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error(),
            (ToolSchemaError{ToolSchemaError::Kind::kJson, "EOF while parsing a value at line 1 column 14"}));
}

TEST(SchemaQueryTest, CoerceToolArgument) {
  struct Case {
    std::string text;
    // When true, the text is taken as it is and never parsed, so 42 becomes the string "42" and
    // quotes in the text become part of the value.
    bool string_param;
    std::string expected_json;
  };
  // Without string_param the text is parsed, and text that is not valid JSON, such as hello or an
  // unfinished [1, becomes a string. Numbers a double would spoil keep their digits: 1e400 stays
  // 1e400, while 1e3 fits and is written as 1000.0.
  const Case cases[] = {
      {"12345678901234567890123", false, "12345678901234567890123"},
      {" -12345678901234567890123\n", false, "-12345678901234567890123"},
      {"1.5", false, "1.5"},
      {"42", false, "42"},
      {"-42", false, "-42"},
      {"18446744073709551615", false, "18446744073709551615"},
      {"1e3", false, "1000.0"},
      {"-0", false, "-0"},
      {"1e400", false, "1e400"},
      {"[-0, 123456789012345678901234567890, {\"x\": 1e-400}, 1.50]", false,
       R"([-0,123456789012345678901234567890,{"x":1e-400},1.5])"},
      {"hello", false, R"("hello")"},
      {R"("quoted")", false, R"("quoted")"},
      {R"({"a":[1,true,null]})", false, R"({"a":[1,true,null]})"},
      {"", false, R"("")"},
      {"[1,", false, R"("[1,")"},
      {"42", true, R"("42")"},
      {R"("quoted")", true, R"("\"quoted\"")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact_json(coerce_tool_argument(c.text, c.string_param)), c.expected_json) << c.text;
  }
}

TEST(JsonPointerTest, Lookup) {
  // The keys cover the escapes: "a/b" needs ~1, "m~n" needs ~0, and "~1" is a key that looks like
  // an escape itself. The empty key is reached by "/", not by the empty pointer.
  JsonValue doc = json(R"({"$defs":{"Name":1},"a/b":2,"m~n":3,"arr":[10,20],"":4,"~1":5})");
  struct Case {
    const char* pointer;
    const char* expected;  // compact text, or null when nothing is designated
  };
  // "/~01" must reach the key "~1": decoding ~0 before ~1 would turn it into "/" instead. Array
  // indexes are plain digits without sign or leading zero, so "/arr/01" finds nothing although
  // "/arr/1" does.
  const Case cases[] = {
      {"", nullptr},
      {"/$defs/Name", "1"},
      {"/$defs", R"({"Name":1})"},
      {"/a~1b", "2"},
      {"/m~0n", "3"},
      {"/~01", "5"},
      {"/arr/0", "10"},
      {"/arr/1", "20"},
      {"/arr/2", nullptr},
      {"/arr/01", nullptr},
      {"/arr/-1", nullptr},
      {"/arr/+1", nullptr},
      {"/arr/x", nullptr},
      {"/", "4"},
      {"$defs", nullptr},
      {"/missing", nullptr},
      {"/$defs/Name/x", nullptr},
  };
  for (const Case& c : cases) {
    const JsonValue* found = json_pointer_lookup(doc, c.pointer);
    // The empty pointer designates the document itself, so its address is compared. This test must
    // come first, because that row holds a null expected value and would otherwise be checked as a
    // failed lookup.
    if (std::string_view(c.pointer).empty()) {
      EXPECT_EQ(found, &doc);
    } else if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      // ASSERT ends the test here, because the next line dereferences the result.
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(to_compact_json(*found), c.expected) << c.pointer;
    }
  }
}

}  // namespace
}  // namespace wkz
