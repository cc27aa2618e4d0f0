#include "core/schema_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/pointer.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

// The kinds as letters: s string, i integer, n number (not an integer), b
// boolean, z null, a array, o object; "*" for every kind.
std::string letters(SchemaKinds kinds) {
  if (kinds.is_all()) return "*";
  std::string out;
  const std::pair<SchemaKinds::Kind, char> names[] = {
      {SchemaKinds::kString, 's'}, {SchemaKinds::kInteger, 'i'}, {SchemaKinds::kNumber, 'n'},
      {SchemaKinds::kBoolean, 'b'}, {SchemaKinds::kNull, 'z'},    {SchemaKinds::kArray, 'a'},
      {SchemaKinds::kObject, 'o'}};
  for (const auto& [kind, letter] : names) {
    if (kinds.has(kind)) out += letter;
  }
  return out;
}

// `schema` read as the property "p" of a parameters object whose "$defs"
// are `defs`.
std::string kinds_of(std::string_view defs, std::string_view schema) {
  JsonValue root = json(std::string(R"({"$defs":)") + std::string(defs) + R"(,"properties":{"p":)" +
                        std::string(schema) + "}}");
  return letters(read_schema_kinds(*root.find("properties")->find("p"), root));
}

TEST(SchemaKindsTest, OneReadingPerSchema) {
  const char* defs = R"({"Str":{"type":"string"},"Int":{"type":"integer"},"Bool":{"type":"boolean"},
      "Self":{"$ref":"#/$defs/Self"},"A":{"$ref":"#/$defs/B"},"B":{"$ref":"#/$defs/A"},
      "Any":{"description":"anything"},"Model":{"type":"object","properties":{"x":{"type":"string"}}},
      "Loop":{"anyOf":[{"type":"string"},{"$ref":"#/$defs/Loop"}]}})";
  struct Case {
    const char* schema;
    const char* kinds;
  };
  const Case cases[] = {
      // Schemas that say nothing, or that cannot be read.
      {R"({})", "*"},
      {R"({"description":"x","title":"X","default":null})", "*"},
      {R"(true)", "*"},
      {R"("not a schema")", "*"},
      {R"({"type":"str"})", "*"},
      {R"({"type":5})", "*"},
      {R"({"type":["string","whatever"]})", "*"},
      // "type": a name or a list; "number" admits integers too.
      {R"({"type":"string"})", "s"},
      {R"({"type":"integer"})", "i"},
      {R"({"type":"number"})", "in"},
      {R"({"type":"boolean"})", "b"},
      {R"({"type":"null"})", "z"},
      {R"({"type":"array"})", "a"},
      {R"({"type":"object"})", "o"},
      {R"({"type":["string","null"]})", "sz"},
      {R"({"type":["string","string"]})", "s"},
      {R"({"type":["integer","number","boolean","array","object","null","string"]})", "*"},
      // Unions, what Pydantic writes for Optional[...] and Union[...].
      {R"({"anyOf":[{"type":"string"},{"type":"null"}],"default":null})", "sz"},
      {R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", "iz"},
      {R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}]})", "za"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "si"},
      {R"({"oneOf":[{"type":"boolean"},{"type":"string"}]})", "sb"},
      {R"({"anyOf":[{"type":"string"},{}]})", "*"},
      {R"({"anyOf":[]})", "*"},
      {R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":["string","null"]}]})", "s"},
      // "type" beside a union: both hold.
      {R"({"type":["string","null"],"anyOf":[{"type":"string"},{"type":"integer"}]})", "s"},
      // Intersections.
      {R"({"allOf":[{"type":"string"},{"minLength":1}]})", "s"},
      {R"({"allOf":[{"type":["string","null"]},{"type":["null","integer"]}]})", "z"},
      {R"({"allOf":[{"$ref":"#/$defs/Str"}],"description":"x"})", "s"},
      {R"({"allOf":[{"description":"x"},{}]})", "*"},
      // Enumerations and constants, by the kinds of their values.
      {R"({"enum":["auto","1","true"]})", "s"},
      {R"({"enum":[1,2]})", "i"},
      {R"({"enum":[1.5,2]})", "in"},
      {R"({"enum":[null,"a",true,[1],{"k":1}]})", "sbzao"},
      {R"({"enum":["a","b"],"type":"string"})", "s"},
      {R"({"const":"42"})", "s"},
      {R"({"const":42})", "i"},
      {R"({"const":null})", "z"},
      {R"({"enum":"a"})", "*"},
      // "nullable" adds null to what the rest admits.
      {R"({"type":"string","nullable":true})", "sz"},
      {R"({"enum":["a"],"nullable":true})", "sz"},
      {R"({"type":"string","nullable":false})", "s"},
      {R"({"nullable":true})", "*"},
      // "properties" and "items" alone mean an object and an array.
      {R"({"properties":{"x":{}}})", "o"},
      {R"({"items":{}})", "a"},
      {R"({"properties":{},"items":{}})", "ao"},
      {R"({"type":"string","properties":{}})", "s"},
      {R"({"anyOf":[{"type":"null"}],"properties":{}})", "z"},
      // References into the parameters object.
      {R"({"$ref":"#/$defs/Str"})", "s"},
      {R"({"$ref":"#/$defs/Model"})", "o"},
      {R"({"anyOf":[{"$ref":"#/$defs/Model"},{"type":"null"}],"default":null})", "zo"},
      {R"({"anyOf":[{"$ref":"#/$defs/Int"},{"$ref":"#/$defs/Str"}]})", "si"},
      {R"({"anyOf":[{"$ref":"#/$defs/Str"},{"$ref":"#/$defs/Str"}]})", "s"},
      {R"({"$ref":"#/$defs/Any"})", "*"},
      {R"({"$ref":"#/$defs/Missing"})", "*"},
      {R"({"$ref":"other.json#/x"})", "*"},
      {R"({"$ref":""})", "*"},
      {R"({"$ref":7,"type":"string"})", "s"},
      // A "type" beside a "$ref" admits what both admit.
      {R"({"$ref":"#/$defs/Str","type":["string","null"]})", "s"},
      {R"({"$ref":"#/$defs/Any","type":"string"})", "s"},
      // ... and where that is nothing, no value is right: read as untyped.
      {R"({"$ref":"#/$defs/Bool","type":"string"})", "*"},
      {R"({"$ref":"#/$defs/Int","type":"string"})", "*"},
      {R"({"enum":[]})", "*"},
      {R"({"type":[]})", "*"},
      {R"({"type":"string","const":5})", "*"},
      // An empty branch of a union adds nothing to it.
      {R"({"anyOf":[{"type":"string","const":5},{"type":"integer"}]})", "i"},
      // Cycles admit everything instead of looping.
      {R"({"$ref":"#/$defs/Self"})", "*"},
      {R"({"$ref":"#/$defs/A"})", "*"},
      {R"({"$ref":"#/$defs/Loop"})", "*"},
      {R"({"$ref":"#/$defs/Loop","type":"string"})", "s"},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_of(defs, c.schema), c.kinds) << c.schema;
}

TEST(SchemaKindsTest, KindOfOneValue) {
  struct Case {
    const char* value;
    const char* kind;
  };
  const Case cases[] = {
      {"null", "z"},         {"true", "b"},    {"\"5\"", "s"},   {"5", "i"},           {"-5", "i"},
      {"5.0", "n"},          {"1e3", "n"},     {"[]", "a"},      {"{}", "o"},          {"-0", "i"},
      {"123456789012345678901234567890", "i"}, {"1e400", "n"},   {"1E+400", "n"},      {"0.5", "n"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.value, kKeepLossyNumberText);
    ASSERT_TRUE(value.has_value()) << c.value;
    EXPECT_EQ(letters(SchemaKinds::of_value(*value)), c.kind) << c.value;
  }
  // "number" admits integers; "integer" does not admit other numbers.
  const SchemaKinds integer(SchemaKinds::kInteger);
  const SchemaKinds number(SchemaKinds::kInteger | SchemaKinds::kNumber);
  EXPECT_TRUE(number.admits(json("5")));
  EXPECT_TRUE(number.admits(json("5.5")));
  EXPECT_TRUE(integer.admits(json("5")));
  EXPECT_FALSE(integer.admits(json("5.0")));
  EXPECT_FALSE(integer.admits(json("\"5\"")));
}

TEST(SchemaKindsTest, ListedValuesAreAdmittedOneByOne) {
  const char* defs = R"({"Mode":{"enum":["auto","1"]},"Str":{"type":"string"}})";
  struct Case {
    const char* schema;
    std::vector<const char*> admitted;  // values as JSON texts
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {R"({"enum":[1,2,"3"]})", {"1", "2", R"("3")"}, {"3", R"("1")", "1.0", "null"}},
      {R"({"const":"42"})", {R"("42")"}, {"42", R"("43")"}},
      {R"({"anyOf":[{"enum":[1,"a"]},{"type":"null"}]})", {"1", R"("a")", "null"}, {"2", R"("b")"}},
      {R"({"anyOf":[{"type":"string"},{"enum":[1]}]})", {R"("anything")", "1"}, {"2"}},
      {R"({"enum":["a",1],"type":"string"})", {R"("a")"}, {"1", R"("b")"}},
      {R"({"allOf":[{"enum":[1,"a",true]},{"enum":["a",true,2]}]})", {R"("a")", "true"}, {"1", "2"}},
      {R"({"enum":["a"],"nullable":true})", {R"("a")", "null"}, {R"("b")"}},
      {R"({"$ref":"#/$defs/Mode","type":["string","null"]})", {R"("auto")", R"("1")"}, {"1", "null", R"("x")"}},
      {R"({"anyOf":[{"$ref":"#/$defs/Mode"},{"$ref":"#/$defs/Str"}]})", {R"("x")", R"("1")"}, {"1"}},
      {R"({"enum":[{"a":1,"b":[1,2]}]})", {R"({"a":1,"b":[1,2]})"}, {R"({"a":1})", "[1,2]"}},
  };
  for (const Case& c : cases) {
    JsonValue root = json(std::string(R"({"$defs":)") + defs + R"(,"properties":{"p":)" + c.schema + "}}");
    const SchemaKinds kinds = read_schema_kinds(*root.find("properties")->find("p"), root);
    for (const char* value : c.admitted) EXPECT_TRUE(kinds.admits(json(value))) << c.schema << " " << value;
    for (const char* value : c.refused) EXPECT_FALSE(kinds.admits(json(value))) << c.schema << " " << value;
  }
}

TEST(SchemaKindsTest, LongListingsAdmitTheirKindsWhole) {
  // Up to kMaxListedValues values a listing admits those values only; past
  // it, every value of their kinds, whether the values come in one "enum" or
  // in a union of many.
  auto listing = [](size_t count, bool one_enum) {
    std::string values;
    for (size_t i = 0; i < count; ++i) {
      const std::string value = i % 2 ? std::to_string(i) : "\"s" + std::to_string(i) + "\"";
      values += (i ? "," : "") + (one_enum ? value : "{\"const\":" + value + "}");
    }
    return one_enum ? "{\"enum\":[" + values + "]}" : "{\"anyOf\":[" + values + "]}";
  };
  for (bool one_enum : {true, false}) {
    const size_t most = SchemaKinds::kMaxListedValues;
    JsonValue root = json(R"({"properties":{}})");
    const SchemaKinds held = read_schema_kinds(json(listing(most, one_enum)), root);
    EXPECT_TRUE(held.admits(json("1")));
    EXPECT_TRUE(held.admits(json("\"s0\"")));
    EXPECT_FALSE(held.admits(json("2")));
    EXPECT_FALSE(held.admits(json("\"x\"")));
    const SchemaKinds whole = read_schema_kinds(json(listing(most + 1, one_enum)), root);
    EXPECT_EQ(whole, SchemaKinds(SchemaKinds::kString | SchemaKinds::kInteger));
  }
}

TEST(SchemaKindsTest, ItemsTellWhatElementsAre) {
  const char* defs = R"({"Strs":{"type":"array","items":{"type":"string"}},"Int":{"type":"integer"}})";
  struct Case {
    const char* schema;
    std::vector<const char*> admitted;  // values as JSON texts
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      // Pydantic's list[str], Union[str, list[str]] and Optional[list[str]].
      {R"({"type":"array","items":{"type":"string"}})", {"[]", R"(["a"])", R"(["a","b"])"},
       {"[1]", "[null]", R"(["a",1])", R"([["a"]])"}},
      {R"({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]})", {R"("[1]")", R"(["a"])"},
       {"[1]", "[null]"}},
      {R"({"anyOf":[{"$ref":"#/$defs/Strs"},{"type":"null"}]})", {"null", R"(["a"])"}, {"[1]"}},
      // Elements are read as any schema: listed values, references, nesting.
      {R"({"items":{"enum":[1,"a"]}})", {R"([1,"a",1])"}, {"[2]", R"(["b"])"}},
      {R"({"type":"array","items":{"$ref":"#/$defs/Int"}})", {"[1,2]"}, {"[1.5]"}},
      {R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})", {"[[1],[]]"}, {"[1]", "[[1.5]]"}},
      // A union holds either side's elements; an intersection those of both.
      {R"({"anyOf":[{"items":{"type":"string"}},{"items":{"type":"integer"}}]})", {R"(["a"])", "[1]"}, {"[null]"}},
      {R"({"allOf":[{"items":{"type":["string","integer"]}},{"items":{"type":["integer","null"]}}]})", {"[1]"},
       {R"(["a"])", "[null]"}},
      {R"({"$ref":"#/$defs/Strs","items":{"enum":["a",1]}})", {R"(["a"])"}, {R"(["b"])", "[1]"}},
      // A listed array beside arrays of other elements stays admitted.
      {R"({"anyOf":[{"const":[1]},{"type":"array","items":{"type":"string"}}]})", {"[1]", R"(["a"])"}, {}},
      // "prefixItems" tells the first elements; "items" the rest.
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"}})", {R"([1,"a"])"},
       {"[null]", R"(["a"])", "[1,2]"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"}]})", {R"([1,null])"}, {}},
      // Elements a schema does not tell, or tells nothing of, are anything.
      {R"({"type":"array","items":true})", {"[1]"}, {}},
      {R"({"type":"array","items":[{"type":"string"}]})", {"[1]"}, {}},
      {R"({"type":"array","items":{"type":"string","const":5}})", {"[1]"}, {}},
      {R"({"type":"array","items":{"$ref":"#/$defs/Missing"}})", {"[1]"}, {}},
      // Items have no say over other kinds.
      {R"({"type":["string","object"],"items":{"type":"integer"}})", {R"("a")", "{}"}, {"[1]"}},
  };
  for (const Case& c : cases) {
    JsonValue root = json(std::string(R"({"$defs":)") + defs + R"(,"properties":{"p":)" + c.schema + "}}");
    const SchemaKinds kinds = read_schema_kinds(*root.find("properties")->find("p"), root);
    for (const char* value : c.admitted) EXPECT_TRUE(kinds.admits(json(value))) << c.schema << " " << value;
    for (const char* value : c.refused) EXPECT_FALSE(kinds.admits(json(value))) << c.schema << " " << value;
  }
  EXPECT_EQ(kinds_of(defs, R"({"type":"string","items":{"type":"integer"}})"), "s");
  EXPECT_EQ(kinds_of(defs, R"({"type":"array","items":{}})"), "a");
}

TEST(SchemaKindsTest, ShapesTellWhichArraysAndObjects) {
  const char* defs = R"({"Named":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
      "Counted":{"type":"object","properties":{"b":{"type":"integer"}},"required":["b"]},
      "Pair":{"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"}],"minItems":2,"maxItems":2}})";
  struct Case {
    const char* schema;
    std::vector<const char*> admitted;  // values as JSON texts
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      // Pydantic's tuple[int, int]: elements by position, and their count.
      {R"({"$ref":"#/$defs/Pair"})", {"[1,2]"}, {R"(["a"])", "[true]", "[]", "[1]", R"(["1"])", "[1,2,3]", "[1,2.5]"}},
      {R"({"anyOf":[{"type":"string"},{"$ref":"#/$defs/Pair"}]})", {R"("[1]")", "[1,2]"}, {"[1]", "[1,2,3]"}},
      // "items" tells the elements past "prefixItems"; false: there are none.
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":{"type":"integer"}})",
       {"[]", R"(["a"])", R"(["a",1,2])"}, {"[1,2]", R"(["a","b"])"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":false})", {"[]", "[1]"}, {"[1,2]", R"(["a"])"}},
      {R"({"type":"array","minItems":1,"maxItems":2})", {"[null]", "[1,2]"}, {"[]", "[1,2,3]"}},
      {R"({"type":"array","minItems":1.5,"maxItems":"2"})", {"[]", "[1,2,3]"}, {}},
      // Alternatives stay apart; an intersection holds what both admit.
      {R"({"anyOf":[{"type":"array","prefixItems":[{"type":"integer"}],"items":false},
          {"type":"array","prefixItems":[{"type":"string"},{"type":"string"}],"minItems":2}]})",
       {"[1]", R"(["a","b"])"}, {R"(["a"])", "[1,1]", R"([1,"a"])"}},
      {R"({"allOf":[{"type":"array","prefixItems":[{"type":["integer","string"]}]},
          {"type":"array","items":{"type":"integer"},"maxItems":1}]})", {"[1]", "[]"}, {R"(["a"])", "[1,2]"}},
      {R"({"allOf":[{"enum":[[1],["a"],[1,2]]},{"$ref":"#/$defs/Pair"}]})", {"[1,2]"}, {"[1]", R"(["a"])"}},
      // A model: its members' values, the members it requires.
      {R"({"anyOf":[{"type":"string"},{"$ref":"#/$defs/Named"}]})", {R"({"a":"x"})", R"({"a":"x","b":2})"},
       {"{}", R"({"a":1})", R"({"b":2})"}},
      {R"({"anyOf":[{"$ref":"#/$defs/Named"},{"$ref":"#/$defs/Counted"}]})", {R"({"a":"x"})", R"({"b":1})"},
       {"{}", R"({"a":1})", R"({"b":"x"})"}},
      // dict[str, str], and a model that forbids other members.
      {R"({"type":"object","additionalProperties":{"type":"string"}})", {"{}", R"({"a":"b"})"}, {R"({"a":1})"}},
      {R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})", {"{}", R"({"a":1})"},
       {R"({"b":1})", R"({"a":"x"})"}},
      {R"({"type":"object","patternProperties":{"^b":{}},"additionalProperties":false})", {R"({"b":1})", R"({"c":1})"},
       {}},
      {R"({"allOf":[{"type":"object","properties":{"a":{}},"additionalProperties":false},
          {"type":"object","properties":{"b":{}},"required":["a"]}]})", {R"({"a":1})"}, {"{}", R"({"a":1,"b":1})"}},
      // Each side's "additionalProperties" holds for the members it does not name.
      {R"({"allOf":[{"$ref":"#/$defs/Named"},{"type":"object","additionalProperties":{"type":"integer"}}]})", {},
       {R"({"a":"x","b":1})", R"({"a":1})"}},
      {R"({"allOf":[{"$ref":"#/$defs/Named"},
          {"type":"object","properties":{"a":{}},"additionalProperties":{"type":"integer"}}]})",
       {R"({"a":"x","b":1})"}, {R"({"a":"x","b":"y"})", R"({"b":1})"}},
      // A listed value beside a shape stays admitted.
      {R"({"anyOf":[{"const":{"x":1}},{"$ref":"#/$defs/Named"}]})", {R"({"x":1})", R"({"a":"x"})"}, {}},
      // Nested: list[tuple[int, int]], dict[str, list[int]].
      {R"({"type":"array","items":{"$ref":"#/$defs/Pair"}})", {"[[1,2]]", "[]"}, {"[[1]]", "[1,2]"}},
      {R"({"type":"object","additionalProperties":{"type":"array","items":{"type":"integer"}}})", {R"({"a":[1]})"},
       {R"({"a":["x"]})", R"({"a":1})"}},
      // Shapes have no say over other kinds.
      {R"({"type":["string","array"],"required":["a"],"maxItems":0})", {R"("a")", "[]"}, {"[1]"}},
  };
  for (const Case& c : cases) {
    JsonValue root = json(std::string(R"({"$defs":)") + defs + R"(,"properties":{"p":)" + c.schema + "}}");
    const SchemaKinds kinds = read_schema_kinds(*root.find("properties")->find("p"), root);
    for (const char* value : c.admitted) EXPECT_TRUE(kinds.admits(json(value))) << c.schema << " " << value;
    for (const char* value : c.refused) EXPECT_FALSE(kinds.admits(json(value))) << c.schema << " " << value;
  }
}

TEST(SchemaKindsTest, ShapesNestBoundedlyDeep) {
  // Arrays or objects in one another around integers, one level deeper than
  // elements and members are read: the deepest are anything, those above
  // integers.
  auto nested = [](int levels, const std::string& inner, bool objects, bool schema) {
    std::string text = inner;
    for (int i = 0; i < levels; ++i) {
      if (schema) {
        text = objects ? R"({"type":"object","additionalProperties":)" + text + "}"
                       : R"({"type":"array","items":)" + text + "}";
      } else {
        text = objects ? R"({"k":)" + text + "}" : "[" + text + "]";
      }
    }
    return text;
  };
  const int deepest = SchemaKinds::kMaxNestingDepth;
  JsonValue root = json(R"({"properties":{}})");
  for (bool objects : {false, true}) {
    const SchemaKinds kinds =
        read_schema_kinds(json(nested(deepest + 1, R"({"type":"integer"})", objects, true)), root);
    EXPECT_TRUE(kinds.admits(json(nested(deepest + 1, "1", objects, false))));
    EXPECT_TRUE(kinds.admits(json(nested(deepest + 1, R"("x")", objects, false))));
    EXPECT_FALSE(kinds.admits(json(nested(deepest, R"("x")", objects, false))));
  }
}

TEST(SchemaKindsTest, ManyShapesAdmitTheirKindWhole) {
  // One-element tuples, each a shape naming one element: a union of them up
  // to kMaxShapeSize in all admits those; past it, any array. An
  // intersection whose shapes would be too many keeps one side's.
  auto tuples = [](size_t count) {
    std::string branches;
    for (size_t i = 0; i < count; ++i) {
      branches += std::string(i ? "," : "") + R"({"type":"array","prefixItems":[{"const":)" + std::to_string(i) +
                  R"(}],"items":false})";
    }
    return "{\"anyOf\":[" + branches + "]}";
  };
  const size_t most = SchemaKinds::kMaxShapeSize / 2;
  JsonValue root = json(R"({"properties":{}})");
  const SchemaKinds held = read_schema_kinds(json(tuples(most)), root);
  EXPECT_TRUE(held.admits(json("[3]")));
  EXPECT_FALSE(held.admits(json("[-1]")));
  EXPECT_FALSE(held.admits(json(R"(["x"])")));
  const SchemaKinds whole = read_schema_kinds(json(tuples(most + 1)), root);
  EXPECT_EQ(whole, SchemaKinds(SchemaKinds::kArray));
  const SchemaKinds both = read_schema_kinds(json("{\"allOf\":[" + tuples(100) + "," + tuples(most) + "]}"), root);
  EXPECT_TRUE(both.admits(json("[99]")));
  EXPECT_FALSE(both.admits(json("[100]")));
}

TEST(SchemaKindsTest, ReferencesAreReadOnceEach) {
  // A chain of 70 distinct references ending in a string schema is read to its
  // end; one nested deeper than the reading goes admits every kind.
  auto chain = [](int length) {
    std::string defs;
    for (int i = 0; i < length; ++i) {
      defs += "\"D" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/D" + std::to_string(i + 1) + "\"},";
    }
    return "{" + defs + "\"D" + std::to_string(length) + R"(":{"type":"string"}})";
  };
  EXPECT_EQ(kinds_of(chain(70), R"({"$ref":"#/$defs/D0"})"), "s");
  EXPECT_EQ(kinds_of(chain(600), R"({"$ref":"#/$defs/D0"})"), "*");
  EXPECT_EQ(kinds_of(chain(600), R"({"$ref":"#/$defs/D300"})"), "s");

  // Pydantic's Optional[Union[str, M0, ..., M69]]: a union of many distinct
  // references is read whole.
  std::string models, branches = R"({"type":"string"})";
  for (int i = 0; i < 70; ++i) {
    models += std::string(i ? "," : "") + "\"M" + std::to_string(i) + R"(":{"type":"object","properties":{}})";
    branches += ",{\"$ref\":\"#/$defs/M" + std::to_string(i) + "\"}";
  }
  EXPECT_EQ(kinds_of("{" + models + "}", "{\"anyOf\":[" + branches + R"(,{"type":"null"}]})"), "szo");

  // A wide union over the same references reads each of them once.
  std::string same;
  for (int i = 0; i < 2000; ++i) same += std::string(i ? "," : "") + R"({"$ref":"#/$defs/D10"})";
  EXPECT_EQ(kinds_of(chain(70), "{\"anyOf\":[" + same + "]}"), "s");

  // One reader reads many parameters, each reference once for all of them,
  // and gives each what it reads alone.
  JsonValue root = json(R"({"$defs":{"Str":{"type":"string"},"Loop":{"anyOf":[{"type":"integer"},
      {"$ref":"#/$defs/Loop"}]},"Strs":{"items":{"$ref":"#/$defs/Str"}}}})");
  SchemaKindsReader reader(root);
  for (const char* schema : {R"({"$ref":"#/$defs/Loop"})", R"({"$ref":"#/$defs/Str"})",
                             R"({"anyOf":[{"$ref":"#/$defs/Strs"},{"$ref":"#/$defs/Str"}]})",
                             R"({"$ref":"#/$defs/Loop","type":"integer"})", R"({"$ref":"#/$defs/Loop"})"}) {
    EXPECT_EQ(reader.read(json(schema)), read_schema_kinds(json(schema), root)) << schema;
  }

  // Combinators nested beyond the bound admit every kind.
  std::string deep = R"({"type":"string"})";
  for (int i = 0; i < 600; ++i) deep = "{\"allOf\":[" + deep + "]}";
  JsonReadOptions deep_reading;
  deep_reading.max_depth = 4000;
  auto schema = parse_json(deep, deep_reading);
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE(read_schema_kinds(*schema, root).is_all());
}

TEST(JsonPointerTest, Lookup) {
  JsonValue doc = json(R"({"$defs":{"Name":1},"a/b":2,"m~n":3,"arr":[10,20],"":4,"~1":5})");
  struct Case {
    const char* pointer;
    const char* expected;  // compact text, or null when nothing is designated
  };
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
    if (std::string_view(c.pointer).empty()) {
      EXPECT_EQ(found, &doc);
    } else if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_EQ(to_compact_json(*found), c.expected) << c.pointer;
    }
  }
}

}  // namespace
}  // namespace wkz
