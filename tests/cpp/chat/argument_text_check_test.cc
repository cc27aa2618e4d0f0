/*
 * Exercises the checks that refuse a tool call when a format's parser would read its argument text
 * or its names back differently. The first half covers argument values: a single written text, the
 * quick test on JSON text, and then whole message lists with a callback that does the writing. The
 * second half does the same for tool and argument names, under three descriptions of how a parser
 * reads a name. Errors are compared as complete strings, so a change of wording in the checks must
 * be matched here.
 */
#include "chat/argument_text_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/debug_text.h"

namespace wkz::chat {
namespace {

// Each entry pairs the text that ends something with the words for what it ends, which the error
// repeats in "its parser ends the value there".
constexpr ArgumentEnd kEnds[] = {{"</v>", "the value"}, {"\n</c>", "the call"}};

Message call_of(std::string name, std::vector<ToolArg> args) {
  InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  return Message::of_content(std::move(call));
}

// The end that comes earliest in the text is reported, whatever its place in kEnds: "a\n</c>b</v>"
// names "\n</c>", the second entry. Near misses pass, such as "</c>" without its newline, "</V>"
// in the wrong case, or an end cut short.
TEST(ArgumentTextCheck, RefusesTheFirstEndTheWrittenTextHolds) {
  struct Case {
    std::string written;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"a</v b</c> </V>", std::nullopt},
      {"a\n</c", std::nullopt},
      {"a</v>b", R"(F tool call "tool" argument "arg" holds "</v>", which this format cannot carry: )"
                 "its parser ends the value there"},
      {"a\n</c>b</v>", R"(F tool call "tool" argument "arg" holds "\n</c>", which this format cannot carry: )"
                       "its parser ends the call there"},
      {"</v>\n</c>", R"(F tool call "tool" argument "arg" holds "</v>", which this format cannot carry: )"
                     "its parser ends the value there"},
  };
  for (const Case& c : cases) {
    auto checked = check_argument_text("F", "tool", "arg", c.written, kEnds);
    ASSERT_EQ(checked.has_value(), !c.error) << c.written;
    if (c.error) {
      EXPECT_EQ(checked.error().kind(), RenderError::Kind::kOther);
      EXPECT_EQ(checked.error().to_string(), *c.error);
    }
  }
  // Names are quoted as diagnostics quote any text.
  auto quoted = check_argument_text("F", "a\"b", "c\td", "</v>", kEnds);
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().to_string(),
            R"(F tool call "a\"b" argument "c\td" holds "</v>", which this format cannot carry: )"
            "its parser ends the value there");
}

