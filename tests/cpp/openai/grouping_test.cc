/*
 * Checks the two conversions between an OpenAIMessage turn, which holds a list of contents under
 * one author, and a flat run of Message objects with one content each. to_messages expands a turn
 * and closes a model turn that has contents with an end-sampling message; from_messages walks a
 * flat run and rebuilds the turns from authors, names and those markers. Each direction is tested
 * alone on hand-built input, then both are chained to show that turns survive.
 */
#include <gtest/gtest.h>

#include "openai/openai_message.h"

namespace wkz::openai {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::Content;
using chat::Message;

Message msg(Author author, Content content, std::string channel = {}) {
  return Message(chat::ContentBox(std::move(content)), std::move(author), std::move(channel));
}
// Carries the nameless model author, the same form that to_messages is expected to append, so
// hand-built runs look like flattened ones.
Message end_sampling() { return msg(Author::of(AuthorKind::kModel), chat::ModelEndSampling{}); }

// The argument is fixed, so two calls built with the same name compare equal; the flatten test
// relies on that for its expected value.
chat::InvokeTool call(std::string name) {
  chat::InvokeTool tool;
  tool.name = std::move(name);
  tool.args = {{"x", "1"}};
  return tool;
}

TEST(OpenAIMessageFlatten, ModelTurnClosesWithNamelessEndSampling) {
  OpenAIMessage turn;
  turn.author = Author::named(AuthorKind::kModel, "A");
  turn.content = {chat::Text{"hi"}, call("f")};
  turn.tool_call_id = "c1";
  auto messages = turn.to_messages();
  ASSERT_EQ(messages.size(), 3u);
  // The loop stops before index 2 because only the content messages repeat the turn's author and
  // tool call id; the third message is the marker.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[i].author, Author::named(AuthorKind::kModel, "A"));
    EXPECT_EQ(messages[i].channel, "");
    EXPECT_EQ(messages[i].channel_enum, chat::MessageChannel::kMain);
    ASSERT_TRUE(messages[i].message_metadata);
    // Comparing with metadata that has just the id set also shows that flattening fills in no
    // other field.
    chat::MessageMetadata only_id;
    only_id.tool_call_id = "c1";
    EXPECT_EQ(*messages[i].message_metadata, only_id);
  }
  EXPECT_EQ(messages[1].content.get(), Content(call("f")));
  // The marker drops the name "A" and has no metadata, so neither can be read back from it.
  EXPECT_EQ(messages[2].author, Author::of(AuthorKind::kModel));
  EXPECT_EQ(messages[2].content_kind(), chat::ContentKind::kModelEndSampling);
  EXPECT_FALSE(messages[2].message_metadata);
}

TEST(OpenAIMessageFlatten, EmptyModelTurnAndToolNames) {
  OpenAIMessage empty;
  empty.author = Author::of(AuthorKind::kModel);
  // A turn without contents gives no messages at all, not even the closing marker.
  EXPECT_TRUE(empty.to_messages().empty());

  OpenAIMessage tool;
  tool.author = Author::of(AuthorKind::kTool);
  tool.tool_name = "search";
  tool.content = {chat::Text{"result"}};
  auto flat = tool.to_messages();
  ASSERT_EQ(flat.size(), 1u);
  // Flattening moves tool_name into the author's name, and a tool turn gets no marker. Grouping
  // then sets both fields, so the nameless author used above does not come back.
  EXPECT_EQ(flat[0].author, Author::named(AuthorKind::kTool, "search"));
  auto grouped = OpenAIMessage::from_messages(flat);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].author, Author::named(AuthorKind::kTool, "search"));
  EXPECT_EQ(grouped[0].tool_name, "search");
  EXPECT_EQ(grouped[0].channel, "");

  // A tool_name on another author does not rename it.
  OpenAIMessage user;
  user.tool_name = "ignored";
  user.content = {chat::Text{"q"}};
  EXPECT_EQ(user.to_messages()[0].author, Author{});
}

