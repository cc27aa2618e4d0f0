/*
 * Checks which tool calls message validation accepts or refuses, and the exact text of render
 * errors. The validation tests build messages, mostly through one helper, and compare either
 * success or the full error text, so a reworded message fails here. The conversation test gives
 * its two lists different faults, and the text returned shows which list was reported. The last
 * test needs no messages: it calls the error factories directly.
 */
#include "chat/validation.h"

#include <gtest/gtest.h>

#include <vector>

namespace wkz::chat {
namespace {

// A text of nullopt makes a structured call; a text with an empty name and no arguments makes a
// raw one. Every argument gets the value "0" because the cases vary only the names.
Message tool_call(std::string name, std::vector<std::string> arg_names, std::optional<std::string> text) {
  InvokeTool call;
  call.name = std::move(name);
  for (auto& arg : arg_names) call.args.push_back(ToolArg{std::move(arg), "0"});
  call.text = std::move(text);
  return Message::of_content(std::move(call));
}

const std::string kPrefix = "Tokenizer encoding failed: INVALID_ARGUMENT: ";

TEST(Validation, RefusesMalformedToolCalls) {
  InvokeTool raw_with_metadata;
  raw_with_metadata.text = "call";
  raw_with_metadata.metadata.push_back(ToolMetadata{"k", "v"});
  raw_with_metadata.tool_call_id = "id";
  ImagePointer zero_image;  // zero sizes are checked only when encoded

  struct Case {
    const char* label;
    std::vector<Message> messages;
    // The whole expected error text; nullopt means the messages must pass.
    std::optional<std::string> text;
  };
  // In "first failure wins" the third message is faulty too, but the repeated argument of the
  // second is what gets reported.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"no tool calls", {Message::of_content(Text{"x"}), Message::of_content(zero_image), Message()}, std::nullopt},
      {"raw text", {tool_call("", {}, "call")}, std::nullopt},
      {"raw text with metadata and id", {Message::of_content(raw_with_metadata)}, std::nullopt},
      {"structured", {tool_call("f", {"a", "b"}, std::nullopt)}, std::nullopt},
      {"raw text with name",
       {tool_call("f", {}, "x")},
       kPrefix + "InvokeTool text cannot coexist with structured name or args"},
      {"raw text with argument",
       {tool_call("", {"a"}, "x")},
       kPrefix + "InvokeTool text cannot coexist with structured name or args"},
      {"empty name", {tool_call("", {}, std::nullopt)}, kPrefix + "structured InvokeTool name must not be empty"},
      {"default InvokeTool", {Message::of_content(InvokeTool{})},
       kPrefix + "structured InvokeTool name must not be empty"},
      {"repeated argument",
       {tool_call("search", {"q", "limit", "q"}, std::nullopt)},
       kPrefix + "duplicate InvokeTool argument `q` in call to `search`"},
      {"first failure wins",
       {Message::of_content(Text{"x"}), tool_call("f", {"a", "a"}, std::nullopt), tool_call("", {}, std::nullopt)},
       kPrefix + "duplicate InvokeTool argument `a` in call to `f`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate_messages(c.messages);
    // Leaves the test on a mismatch, so an unexpected error never reaches the dereference of an
    // empty c.text below.
    ASSERT_EQ(result.has_value(), !c.text.has_value());
    if (!result) {
      EXPECT_EQ(result.error().kind(), RenderError::Kind::kEncodingError);
      EXPECT_EQ(result.error().to_string(), *c.text);
    }
  }
}

TEST(Validation, ConversationChecksHistoryFirst) {
  std::vector<Message> history = {tool_call("", {}, std::nullopt)};
  std::vector<Message> fresh = {tool_call("f", {}, "x")};
  EXPECT_TRUE(validate_conversation({}, {}).has_value());
  auto result = validate_conversation(history, fresh);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), kPrefix + "structured InvokeTool name must not be empty");
  // The fresh list also fails alone, so the result above comes from the order of checking, not
  // from fresh messages being skipped.
  auto only_new = validate_conversation({}, fresh);
  ASSERT_FALSE(only_new.has_value());
  EXPECT_EQ(only_new.error().to_string(), kPrefix + "InvokeTool text cannot coexist with structured name or args");
}

TEST(RenderError, DisplayTexts) {
  EXPECT_EQ(RenderError::unsupported_content_type("x").to_string(), "Unsupported content type: x");
  EXPECT_EQ(RenderError::unsupported_media_type("audio").to_string(),
            "Unsupported media type: audio. Configure a MediaHandler to handle this type.");
  EXPECT_EQ(RenderError::json_error("bad").to_string(), "JSON serialization failed: bad");
  EXPECT_EQ(RenderError::media_error("m").to_string(), "Media handler error: m");
  EXPECT_EQ(RenderError::other("plain").to_string(), "plain");
  // The debug form names the kind and escapes the inner quote, where to_string gives the bare
  // message.
  EXPECT_EQ(RenderError::other("a\"b").debug_string(), "Other(\"a\\\"b\")");
}

}  // namespace
}  // namespace wkz::chat
