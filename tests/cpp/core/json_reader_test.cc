/*
 * Fixes how parse_json turns text into a value or an error: messages with line and column, the
 * kind chosen for a number, escapes and UTF-8, repeated keys, the depth limit, and the step from a
 * failed parse to a status. Tables of inputs drive the larger tests. Some results go back through
 * to_compact_json, so that one string comparison covers structure, member order and number text
 * together. The number options are checked against a plain parse of the same text, which shows
 * that they leave other numbers alone.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json/writer.h"

namespace wkz {
namespace {

struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(JsonReaderTest, ErrorTextsAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[\n1\n,]", "trailing comma at line 3 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"[\"\xc3\\n\"]", "invalid unicode code point at line 1 column 6"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"{\"a\":\n  [1,\n   x]}", "expected value at line 3 column 4"},
  };
  for (const ErrorCase& c : cases) {
    auto result = parse_json(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().to_string(), c.expected) << c.input;
  }
}

// is_eof tells text that stops too early, and that more input could complete, from text that is
// already wrong. "tru" is a literal cut short and counts as the first; "01" is wrong at its second
// digit, whatever follows.
TEST(JsonReaderTest, EofErrorsAreExactlyTheInputsThatEndInsideAValue) {
  for (std::string_view text : {"", "[", R"({"a")", R"("x)", "[1,", "tru", "1e"}) {
    auto result = parse_json(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_eof()) << text;
    EXPECT_NE(result.error().to_string().find("EOF while parsing"), std::string::npos);
  }
  for (std::string_view text : {"[1]x", "{1}", "01", "\"\\x\""}) {
    auto result = parse_json(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().is_eof()) << text;
  }
}

TEST(JsonReaderTest, NumberForms) {
  struct Case {
    std::string text;
    JsonKind kind;
  };
  // A number without fraction or exponent is kUInt if it fits 64 unsigned bits, or kInt if it is
  // negative and fits 64 signed bits. One step past either end it becomes kFloat. "-0" is kFloat
  // too, because an integer cannot hold the sign of zero.
  const Case cases[] = {
      {"0", JsonKind::kUInt},
      {"18446744073709551615", JsonKind::kUInt},
      {"18446744073709551616", JsonKind::kFloat},
      {"-1", JsonKind::kInt},
      {"-9223372036854775808", JsonKind::kInt},
      {"-9223372036854775809", JsonKind::kFloat},
      {"-0", JsonKind::kFloat},
      {"1.0", JsonKind::kFloat},
      {"1e2", JsonKind::kFloat},
      {"1E+2", JsonKind::kFloat},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("18446744073709551615")->uint_value(), UINT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808")->int_value(), INT64_MIN);
  EXPECT_EQ(parse_json("18446744073709551616")->float_value(), 18446744073709551616.0);
  // -0.0 compares equal to 0.0, so the sign has to be checked on its own.
  EXPECT_TRUE(std::signbit(parse_json("-0")->float_value()));
  EXPECT_EQ(parse_json("1E+2")->float_value(), 100.0);
  // Correctly rounded, including the halfway cases a naive reader misses.
  EXPECT_EQ(parse_json("0.1")->float_value(), 0.1);
  // This value lies just below the smallest normal double, where a reader that rounds in two steps
  // can land on the wrong neighbour.
  EXPECT_EQ(parse_json("2.2250738585072011e-308")->float_value(), 2.2250738585072011e-308);
  // 2^53 + 1 is exact as an integer. Written with ".0" it goes through a double, where it lies
  // halfway between ...992 and ...994, and the tie goes to the even significand, ...992.
  EXPECT_EQ(parse_json("9007199254740993")->uint_value(), 9007199254740993u);
  EXPECT_EQ(parse_json("9007199254740993.0")->float_value(), 9007199254740992.0);
  // Underflow reads as a signed zero, not as an error.
  EXPECT_EQ(parse_json("1e-400")->float_value(), 0.0);
  EXPECT_TRUE(std::signbit(parse_json("-1e-400")->float_value()));
  // Zero digits make zero whatever the exponent, so a large one is not out of range here.
  EXPECT_EQ(parse_json("0.000e99999")->float_value(), 0.0);
  EXPECT_EQ(parse_json("5e-324")->float_value(), 5e-324);
}

// With kKeepLossyNumberText exactly the numbers the native forms would change
// are held as their text, with kKeepLongIntegerText the integers among them,
// with kToolSchemaReading the integers beyond the double range (which fail
// without it); every other number reads as without the option.
TEST(JsonReaderTest, LossyNumbersCanKeepTheirText) {
  // The flags narrow from one to the next: a row kept as a huge integer is also kept as a long
  // one, and a row kept as a long one is also kept by kKeepLossyNumberText.
  struct Case {
    std::string text;
    bool kept;
    bool kept_as_long_integer;
    // Set where the double would overflow: 10^309 does, while 10^308 is below the largest double,
    // about 1.8 * 10^308, and merely loses digits.
    bool kept_as_huge_integer = false;
  };
  constexpr JsonReadOptions kKeepLongIntegers{.numbers = JsonNumbers::kKeepLongIntegerText};
  // Writes 1 followed by the given number of zeros: (3, true) gives "-1000". The sign goes in
  // last, since digits[0] must still be the leading digit when it is set to 1.
  auto power_of_ten = [](size_t zeros, bool negative) {
    std::string digits(zeros + 1, '0');
    digits[0] = '1';
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", true, true},
      {"18446744073709551616", true, true},
      {"-9223372036854775809", true, true},
      {"-123456789012345678901234567890", true, true},
      {power_of_ten(309, false), true, true, true},
      {power_of_ten(309, true), true, true, true},
      {power_of_ten(308, false), true, true},
      {"-0", true, false},
      {"1e400", true, false},
      {"-1E+400", true, false},
      {"1e-400", true, false},
      {"-1.5e-400", true, false},
      {"18446744073709551615", false, false},
      {"-9223372036854775808", false, false},
      {"0", false, false},
      {"-0.0", false, false},
      {"0e-999", false, false},
      {"1.0", false, false},
      {"0.1", false, false},
      {"1E5", false, false},
      {"-1.5e-7", false, false},
      {"5e-324", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto kept = parse_json(c.text, kKeepLossyNumberText);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    if (c.kept) {
      ASSERT_EQ(kept->kind(), JsonKind::kNumberText);
      EXPECT_EQ(kept->number_text(), c.text);
      EXPECT_TRUE(kept->is_number());
      EXPECT_EQ(json_kind_name(kept->kind()), "number");
      EXPECT_EQ(to_compact_json(*kept), c.text);
    } else {
      // Dereferencing the plain parse is fine here, because a row that is not kept holds a number
      // that reads without options.
      EXPECT_EQ(*kept, *parse_json(c.text));
    }
    auto long_integer = parse_json(c.text, kKeepLongIntegers);
    if (c.kept_as_long_integer) {
      ASSERT_TRUE(long_integer.has_value());
      EXPECT_EQ(*long_integer, *kept);
    } else {
      // Whole results are compared, not values, because a row such as "1e400" fails both ways and
      // then the two errors must be equal.
      EXPECT_EQ(long_integer, parse_json(c.text));
    }
    auto huge_integer = parse_json(c.text, kToolSchemaReading);
    if (c.kept_as_huge_integer) {
      EXPECT_EQ(parse_json(c.text).error().message(), "number out of range");
      ASSERT_TRUE(huge_integer.has_value());
      EXPECT_EQ(*huge_integer, *kept);
    } else {
      EXPECT_EQ(huge_integer, parse_json(c.text));
    }
  }
  // Nested numbers keep their text; white space around them is not part of it.
  auto nested = parse_json(R"( {"a": [ -0 , 1e400, {"b": 123456789012345678901234567890}], "c": 1.50 } )",
                           kKeepLossyNumberText);
  ASSERT_TRUE(nested.has_value());
  // 1.50 comes back as 1.5: a trailing zero does not change the value, so the number is read as a
  // double and its spelling is dropped.
  EXPECT_EQ(to_compact_json(*nested), R"({"a":[-0,1e400,{"b":123456789012345678901234567890}],"c":1.5})");
  // The grammar is unchanged: what is not a number stays an error.
  for (const char* bad : {"-", "01", "-01", "1.", "1e", "-a", "-0x", "123456789012345678901234567890."}) {
    EXPECT_EQ(parse_json(bad, kKeepLossyNumberText).error(), parse_json(bad).error()) << bad;
  }
  // The double a kept number stands for, where one holds it.
  EXPECT_EQ(parse_json("-0", kKeepLossyNumberText)->as_f64(), 0.0);
  EXPECT_EQ(parse_json("18446744073709551616", kKeepLossyNumberText)->as_f64(), 18446744073709551616.0);
  // Beyond the double range the answer is empty rather than infinity.
  EXPECT_EQ(parse_json("1e400", kKeepLossyNumberText)->as_f64(), std::nullopt);
  EXPECT_EQ(parse_json("-0", kKeepLossyNumberText)->as_i64(), std::nullopt);
}

TEST(JsonReaderTest, StringsAndEscapes) {
  auto value = parse_json(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
  ASSERT_TRUE(value.has_value());
  // The length is given because the text contains a NUL, which would end a plain C string early.
  // The 17 bytes are nine of ASCII, two for U+00E9, four for the surrogate pair joined into
  // U+1F600, the NUL and the z.
  EXPECT_EQ(value->string(), std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0z", 17));
  EXPECT_EQ(parse_json("\"\xe2\x82\xac \xf4\x8f\xbf\xbf\"")->string(), "\xe2\x82\xac \xf4\x8f\xbf\xbf");
}

TEST(JsonReaderTest, WhiteSpaceAroundAndInside) {
  auto value = parse_json(" \t\r\n{ \"a\" : [ 1 , true , null ] }\n");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact_json(*value), R"({"a":[1,true,null]})");
  // Form feed is not JSON white space.
  EXPECT_FALSE(parse_json("\f1").has_value());
}

TEST(JsonReaderTest, ObjectsKeepDocumentOrderAndRepeatedKeysFollowTheOption) {
  const char* text = R"({"b":1,"a":2,"b":3})";
  auto last_wins = parse_json(text);
  ASSERT_TRUE(last_wins.has_value());
  // By default a repeated key overwrites the value in its first place: b stays ahead of a but
  // holds 3.
  EXPECT_EQ(to_compact_json(*last_wins), R"({"b":3,"a":2})");
  EXPECT_FALSE(last_wins->object().has_repeated_keys());

  JsonReadOptions keep_all;
  keep_all.duplicate_keys = JsonDuplicateKeys::kKeepAll;
  auto all = parse_json(text, keep_all);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(to_compact_json(*all), text);
  EXPECT_TRUE(all->object().has_repeated_keys());
  // With both members kept, find gives the later one, so a lookup agrees with the default reading.
  EXPECT_EQ(all->find("b")->uint_value(), 3u);
}

// Opens and then closes the given number of arrays: 2 gives "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, DepthLimitIsAnErrorNotACrash) {
  EXPECT_TRUE(parse_json(nested_arrays(128)).has_value());
  auto too_deep = parse_json(nested_arrays(129));
  ASSERT_FALSE(too_deep.has_value());
  // The error falls on the opener that goes one too deep, here the 129th byte.
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // These objects are left unclosed on purpose: the limit must be hit at the 129th brace, before
  // the reader can reach the end of the text and report that instead.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  auto too_deep_objects = parse_json(objects);
  ASSERT_FALSE(too_deep_objects.has_value());
  EXPECT_EQ(too_deep_objects.error().code, JsonErrorCode::kRecursionLimitExceeded);

  JsonReadOptions state_options;
  // The limit is set per call, and it is inclusive here too: 1024 levels pass and 1025 fail.
  state_options.max_depth = 1024;
  EXPECT_TRUE(parse_json(nested_arrays(1024), state_options).has_value());
  EXPECT_FALSE(parse_json(nested_arrays(1025), state_options).has_value());

  // A very deep input is refused early and cheaply, whatever its length.
  auto huge = parse_json(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code, JsonErrorCode::kRecursionLimitExceeded);
}

TEST(JsonReaderTest, ErrorBecomesStatusWithFullText) {
  // On failure the status takes the caller's code and puts its name before the reader's message,
  // position included.
  auto status = json_error_status(parse_json("[1,"), CanonicalCode::kDataLoss);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "DATA_LOSS: EOF while parsing a value at line 1 column 3");
  // On success the parsed value passes through and the code given has no effect.
  auto ok = json_error_status(parse_json("[1]"), CanonicalCode::kInvalidArgument);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->array().size(), 1u);
}

}  // namespace
}  // namespace wkz
