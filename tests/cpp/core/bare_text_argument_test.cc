#include "core/bare_text_argument.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

// A format like the Qwen XML dialects: Python's words, other values as compact
// JSON, shared texts read as JSON. The writer is only asked about values
// other than strings.
void write_value(std::string& out, const JsonValue& value, const BareTextFormat& format) {
  if (value.is_null()) {
    out += format.null_word;
  } else if (value.is_bool()) {
    out += value.bool_value() ? format.true_word : format.false_word;
  } else {
    write_compact_json(out, value);
  }
}
constexpr BareTextFormat kPythonWords{"None", "True", "False", BareTextFormat::SharedText::kJson, &write_value};
constexpr BareTextFormat kJsonWords{"null", "true", "false", BareTextFormat::SharedText::kJson, &write_value};
// A format whose shared texts stay strings, as GLM's.
constexpr BareTextFormat kStringsWin{"null", "true", "false", BareTextFormat::SharedText::kString};

constexpr auto S = SchemaKinds::kString;
constexpr auto I = SchemaKinds::kInteger;
constexpr auto N = SchemaKinds::kNumber;
constexpr auto B = SchemaKinds::kBoolean;
constexpr auto Z = SchemaKinds::kNull;
constexpr auto A = SchemaKinds::kArray;

TEST(BareTextArgumentTest, ValueByKindsAndFormat) {
  struct Case {
    uint8_t kinds;  // 0x7f: every kind
    const char* text;
    const char* python_words;  // compact JSON of the value read by each format
    const char* json_words;
    const char* strings_win;
  };
  const Case cases[] = {
      // Untyped: JSON where the text is JSON, else the text.
      {0x7f, "94110", "94110", "94110", "94110"},
      {0x7f, "None", R"("None")", R"("None")", R"("None")"},
      {0x7f, "null", "null", "null", "null"},
      {0x7f, "True", R"("True")", R"("True")", R"("True")"},
      {0x7f, "[1,", R"("[1,")", R"("[1,")", R"("[1,")"},
      // Optional[str]: the null word is null; every other text a string, no
      // number being admitted.
      {S | Z, "94110", R"("94110")", R"("94110")", R"("94110")"},
      {S | Z, "2.0", R"("2.0")", R"("2.0")", R"("2.0")"},
      {S | Z, "[1]", R"("[1]")", R"("[1]")", R"("[1]")"},
      {S | Z, "true", R"("true")", R"("true")", R"("true")"},
      {S | Z, "None", "null", R"("None")", R"("None")"},
      {S | Z, "null", R"("null")", "null", "null"},
      {S | Z, " None", R"(" None")", R"(" None")", R"(" None")"},
      {S, "None", R"("None")", R"("None")", R"("None")"},
      {S, "null", R"("null")", R"("null")", R"("null")"},
      // A string or an integer: "5" is both 5's text and "5"'s; "1.5" and
      // "05" are no integer's.
      {S | I, "5", "5", "5", R"("5")"},
      {S | I, "-0", "-0", "-0", R"("-0")"},
      {S | I, "1.5", R"("1.5")", R"("1.5")", R"("1.5")"},
      {S | I, "05", R"("05")", R"("05")", R"("05")"},
      {S | I, " 5", R"(" 5")", R"(" 5")", R"(" 5")"},
      // A number: 1.50 is written 1.5, so "1.50" is the string's alone.
      {S | I | N, "1.5", "1.5", "1.5", R"("1.5")"},
      {S | I | N, "1.50", R"("1.50")", R"("1.50")", R"("1.50")"},
      {S | I | N, "1e400", "1e400", "1e400", R"("1e400")"},
      // A string or a boolean: each format's own words are shared.
      {S | B, "True", R"("True")", R"("True")", R"("True")"},
      {S | B, "true", R"("true")", "true", R"("true")"},
      // A string or an array: only the compact text is an array's.
      {S | A, "[1]", "[1]", "[1]", R"("[1]")"},
      {S | A, "[1, 2]", R"("[1, 2]")", R"("[1, 2]")", R"("[1, 2]")"},
      {S | A, R"("x")", R"("\"x\"")", R"("\"x\"")", R"("\"x\"")"},
      // No string admitted: the words, blanks around them aside, then JSON.
      {B, " True\n", "true", R"(" True\n")", R"(" True\n")"},
      {B, "true", "true", "true", "true"},
      {B | Z, "None", "null", R"("None")", R"("None")"},
      {I | Z, "None", "null", R"("None")", R"("None")"},
      {I | Z, " null ", "null", "null", "null"},
      {I | Z, "7", "7", "7", "7"},
      {I, "True", R"("True")", R"("True")", R"("True")"},
      {I, "123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890"},
      {I, "seven", R"("seven")", R"("seven")", R"("seven")"},
  };
  for (const Case& c : cases) {
    const SchemaKinds kinds(c.kinds);
    EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kPythonWords)), c.python_words) << c.text;
    EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kJsonWords)), c.json_words) << c.text;
    EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kStringsWin)), c.strings_win) << c.text;
  }
}

// A text of an argument of a declared schema, and the compact JSON of the
// value each format reads it as.
struct DeclaredCase {
  const char* schema;
  const char* text;
  const char* python_words;
  const char* json_words;
  const char* strings_win;
};

void expect_declared_reading(const DeclaredCase& c) {
  // The schema read as a declaration is: integers beyond 64 bits kept whole.
  auto root = parse_json(std::string(R"({"properties":{"p":)") + c.schema + "}}",
                         {.numbers = JsonNumbers::kKeepLongIntegerText});
  ASSERT_TRUE(root.has_value()) << c.schema;
  const SchemaKinds kinds = read_schema_kinds(*root->find("properties")->find("p"), *root);
  const std::string where = std::string(c.schema) + " " + c.text;
  EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kPythonWords)), c.python_words) << where;
  EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kJsonWords)), c.json_words) << where;
  EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, kinds, kStringsWin)), c.strings_win) << where;
}

