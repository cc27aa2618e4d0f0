/*
 * Checks how tool declarations are read into a lookup from tool and parameter name to the kinds of
 * value the schema admits. Each test passes pairs of tool name and parameters text to
 * read_declared_param_kinds, which gives either the whole lookup or one ToolSchemaError. On
 * success, of() answers for every name asked here, and names that were not declared admit
 * everything. The other tests cover listed integers beyond 64 bits and the exact error texts.
 */
#include "core/tool_param_kinds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"

namespace wkz {
namespace {

TEST(ToolParamKindsTest, KindsPerToolAndParameter) {
  // "zip" combines its "anyOf" branches into string or null, and its "default" plays no part.
  // "unit" reaches Unit through a reference, where "enum" gives a narrower answer than the "type"
  // beside it.
  const char* weather = R"({"type":"object","properties":{
      "city":{"type":"string"},
      "zip":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null},
      "unit":{"$ref":"#/$defs/Unit"},
      "days":{"type":"integer"},
      "any":{}},
      "$defs":{"Unit":{"enum":["c","f"],"type":"string"}}})";
  const std::vector<ToolParametersText> tools = {
      {"weather", weather},
      {"no_props", R"({"type":"object"})"},
      {"flag_only", "true"},
      {"replaced", R"({"properties":{"old":{"type":"string"}}})"},
      {"replaced", R"({"properties":{"new":{"type":"string"}}})"},
  };
  // The second argument lets "flag_only" through with parameters of plain true; with false, such a
  // declaration is an error.
  auto kinds = read_declared_param_kinds(tools, true);
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->of("weather", "city"), SchemaKinds(SchemaKinds::kString));
  // The kinds are flags joined with |, and the comparison is exact, so an extra admitted kind
  // would fail the test as surely as a missing one.
  EXPECT_EQ(kinds->of("weather", "zip"), SchemaKinds(SchemaKinds::kString | SchemaKinds::kNull));
  // An enumeration lists its values.
  const std::vector<JsonValue> units = {JsonValue(std::string("c")), JsonValue(std::string("f"))};
  // A listing differs from plain kString: it admits the two strings c and f and not strings in
  // general.
  EXPECT_EQ(kinds->of("weather", "unit"), SchemaKinds::listing(units));
  EXPECT_EQ(kinds->of("weather", "days"), SchemaKinds(SchemaKinds::kInteger));
  // Undeclared parameters, tools and untyped parameters admit every kind.
  EXPECT_TRUE(kinds->of("weather", "any").is_all());
  EXPECT_TRUE(kinds->of("weather", "other").is_all());
  EXPECT_TRUE(kinds->of("no_props", "city").is_all());
  EXPECT_TRUE(kinds->of("flag_only", "city").is_all());
  EXPECT_TRUE(kinds->of("unknown", "city").is_all());
  // A later declaration of a name replaces the earlier one.
  EXPECT_TRUE(kinds->of("replaced", "old").is_all());
  EXPECT_EQ(kinds->of("replaced", "new"), SchemaKinds(SchemaKinds::kString));
}

TEST(ToolParamKindsTest, ListedIntegersOfAnySize) {
  // Pydantic's Literal["a", 2**64]: every listed integer is admitted as the
  // argument's text reads it, and no other integer is.
  const std::string long_integer = "1" + std::string(400, '0');
  // The integers lie just outside the 64-bit ranges: the first is 2^64, one above the unsigned
  // maximum, and the second is one below the signed minimum. The third has 401 digits, which is
  // past the range of a double as well.
  const std::string parameters = R"({"properties":{"p":{"enum":["a",18446744073709551616,-9223372036854775809,)" +
                                 long_integer + "]}}}";
  const std::vector<ToolParametersText> tools = {{"t", parameters}};
  auto kinds = read_declared_param_kinds(tools, false);
  ASSERT_TRUE(kinds.has_value());
  const SchemaKinds& listed = kinds->of("t", "p");
  for (const std::string& text : {std::string("18446744073709551616"), std::string("-9223372036854775809"),
                                  long_integer, std::string(R"("a")")}) {
    // The argument must be read with kKeepLossyNumberText, so that its digits survive for the
    // comparison. As doubles, 18446744073709551616 and 18446744073709551617 are the same number.
    EXPECT_TRUE(listed.admits(*parse_json(text, kKeepLossyNumberText))) << text;
  }
  // The first two are the neighbours of 2^64 on either side. The other two equal listed integers
  // in value, as a double or exactly, but are written with an exponent and so do not count as
  // those integers.
  for (const char* text : {"18446744073709551617", "18446744073709551615", "1.8446744073709552e+19", "1e400"}) {
    EXPECT_FALSE(listed.admits(*parse_json(text, kKeepLossyNumberText))) << text;
  }
}

