#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "chat/records.h"
#include "serde/record.h"

namespace wkz::chat {
namespace {

using serde::DataEnum;
using serde::EnumSchema;
using serde::Record;
using serde::RecordSchema;
using serde::UnionSchema;
using serde::UnitEnum;
using serde::enum_size_v;
using serde::field_count_v;
using serde::field_names;
using serde::for_each_field;
using serde::for_each_field_while;
using serde::make_union_alternative;
using serde::union_size_v;
using serde::union_variant_index;
using serde::union_variant_name;

template <class>
inline constexpr bool kIsOptional = false;
template <class X>
inline constexpr bool kIsOptional<std::optional<X>> = true;
template <class>
inline constexpr bool kIsVector = false;
template <class X>
inline constexpr bool kIsVector<std::vector<X>> = true;

// A compact JSON-like writer driven only by the descriptors: what a codec
// built on them looks like, and an independent check of names and order.
template <class V>
void write_value(std::string& out, const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    out += '"' + value + '"';
  } else if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<V>) {
    out += std::to_string(value);
  } else if constexpr (kIsOptional<V>) {
    if (value) {
      write_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (kIsVector<V>) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (UnitEnum<V>) {
    out += '"' + std::string(EnumSchema<V>::variants[static_cast<uint32_t>(value)]) + '"';
  } else if constexpr (DataEnum<V>) {
    out += "{\"" + std::string(union_variant_name(value)) + "\":";
    std::visit([&](const auto& alternative) { write_value(out, alternative); }, value);
    out += '}';
  } else {
    static_assert(Record<V>);
    out += '{';
    bool first = true;
    for_each_field<V>([&](const auto& field) {
      if (!first) out += ',';
      first = false;
      out += '"' + std::string(field.name) + "\":";
      write_value(out, field.get(value));
    });
    out += '}';
  }
}

template <class V>
std::string to_text(const V& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Every record, enumeration and union has its descriptor; a missing one fails
// the build here rather than in a codec.
template <class... T>
constexpr bool all_records = (Record<T> && ...);
static_assert(all_records<Text, Thinking, ToolError, ModelEndSampling, ThinkingEffort, ToolArg, ToolMetadata,
                          ToolSpecJson, ToolDeclareJson, StructuredToolCall, InvokeTool, ImagePointer, AudioPointer,
                          Author, MessageMetadataProduct, TrainingMetadata, MessageMetadata, Message, MessageList,
                          StreamingMessageHeader, StreamingContent, ParseUpdate>);
static_assert(UnitEnum<AuthorKind> && UnitEnum<MessageChannel> && UnitEnum<ImageFormat> && UnitEnum<AudioFormat>);
static_assert(DataEnum<Content> && DataEnum<StreamingContentPart> && DataEnum<Update>);
static_assert(union_size_v<Content> == UnionSchema<Content>::variants.size());
static_assert(union_size_v<Update> == UnionSchema<Update>::variants.size());
static_assert(EnumSchema<AudioFormat>::keys.size() == enum_size_v<AudioFormat>);

TEST(RecordSchema, DrivesAGenericWriter) {
  EXPECT_EQ(to_text(Text{"hi"}), "{\"text\":\"hi\"}");
  EXPECT_EQ(to_text(ModelEndSampling{}), "{}");
  Message m(ContentBox(Text{"hi"}), Author::of(AuthorKind::kTool), "c", MessageChannel::kFinal,
            MessageMetadata::training(1, false));
  EXPECT_EQ(to_text(m),
            "{\"author\":{\"kind\":\"Tool\",\"name\":null},\"channel\":\"c\",\"channel_enum\":\"Final\","
            "\"message_metadata\":{\"product_metadata\":null,\"training_metadata\":{\"weight\":1.000000,"
            "\"is_synthetic\":false},\"tool_call_id\":null,\"tool_call_duration_seconds\":null},"
            "\"content\":{\"Text\":{\"text\":\"hi\"}}}");
  EXPECT_EQ(to_text(MessageList{{Message()}}),
            "{\"messages\":[{\"author\":{\"kind\":\"User\",\"name\":null},\"channel\":\"\",\"channel_enum\":null,"
            "\"message_metadata\":null,\"content\":{\"ModelEndSampling\":{}}}]}");
  EXPECT_EQ(to_text(ParseUpdate::append_content({3, Thinking{"t"}})),
            "{\"update\":{\"AppendContent\":{\"content_index\":3,\"content\":{\"Thinking\":{\"text\":\"t\"}}}}}");
}

TEST(RecordSchema, FieldNamesInDeclaredOrder) {
  using Names = std::vector<std::string_view>;
  auto names = [](auto array) { return Names(array.begin(), array.end()); };
  EXPECT_EQ(names(field_names<InvokeTool>()),
            (Names{"name", "args", "metadata", "tool_call_id", "text", "headerless"}));
  EXPECT_EQ(names(field_names<StructuredToolCall>()), (Names{"name", "args", "metadata", "tool_call_id"}));
  EXPECT_EQ(names(field_names<ImagePointer>()),
            (Names{"location", "format", "width", "height", "override_width", "override_height"}));
  EXPECT_EQ(names(field_names<AudioPointer>()), (Names{"location", "format", "num_frames", "sample_rate"}));
  EXPECT_EQ(names(field_names<ToolSpecJson>()), (Names{"type_name", "name", "description", "parameters"}));
  EXPECT_EQ(names(field_names<MessageMetadata>()),
            (Names{"product_metadata", "training_metadata", "tool_call_id", "tool_call_duration_seconds"}));
  EXPECT_EQ(names(field_names<Message>()),
            (Names{"author", "channel", "channel_enum", "message_metadata", "content"}));
  EXPECT_EQ(names(field_names<StreamingMessageHeader>()), (Names{"author", "channel"}));
  EXPECT_EQ(field_count_v<ModelEndSampling>, 0u);
}

TEST(RecordSchema, SettersGoThroughTheDescriptor) {
  // A reader sets each field by descriptor; the content field makes a new box.
  Message m;
  const Message before = m;
  const auto& content_field = std::get<4>(RecordSchema<Message>::fields);
  content_field.set(m, Content(Thinking{"x"}));
  EXPECT_EQ(m.content_kind(), ContentKind::kThinking);
  EXPECT_EQ(before.content_kind(), ContentKind::kModelEndSampling);

  // Decoding a data enumeration by name.
  auto index = union_variant_index<Content>("ToolDeclareJson");
  ASSERT_TRUE(index.has_value());
  Content made = make_union_alternative<Content>(*index);
  EXPECT_TRUE(std::holds_alternative<ToolDeclareJson>(made));
  EXPECT_EQ(union_variant_index<Content>("toolDeclareJson"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Message>(make_union_alternative<Update>(2)));

  // Stopping a walk early, as a reader does on its first error.
  int visited = 0;
  bool completed = for_each_field_while<InvokeTool>([&](const auto& field) {
    ++visited;
    return field.name != "metadata";
  });
  EXPECT_FALSE(completed);
  EXPECT_EQ(visited, 3);
}

}  // namespace
}  // namespace wkz::chat