// The twelve messages reduce to seven groups: u1 with u2, u3, t with a, b, r1, r2 and m. The three
// end markers close what is open and leave no group of their own.
TEST(OpenAIMessageGroup, TurnBoundaries) {
  const Author user = Author::of(AuthorKind::kUser);
  const Author model = Author::of(AuthorKind::kModel);
  const Author model_a = Author::named(AuthorKind::kModel, "A");
  const Author model_b = Author::named(AuthorKind::kModel, "B");
  const Author tool = Author::named(AuthorKind::kTool, "t");
  std::vector<Message> messages = {
      end_sampling(),  // nothing open: produces nothing
      msg(user, chat::Text{"u1"}, "first"),
      msg(user, chat::Text{"u2"}, "second"),  // same name: joins
      msg(Author::named(AuthorKind::kUser, "x"), chat::Text{"u3"}),  // new name: new group
      msg(model, chat::Thinking{"t"}),
      msg(model_a, chat::Text{"a"}),  // nameless group takes the name
      msg(model_b, chat::Text{"b"}),  // incompatible name
      end_sampling(),
      end_sampling(),
      msg(tool, chat::Text{"r1"}),
      msg(tool, chat::Text{"r2"}),  // every tool message stands alone
      msg(model, chat::Text{"m"}),
  };
  auto groups = OpenAIMessage::from_messages(messages);
  ASSERT_EQ(groups.size(), 7u);
  EXPECT_EQ(groups[0].author, user);
  EXPECT_EQ(groups[0].content, (std::vector<Content>{chat::Text{"u1"}, chat::Text{"u2"}}));
  // The first member decides the channel: "second" neither splits the group nor replaces "first".
  EXPECT_EQ(groups[0].channel, "first");
  EXPECT_EQ(groups[1].author, Author::named(AuthorKind::kUser, "x"));
  EXPECT_EQ(groups[2].author, model_a);
  EXPECT_EQ(groups[2].content, (std::vector<Content>{chat::Thinking{"t"}, chat::Text{"a"}}));
  EXPECT_EQ(groups[3].author, model_b);
  EXPECT_EQ(groups[4].tool_name, "t");
  EXPECT_EQ(groups[5].content, std::vector<Content>{chat::Text{"r2"}});
  // No marker follows the last message, so a group still open at the end of the input must be
  // emitted too. Its tool_name stays unset although tool groups came just before.
  EXPECT_EQ(groups[6].author, model);
  EXPECT_FALSE(groups[6].tool_name);
  EXPECT_TRUE(OpenAIMessage::from_messages({}).empty());
}

TEST(OpenAIMessageGroup, ToolCallIdComesFromFirstMember) {
  chat::MessageMetadata first;
  first.tool_call_id = "first";
  chat::MessageMetadata second;
  second.tool_call_id = "second";
  Message a = msg(Author::of(AuthorKind::kModel), chat::Text{"a"});
  a.message_metadata = first;
  Message b = msg(Author::of(AuthorKind::kModel), call("f"));
  b.message_metadata = second;
  // Differing ids do not split a group; the id of the later member is lost.
  auto groups = OpenAIMessage::from_messages({a, b});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].tool_call_id, "first");
}

TEST(OpenAIMessageGroup, FlattenThenGroupKeepsTurns) {
  OpenAIMessage user;
  user.content = {chat::Text{"q"}, chat::ImagePointer{"img.png", chat::ImageFormat::kPng, 3, 4, std::nullopt, std::nullopt}};
  OpenAIMessage model;
  model.author = Author::named(AuthorKind::kModel, "m");
  model.content = {chat::Thinking{"t"}, chat::Text{"a"}, call("f")};
  // Copying keeps the author "m", so the marker that ends the model's flattened contents is the
  // only thing that keeps these two turns from joining.
  OpenAIMessage next = model;
  next.content = {chat::Text{"again"}};
  std::vector<Message> flat;
  for (const auto& turn : {user, model, next}) {
    auto part = turn.to_messages();
    flat.insert(flat.end(), part.begin(), part.end());
  }
  auto groups = OpenAIMessage::from_messages(flat);
  ASSERT_EQ(groups.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const OpenAIMessage& original = i == 0 ? user : i == 1 ? model : next;
    EXPECT_EQ(groups[i].author, original.author);
    EXPECT_EQ(groups[i].content, original.content);
    EXPECT_EQ(groups[i].channel, "");
  }
}

}  // namespace
}  // namespace wkz::openai