TEST(BareTextArgumentTest, ListedValuesDecideBetweenAStringAndAnotherKind) {
  // Pydantic's Literal[1, 2, "3"] and Optional[Literal["auto", 5]]: a text
  // that is a listed value of one kind only reads as that value, whatever
  // other kinds are listed; a text no listed value is written as stays the
  // text, or the admitted value it reads as.
  const DeclaredCase cases[] = {
      {R"({"enum":[1,2,"3"]})", "3", R"("3")", R"("3")", R"("3")"},
      {R"({"enum":[1,2,"3"]})", "1", "1", "1", "1"},
      {R"({"enum":[1,2,"3"]})", "7", R"("7")", R"("7")", R"("7")"},
      {R"({"anyOf":[{"enum":["auto",5]},{"type":"null"}]})", "5", "5", "5", "5"},
      {R"({"anyOf":[{"enum":["auto",5]},{"type":"null"}]})", "auto", R"("auto")", R"("auto")", R"("auto")"},
      {R"({"anyOf":[{"enum":["auto",5]},{"type":"null"}]})", "None", "null", R"("None")", R"("None")"},
      {R"({"anyOf":[{"enum":["auto",5]},{"type":"null"}]})", "null", "null", "null", "null"},
      // A string enumeration: a text outside it is still a string.
      {R"({"enum":["a","b"],"type":"string"})", "1", R"("1")", R"("1")", R"("1")"},
      {R"({"enum":["a","b"],"type":"string"})", "c", R"("c")", R"("c")", R"("c")"},
      // Listed values of two kinds written alike are shared as ever.
      {R"({"enum":[true,"True"]})", "True", R"("True")", R"("True")", R"("True")"},
      {R"({"enum":[true,"True"]})", "true", "true", "true", "true"},
      {R"({"enum":[5,"5"]})", "5", "5", "5", R"("5")"},
      // Literal["a", 2**64]: a listed integer is itself, whatever its size.
      {R"({"enum":["a",18446744073709551616]})", "18446744073709551616", "18446744073709551616",
       "18446744073709551616", "18446744073709551616"},
      {R"({"enum":["a",-9223372036854775809]})", "-9223372036854775809", "-9223372036854775809",
       "-9223372036854775809", "-9223372036854775809"},
      {R"({"enum":["a",18446744073709551616]})", "18446744073709551617", R"("18446744073709551617")",
       R"("18446744073709551617")", R"("18446744073709551617")"},
      {R"({"anyOf":[{"type":"string"},{"const":18446744073709551616}]})", "18446744073709551616",
       "18446744073709551616", "18446744073709551616", R"("18446744073709551616")"},
  };
  for (const DeclaredCase& c : cases) expect_declared_reading(c);
}

TEST(BareTextArgumentTest, ArrayItemsDecideBetweenAStringAndAnArray) {
  // Union[str, list[str]]: a JSON array with an element no list[str] has is
  // the string's text alone; an array of strings is shared as ever.
  const char* strings_or_list = R"({"anyOf":[{"type":"string"},{"type":"array","items":{"type":"string"}}]})";
  const char* optional_list = R"({"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}]})";
  const DeclaredCase cases[] = {
      {strings_or_list, "[1]", R"("[1]")", R"("[1]")", R"("[1]")"},
      {strings_or_list, "[null]", R"("[null]")", R"("[null]")", R"("[null]")"},
      {strings_or_list, R"(["a",1])", R"("[\"a\",1]")", R"("[\"a\",1]")", R"("[\"a\",1]")"},
      {strings_or_list, R"(["a"])", R"(["a"])", R"(["a"])", R"("[\"a\"]")"},
      {strings_or_list, "[]", "[]", "[]", R"("[]")"},
      // Listed strings only, with arrays of them: a text that is no listed
      // string reads as an admitted array, or stays the text.
      {R"({"anyOf":[{"enum":["auto"]},{"type":"array","items":{"enum":["a"]}}]})", R"(["a"])", R"(["a"])",
       R"(["a"])", R"(["a"])"},
      {R"({"anyOf":[{"enum":["auto"]},{"type":"array","items":{"enum":["a"]}}]})", R"(["b"])", R"("[\"b\"]")",
       R"("[\"b\"]")", R"("[\"b\"]")"},
      // No string admitted: the text is what its JSON reads as, admitted or not.
      {optional_list, "[1]", "[1]", "[1]", "[1]"},
      {optional_list, "None", "null", R"("None")", R"("None")"},
  };
  for (const DeclaredCase& c : cases) expect_declared_reading(c);
}

TEST(BareTextArgumentTest, NumbersKeepTheirDigits) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"12345678901234567890123", "12345678901234567890123"},
      {" -12345678901234567890123\n", "-12345678901234567890123"},
      {"1.5", "1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e3", "1000.0"},
      {"-0", "-0"},
      {"1e400", "1e400"},
      {"[-0, 123456789012345678901234567890, {\"x\": 1e-400}, 1.50]",
       R"([-0,123456789012345678901234567890,{"x":1e-400},1.5])"},
      {"hello", R"("hello")"},
      {R"("quoted")", R"("quoted")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact_json(read_bare_text_argument(c.text, SchemaKinds::all(), kPythonWords)), c.expected)
        << c.text;
  }
}

}  // namespace
}  // namespace wkz
