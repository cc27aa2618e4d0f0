#include "chat/argument_text_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wkz::chat {
namespace {

constexpr ArgumentEnd kEnds[] = {{"</v>", "the value"}, {"\n</c>", "the call"}};

Message call_of(std::string name, std::vector<ToolArg> args) {
  InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  return Message::of_content(std::move(call));
}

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

TEST(ArgumentTextCheck, OnlyAJsonTextWithAnEndOrAnEscapeMayBeWrittenHoldingOne) {
  EXPECT_FALSE(may_hold_argument_end(R"("a</v b")", kEnds));
  EXPECT_FALSE(may_hold_argument_end(R"({"k": ["</", "v>"]})", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("a</v>b")", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("a<\/v>b")", kEnds));
  EXPECT_TRUE(may_hold_argument_end(R"("\n</c>")", kEnds));
}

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
  for (const std::string bad : {R"("<\/v>")", R"("</v>")", R"({"k": ["</v>"]})"}) {
    std::vector<Message> refused = fine;
    refused.push_back(call_of("g", {{"ok", "1"}, {"bad", bad}}));
    auto checked = check_argument_texts("F", refused, kEnds, write);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error().to_string(), error);
  }
}

}  // namespace
}  // namespace wkz::chat
