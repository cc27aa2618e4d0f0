#include "chat/message.h"

#include <gtest/gtest.h>

#include <limits>

#include "chat/message_list.h"
#include "chat/parse_update.h"

namespace wkz::chat {
namespace {

Message text_message(std::string text) { return Message::of_content(Text{std::move(text)}); }

TEST(Message, DefaultsAndContent) {
  Message m;
  EXPECT_EQ(m.content_kind(), ContentKind::kModelEndSampling);
  EXPECT_EQ(m.author, Author{});
  EXPECT_EQ(m.author.kind, AuthorKind::kUser);
  EXPECT_EQ(m.channel, "");
  EXPECT_EQ(m.channel_enum, std::nullopt);
  EXPECT_EQ(m.message_metadata, std::nullopt);

  Message t = text_message("hi");
  ASSERT_NE(t.content_if<Text>(), nullptr);
  EXPECT_EQ(t.content_if<Text>()->text, "hi");
  EXPECT_EQ(t.content_if<Thinking>(), nullptr);
  EXPECT_EQ(content_variant_name(t.content.get()), "Text");
}

TEST(Message, CopiesShareTheContentBox) {
  Message original = text_message(std::string(1000, 'x'));
  const long before = original.content.use_count();
  Message copy = original;
  EXPECT_TRUE(copy.content.shares_with(original.content));
  EXPECT_EQ(original.content.use_count(), before + 1);
  EXPECT_EQ(copy, original);

  copy.channel = "other";
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.channel, "");

  Message replaced = original.with_content(Thinking{"t"});
  EXPECT_FALSE(replaced.content.shares_with(original.content));
  EXPECT_EQ(replaced.author, original.author);
  EXPECT_EQ(original.content_kind(), ContentKind::kText);
}

TEST(Message, EqualityRules) {
  // Same text in different variants is unequal; same variant and text in
  // different boxes is equal.
  EXPECT_NE(Message::of_content(Text{"a"}), Message::of_content(Thinking{"a"}));
  EXPECT_EQ(Message::of_content(Text{"a"}), Message::of_content(Text{"a"}));
  EXPECT_EQ(Message::of_content(ModelEndSampling{}), Message());

  // Floats compare as numbers: NaN never equal, even to itself; 0.0 == -0.0.
  Message nan = text_message("x");
  nan.message_metadata = MessageMetadata::training(std::numeric_limits<double>::quiet_NaN(), false);
  EXPECT_NE(nan, nan);
  Message zero = text_message("x");
  zero.message_metadata = MessageMetadata::training(0.0, true);
  Message negative_zero = text_message("x");
  negative_zero.message_metadata = MessageMetadata::training(-0.0, true);
  EXPECT_EQ(zero, negative_zero);

  // channel and channel_enum are independent fields.
  Message a = text_message("x");
  a.channel = "main";
  Message b = a;
  b.channel_enum = MessageChannel::kMain;
  EXPECT_NE(a, b);

  Message named = text_message("x");
  named.author = Author::named(AuthorKind::kUser, "");
  EXPECT_NE(named, text_message("x"));  // an empty name is present
}

TEST(Message, EndSamplingMessage) {
  Message synthetic = end_sampling_message(true);
  EXPECT_EQ(synthetic.author, Author::of(AuthorKind::kModel));
  EXPECT_EQ(synthetic.channel, "main");
  EXPECT_EQ(synthetic.channel_enum, MessageChannel::kMain);
  EXPECT_EQ(synthetic.content_kind(), ContentKind::kModelEndSampling);
  ASSERT_TRUE(synthetic.message_metadata.has_value());
  EXPECT_EQ(*synthetic.message_metadata, MessageMetadata::training(0.0, true));
  EXPECT_EQ(synthetic.message_metadata->product_metadata, std::nullopt);
  EXPECT_EQ(synthetic.message_metadata->tool_call_id, std::nullopt);

  EXPECT_EQ(end_sampling_message(false).message_metadata, std::nullopt);
}

TEST(MessageList, AppendModelEndSamplingUsesEmptyChannel) {
  MessageList list;
  list.messages.push_back(text_message("hi"));
  list.append_model_end_sampling();
  list.append_model_end_sampling();
  ASSERT_EQ(list.messages.size(), 3u);
  const Message& last = list.messages.back();
  EXPECT_EQ(last.author, Author::of(AuthorKind::kModel));
  EXPECT_EQ(last.channel, "");
  EXPECT_EQ(last.channel_enum, MessageChannel::kMain);
  EXPECT_EQ(last.message_metadata, std::nullopt);
  EXPECT_EQ(last.content_kind(), ContentKind::kModelEndSampling);
  // Unlike the parsers' marker, whose channel is "main".
  EXPECT_NE(last, end_sampling_message(false));
}

TEST(MessageList, IteratorWalksItsSnapshot) {
  MessageList list{{text_message("a"), text_message("b")}};
  MessageListIterator it{list.messages};
  list.append_model_end_sampling();
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->content.shares_with(list.messages[0].content));
  EXPECT_TRUE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_EQ(it.position, 2u);
}

TEST(ParseUpdate, DefaultsAndVariants) {
  ParseUpdate update;
  ASSERT_NE(update.as_new_message(), nullptr);
  EXPECT_EQ(*update.as_new_message(), StreamingMessageHeader{});
  EXPECT_EQ(update.as_new_message()->channel, std::nullopt);

  StreamingContent piece;
  EXPECT_EQ(piece.content, StreamingContentPart(Text{}));
  EXPECT_NE(StreamingContent({0, Text{"a"}}), StreamingContent({0, Thinking{"a"}}));

  auto complete = ParseUpdate::complete(text_message("done"));
  ASSERT_NE(complete.as_complete(), nullptr);
  EXPECT_EQ(*complete.as_complete(), text_message("done"));
  EXPECT_NE(complete, ParseUpdate::new_message({}));
}

}  // namespace
}  // namespace wkz::chat
