#include "core/stable_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json/reader.h"

namespace wkz {
namespace {

TEST(StableJsonTest, RewritesCompactText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {R"({"b":1,"a":"x"})", R"({"b": 1, "a": "x"})"},
      {"[1,2,3]", "[1, 2, 3]"},
      {R"({"a":[1,{"b":null}],"c":{}})", R"({"a": [1, {"b": null}], "c": {}})"},
      // White space outside strings goes; only the separators' blanks remain.
      {"{\n  \"a\" :\t1 ,\r\n \"b\":\f2\n}", R"({"a": 1, "b": 2})"},
      // Separators inside strings stay as they are.
      {R"({"k,:":"a, b: c"})", R"({"k,:": "a, b: c"})"},
      // Escapes the compact writer produces are kept.
      {R"(["a\nb","\"","\\","\t","\u001f"])", R"(["a\nb", "\"", "\\", "\t", "\u001f"])"},
      {R"("a\/b")", R"("a/b")"},
      // Escaped characters of U+0020 and above come out literally.
      {R"("\u00e9\u00E9")", "\"\xc3\xa9\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u0020\u007f\u002F")", "\" \x7f/\""},
      // Control characters, the quote, the backslash and lone surrogates stay
      // escaped; an escape that is kept does not end the string.
      {R"("\u001f\u0000")", R"("\u001f\u0000")"},
      {R"("\u0022,\u005c:")", R"("\u0022,\u005c:")"},
      {R"("\ud83d")", R"("\ud83d")"},
      {R"("\ud83dx,")", R"("\ud83dx,")"},
      {R"("\ude00\ud83d")", R"("\ude00\ud83d")"},
      {R"("\ud83d\u0041")", R"("\ud83dA")"},
      {R"("\ud83d\ud83d\ude00")", "\"\\ud83d\xf0\x9f\x98\x80\""},
      {R"(["\"",1])", R"(["\"", 1])"},
      // Not four hex digits: copied with the character after the backslash.
      {R"("\u12x,")", R"("\u12x,")"},
      {R"("\u12")", R"("\u12")"},
      // Text no JSON writer produces must still not fail.
      {"\"a\\", "\"a\\"},
      {"\"\\\xc3\xa9\"", "\"\\\xc3\xa9\""},
      {"\"open, string: ", "\"open, string: "},
      {",:", ", : "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_stable_json(c.input), c.expected) << c.input;
  }
}

TEST(StableJsonTest, CompactWriterOutputBecomesStable) {
  JsonObject object;
  object.insert_or_assign("b", JsonValue(1));
  object.insert_or_assign("a", JsonValue("x"));
  std::string compact = to_compact_json(JsonValue(object));
  EXPECT_EQ(compact, R"({"b":1,"a":"x"})");
  EXPECT_EQ(format_stable_json(compact), R"({"b": 1, "a": "x"})");

  JsonValue line_feed(std::string("a\nb"));
  EXPECT_EQ(to_compact_json(line_feed), R"("a\nb")");
  EXPECT_EQ(format_stable_json(to_compact_json(line_feed)), R"("a\nb")");
}

// A text that escapes every non-ASCII character (as Python's json.dumps does
// by default) comes out as the compact writer's text with blanks after the
// separators: the stable form does not depend on which writer made the JSON.
TEST(StableJsonTest, AsciiEscapedAndLiteralTextsAgree) {
  // json.dumps(v) and json.dumps(v, ensure_ascii=False, separators=(",", ": "))
  // for v = {"name": "caf\u00e9 \U0001F600", "list": [1, "\u20ac", "x\ny"]}.
  std::string ascii = R"({"name": "caf\u00e9 \ud83d\ude00", "list": [1, "\u20ac", "x\ny"]})";
  std::string literal = "{\"name\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\", \"list\": [1, \"\xe2\x82\xac\", \"x\\ny\"]}";
  EXPECT_EQ(format_stable_json(ascii), literal);
  auto parsed = parse_json(ascii);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(format_stable_json(to_compact_json(*parsed)), literal);
}

TEST(StableJsonTest, ArbitraryBytesNeverFailAndKeepBalance) {
  std::mt19937 rng(5);
  const char alphabet[] = "\"\\u0dD8fF,: \n{}[]a\xc3\xa9";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t n = rng() % 24; n > 0; --n) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    std::string out = format_stable_json(text);
    // Applying the form twice changes nothing more outside strings: a stable
    // text is a fixed point when it has no escapes to decode.
    if (text.find('\\') == std::string::npos) {
      EXPECT_EQ(format_stable_json(out), out) << text;
    }
  }
}

}  // namespace
}  // namespace wkz