// This test looks at the JSON text before it is written. An escape has to count because decoding
// may produce an end the JSON text doesn't show: "a<\/v>b" becomes a</v>b. An end split between
// two strings of an array isn't contiguous and doesn't count.
TEST(ArgumentTextCheck, OnlyAJsonTextWithAnEndOrAnEscapeMayBeWrittenHoldingOne) {
  EXPECT_FALSE(may_hold_argument_end(R"("a</v b")", kEnds));
  EXPECT_FALSE(may_hold_argument_end(R"({"k": ["</", "v>"]})", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("a</v>b")", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("a<\/v>b")", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("\n</c>")", kEnds));
}

// The accepted messages show what is passed over: a call carrying raw text, even one that is
// itself an end, and an argument that isn't valid JSON. A string holding only "</v" is also
// accepted, being an incomplete end.
TEST(ArgumentTextCheck, ChecksEveryStructuredCallAsWritten) {
  InvokeTool text_form;
  text_form.text = "</v>";
  // Writes a string as its characters and any other value as its JSON text.
  const auto write = [](std::string& out, const JsonValue& value, std::string_view text) {
    out += value.is_string() ? value.string() : std::string(text);
  };
  const std::vector<Message> fine = {Message::of_content(std::move(text_form)),
                                     call_of("f", {{"a", R"("no end")"}, {"b", R"("</v> not JSON)"},
                                                   {"c", R"("</v")"}})};
  EXPECT_TRUE(check_argument_texts("F", fine, kEnds, write).has_value());

  const std::string error = R"(F tool call "g" argument "bad" holds "</v>", which this format cannot carry: )"
                            "its parser ends the value there";
  // The three values reach the same end by different routes: an escape that decodes to it, the
  // plain string, and a string nested in an object.
  for (const std::string bad : {R"("<\/v>")", R"("</v>")", R"({"k": ["</v>"]})"}) {
    std::vector<Message> refused = fine;
    // The bad argument comes after accepted messages and an accepted argument, so a check that
    // stopped at the first call or argument would fail here.
    refused.push_back(call_of("g", {{"ok", "1"}, {"bad", bad}}));
    auto checked = check_argument_texts("F", refused, kEnds, write);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().to_string(), error);
  }
}


constexpr std::string_view kNameEnds[] = {">", "\" x=\""};
// after is the text that follows the name when written, so an end may start inside the name and
// finish beyond it. The name a" x= followed by " x=" holds the end from its second character,
// though the name alone doesn't.
constexpr NameReading kEndsAt{.ends = kNameEnds, .after = "\" x=\""};
// No end strings are given here; white space alone ends the name, so quotes and angle brackets
// pass.
constexpr NameReading kOneWord{.ends_at_white_space = true};
// White space inside a name is kept and only its edges matter; needs_text additionally refuses the
// empty name, which the other two readings accept.
constexpr NameReading kTrimmed{.ends = kNameEnds, .trims_white_space = true, .needs_text = true};

// Runs each name through both checks, whose messages differ in wording but share the reason. A run
// of white space is reported whole, U+3000 counts as white space, and a name of nothing but white
// space is reported by its beginning, not its end.
TEST(NameTextCheck, RefusesANameTheParserReadsBackOtherwise) {
  struct Case {
    const NameReading* reading;
    std::string name;
    std::optional<std::string> tool_error;      // after "F tool call "<name>" "
    std::optional<std::string> argument_error;  // after "F tool call "t" argument name "<name>" "
  };
  const std::string ends = ", which this format cannot carry: its parser ends the name there";
  const std::string trims = ", which this format cannot carry: its parser trims white space from a name";
  const Case cases[] = {
      {&kEndsAt, "a b\n\"", std::nullopt, std::nullopt},
      {&kEndsAt, "a>b", "has a name holding \">\"" + ends, "holds \">\"" + ends},
      // The earliest end is named; one the name runs into counts too.
      {&kEndsAt, "a\" x=\">", "has a name holding \"\\\" x=\\\"\"" + ends, "holds \"\\\" x=\\\"\"" + ends},
      {&kEndsAt, "a\" x=", "has a name holding \"\\\" x=\"" + ends, "holds \"\\\" x=\"" + ends},
      {&kEndsAt, "", std::nullopt, std::nullopt},
      {&kOneWord, "a.b-c\"<>", std::nullopt, std::nullopt},
      {&kOneWord, "a \t b", "has a name holding \" \\t \"" + ends, "holds \" \\t \"" + ends},
      {&kOneWord, "a\u3000", "has a name holding \"\\u{3000}\"" + ends, "holds \"\\u{3000}\"" + ends},
      {&kOneWord, "\n", "has a name holding \"\\n\"" + ends, "holds \"\\n\"" + ends},
      {&kTrimmed, "a b", std::nullopt, std::nullopt},
      {&kTrimmed, " \ta", "has a name beginning with \" \\t\"" + trims, "begins with \" \\t\"" + trims},
      {&kTrimmed, "a\n", "has a name ending with \"\\n\"" + trims, "ends with \"\\n\"" + trims},
      {&kTrimmed, " ", "has a name beginning with \" \"" + trims, "begins with \" \"" + trims},
      // An end is named before the white space the parser trims.
      {&kTrimmed, " a>", "has a name holding \">\"" + ends, "holds \">\"" + ends},
      {&kTrimmed, "", "has an empty name, which this format cannot carry: its parser reads no call without a name",
       "is empty, which this format cannot carry: its parser reads no argument without a name"},
  };
  for (const Case& c : cases) {
    auto tool = check_tool_name("F", c.name, *c.reading);
    ASSERT_EQ(tool.has_value(), !c.tool_error) << c.name;
    if (c.tool_error) {
      EXPECT_EQ(tool.error().kind(), RenderError::Kind::kOther);
      // The name goes through debug_quoted so that quotes and control characters in it are escaped
      // as in the real message.
      EXPECT_EQ(tool.error().to_string(), "F tool call " + debug_quoted(c.name) + " " + *c.tool_error);
    }
    // The tool name stays "t", so only the argument name can cause a refusal.
    auto argument = check_argument_name("F", "t", c.name, *c.reading);
    ASSERT_EQ(argument.has_value(), !c.argument_error) << c.name;
    if (c.argument_error) {
      EXPECT_EQ(argument.error().kind(), RenderError::Kind::kOther);
      EXPECT_EQ(argument.error().to_string(),
                "F tool call \"t\" argument name " + debug_quoted(c.name) + " " + *c.argument_error);
    }
  }
}

// The call in text form has a name that kEndsAt would refuse, yet the list passes: names are
// checked only for structured calls.
TEST(NameTextCheck, ChecksTheNamesOfEveryStructuredCall) {
  InvokeTool text_form;
  text_form.name = "a>b";
  text_form.text = "raw";
  const std::vector<Message> fine = {Message::of_content(std::move(text_form)), call_of("f", {{"x", "1"}})};
  // The first reading applies to tool names and the second to argument names.
  EXPECT_TRUE(check_call_names("F", fine, kEndsAt, kOneWord).has_value());

  std::vector<Message> bad_tool = fine;
  bad_tool.push_back(call_of("g>", {{"x", "1"}}));
  auto tool = check_call_names("F", bad_tool, kEndsAt, kOneWord);
  ASSERT_FALSE(tool.has_value());
  EXPECT_EQ(tool.error().to_string(),
            R"(F tool call "g>" has a name holding ">", which this format cannot carry: )"
            "its parser ends the name there");

  std::vector<Message> bad_argument = fine;
  bad_argument.push_back(call_of("g", {{"ok", "1"}, {"x y", "2"}}));
  // Tool names are read as one word here too; "f" and "g" pass, which leaves the space in "x y" as
  // the cause of the error.
  auto argument = check_call_names("F", bad_argument, kOneWord, kOneWord);
  ASSERT_FALSE(argument.has_value());
  EXPECT_EQ(argument.error().to_string(),
            R"(F tool call "g" argument name "x y" holds " ", which this format cannot carry: )"
            "its parser ends the name there");
}

}  // namespace
}  // namespace wkz::chat