TEST(ToolParamKindsTest, BadDeclarations) {
  struct Case {
    std::string parameters;
    // Passed straight to the reader. It matters only for parameters of plain true or false: the
    // text "true" is accepted with it set and refused without it, while "[]" is refused even when
    // it is set.
    bool boolean_parameters_declare_none;
    // Ignored in rows without a text, since those are accepted and have no error to compare.
    ToolSchemaError::Kind kind;
    std::optional<std::string> text;  // none: accepted
  };
  // Text that is not JSON gives kJson with a position and no tool name; valid JSON of the wrong
  // shape gives kOther, naming the tool and showing the value. The column counts characters read:
  // {"properties": has 14, and in the 1e400 row the number ends at character 26. Empty text stops
  // at column 0.
  const Case cases[] = {
      {"true", true, ToolSchemaError::Kind::kOther, std::nullopt},
      {"false", true, ToolSchemaError::Kind::kOther, std::nullopt},
      {"true", false, ToolSchemaError::Kind::kOther, "tool `t` parameters must be a JSON object, got true"},
      {"[]", true, ToolSchemaError::Kind::kOther, "tool `t` parameters must be a JSON object, got []"},
      {"1e16", true, ToolSchemaError::Kind::kOther, "tool `t` parameters must be a JSON object, got 1e+16"},
      {R"({"properties":[{"a":1}]})", true, ToolSchemaError::Kind::kOther,
       R"(tool `t` properties must be a JSON object, got [{"a":1}])"},
      {R"({"properties":7})", false, ToolSchemaError::Kind::kOther, "tool `t` properties must be a JSON object, got 7"},
      {R"({"properties":)", true, ToolSchemaError::Kind::kJson, "EOF while parsing a value at line 1 column 14"},
      // Integers too long for 64 bits: listed exactly in a schema, and told
      // as ever where the declaration is refused.
      {R"({"properties":{"p":{"enum":[1)" + std::string(400, '0') + "]}}}", true, ToolSchemaError::Kind::kOther,
       std::nullopt},
      {"18446744073709551616", true, ToolSchemaError::Kind::kOther,
       "tool `t` parameters must be a JSON object, got 1.8446744073709552e+19"},
      {R"({"properties":-9223372036854775809})", true, ToolSchemaError::Kind::kOther,
       "tool `t` properties must be a JSON object, got -9.223372036854776e+18"},
      // Past the double range, an integer is told by its digits; a number
      // with an exponent there is no JSON the declaration's writers read.
      {"1" + std::string(400, '0'), true, ToolSchemaError::Kind::kOther,
       "tool `t` parameters must be a JSON object, got 1" + std::string(400, '0')},
      {R"({"properties":{},"x":1e400})", true, ToolSchemaError::Kind::kJson, "number out of range at line 1 column 26"},
      {"", false, ToolSchemaError::Kind::kJson, "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    // The valid tool "ok" comes first, so a refused row shows that a single bad declaration fails
    // the whole reading.
    const std::vector<ToolParametersText> tools = {{"ok", R"({"properties":{}})"}, {"t", c.parameters}};
    auto kinds = read_declared_param_kinds(tools, c.boolean_parameters_declare_none);
    if (!c.text) {
      EXPECT_TRUE(kinds.has_value()) << c.parameters;
      continue;
    }
    // ASSERT ends the test if a bad declaration was accepted, because error() may be called only
    // when there is no value.
    ASSERT_FALSE(kinds.has_value()) << c.parameters;
    EXPECT_EQ(kinds.error(), (ToolSchemaError{c.kind, *c.text})) << c.parameters;
  }
}

}  // namespace
}  // namespace wkz
