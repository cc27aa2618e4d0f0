// Toy records shaped like the chat and span records: each value kind of the
// descriptors appears at least once, with the same names, field orders and
// defaults as the real records, so the codec tests pin the real byte forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "serde/record.h"

namespace wkz::serde::toy {

// Text and Thinking have the same shape and encode to the same bytes on their own; inside a union
// only the variant name tells them apart.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct ModelEndSampling {
  bool operator==(const ModelEndSampling&) const = default;
};
struct ThinkingEffort {
  uint32_t millieffort = 0;
  bool operator==(const ThinkingEffort&) const = default;
};
struct ToolArg {
  std::string name;
  std::string value;
  bool operator==(const ToolArg&) const = default;
};
struct InvokeTool {
  std::string name;
  std::vector<ToolArg> args;
  std::vector<ToolArg> metadata;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> text;
  bool headerless = false;
  bool operator==(const InvokeTool&) const = default;
};

// Each enumerator's number is its position in the variants array of its EnumSchema, and the
// encoded value is the name found there. Adding, removing or reordering one means doing the same
// in that array, for this enum and the two below.
enum class AuthorKind : uint32_t { kUser, kModel, kTool, kSystem };
enum class MessageChannel : uint32_t { kMain, kAnalysis, kFinal, kCommentary, kToolArtifact };
enum class AudioFormat : uint32_t { kWav, kMp3, kFlac, kDmel, kMel };

struct AudioPointer {
  std::string location;
  AudioFormat format = AudioFormat::kWav;
  uint32_t num_frames = 0;
  uint32_t sample_rate = 0;
  bool operator==(const AudioPointer&) const = default;
};

struct Author {
  AuthorKind kind = AuthorKind::kUser;
  std::optional<std::string> name;
  bool operator==(const Author&) const = default;
};

struct MessageMetadataProduct {
  std::optional<uint64_t> message_id;
  bool operator==(const MessageMetadataProduct&) const = default;
};
struct TrainingMetadata {
  double weight = 0.0;
  bool is_synthetic = false;
  // Compares weight as a double, so a record with a NaN weight is not equal even to its own copy;
  // a test with NaN has to compare bits.
  bool operator==(const TrainingMetadata&) const = default;
};
struct MessageMetadata {
  std::optional<MessageMetadataProduct> product_metadata;
  std::optional<TrainingMetadata> training_metadata;
  std::optional<std::string> tool_call_id;
  std::optional<double> tool_call_duration_seconds;
  bool operator==(const MessageMetadata&) const = default;
};

using Content = std::variant<Text, AudioPointer, ModelEndSampling, Thinking, InvokeTool, ThinkingEffort>;

// The content sits in a shared box, as a message's does: serialized through an
// accessor pair, the box itself invisible.
struct Message {
  Author author;
  std::string channel;
  std::optional<MessageChannel> channel_enum;
  std::optional<MessageMetadata> message_metadata;
  // Must not be null: equality and message_content dereference it without a check. Copies of a
  // message share one box, which works because the content is const and a change replaces the
  // pointer.
  std::shared_ptr<const Content> content = std::make_shared<const Content>(ModelEndSampling{});

  friend bool operator==(const Message& a, const Message& b) {
    // Written out because a defaulted comparison would compare the shared_ptr addresses, and equal
    // contents in separate boxes would then differ.
    return a.author == b.author && a.channel == b.channel && a.channel_enum == b.channel_enum &&
           a.message_metadata == b.message_metadata && *a.content == *b.content;
  }
};
inline const Content& message_content(const Message& m) { return *m.content; }
// Puts the new content in a fresh box, so other messages that share the old one keep their
// content.
inline void set_message_content(Message& m, Content&& c) { m.content = std::make_shared<const Content>(std::move(c)); }

struct MessageList {
  std::vector<Message> messages;
  bool operator==(const MessageList&) const = default;
};

// A copy-on-write id list, serialized through a ListSchema.
struct TokenIds {
  // May be null, which view() turns into an empty span; a null list and an empty one are therefore
  // equal.
  std::shared_ptr<std::vector<uint32_t>> ids;
  std::span<const uint32_t> view() const { return ids ? std::span<const uint32_t>(*ids) : std::span<const uint32_t>(); }
  friend bool operator==(const TokenIds& a, const TokenIds& b) {
    auto x = a.view(), y = b.view();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

// An opaque tensor: serialized as its bytes; bytes starting with FF do not
// decode, and a tensor marked poisoned does not encode.
struct Tensor {
  std::vector<uint8_t> bytes;
  // Takes part in equality but not in the bytes; from_bytes leaves it false.
  bool poisoned = false;
  bool operator==(const Tensor&) const = default;
};

struct EncodedTextTokenSpan {
  TokenIds tokens;
  bool operator==(const EncodedTextTokenSpan&) const = default;
};
struct DmelTokenSpan {
  // One byte rather than none, because from_bytes refuses empty input; the bytes of a default
  // tensor here can thus be read back.
  Tensor dmel{{0x01}};
  uint32_t target_audio_token = 0;
  bool operator==(const DmelTokenSpan&) const = default;
};
struct PaddingTokenSpan {
  uint32_t num_tokens = 0;
  bool operator==(const PaddingTokenSpan&) const = default;
};
using Span = std::variant<EncodedTextTokenSpan, DmelTokenSpan, PaddingTokenSpan>;
struct TokenSpan {
  // Plain TokenSpan{} picks the first alternative, an empty EncodedTextTokenSpan; code that wants
  // the record's default has to go through record_default, which gives padding.
  Span span;
  bool operator==(const TokenSpan&) const = default;
};
struct TrainingExample {
  std::vector<TokenSpan> input_token_spans;
  std::vector<float> per_token_loss_weight_unshifted;
  bool operator==(const TrainingExample&) const = default;
};

using StreamingContentPart = std::variant<Text, Thinking>;
struct StreamingContent {
  uint32_t content_index = 0;
  // A smaller union than Content: Thinking has index 1 here but 3 there, so an index from one must
  // not be used with the other.
  StreamingContentPart content;
  bool operator==(const StreamingContent&) const = default;
};

}  // namespace wkz::serde::toy

namespace wkz::serde {

// Builds the schema of a record with one field. The # operator turns the C++ names into the schema
// strings, so renaming a member also changes the encoded key. For example (Text, text) gives the
// name "Text" and the key "text", which encodes as A4 74 65 78 74.
#define WKZ_TOY_ONE_FIELD(T, field)                                                       \
  template <>                                                                             \
  struct RecordSchema<toy::T> {                                                           \
    static constexpr std::string_view name = #T;                                          \
    static constexpr auto fields = std::make_tuple(member_field(#field, &toy::T::field)); \
  };
WKZ_TOY_ONE_FIELD(Text, text)
WKZ_TOY_ONE_FIELD(Thinking, text)
WKZ_TOY_ONE_FIELD(ThinkingEffort, millieffort)
WKZ_TOY_ONE_FIELD(MessageMetadataProduct, message_id)
WKZ_TOY_ONE_FIELD(MessageList, messages)
WKZ_TOY_ONE_FIELD(PaddingTokenSpan, num_tokens)
#undef WKZ_TOY_ONE_FIELD

template <>
struct RecordSchema<toy::ModelEndSampling> {
  static constexpr std::string_view name = "ModelEndSampling";
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct RecordSchema<toy::ToolArg> {
  static constexpr std::string_view name = "ToolArg";
  // Tuple order is the order of the map entries, so name is written before value whatever the
  // order in the struct.
  static constexpr auto fields =
      std::make_tuple(member_field("name", &toy::ToolArg::name), member_field("value", &toy::ToolArg::value));
};
template <>
struct RecordSchema<toy::InvokeTool> {
  static constexpr std::string_view name = "InvokeTool";
  // visit_field counts these from 0: name is 0, args 1, metadata 2 and tool_call_id 3. Inserting a
  // field earlier shifts those indexes as well as the encoded bytes.
  static constexpr auto fields = std::make_tuple(
      member_field("name", &toy::InvokeTool::name), member_field("args", &toy::InvokeTool::args),
      member_field("metadata", &toy::InvokeTool::metadata), member_field("tool_call_id", &toy::InvokeTool::tool_call_id),
      member_field("text", &toy::InvokeTool::text), member_field("headerless", &toy::InvokeTool::headerless));
};
template <>
struct EnumSchema<toy::AuthorKind> {
  static constexpr std::string_view name = "AuthorKind";
  // Indexed by the enumerator's value: kTool is 2 and picks "Tool", written as A4 54 6F 6F 6C.
  static constexpr std::array<std::string_view, 4> variants = {"User", "Model", "Tool", "System"};
};
template <>
struct EnumSchema<toy::MessageChannel> {
  static constexpr std::string_view name = "MessageChannel";
  // kToolArtifact is 4 and picks the last entry. The fixed size makes a surplus name a compile
  // error, but a forgotten one would only leave an empty name at the end.
  static constexpr std::array<std::string_view, 5> variants = {"Main", "Analysis", "Final", "Commentary",
                                                               "ToolArtifact"};
};
template <>
struct EnumSchema<toy::AudioFormat> {
  static constexpr std::string_view name = "AudioFormat";
  static constexpr std::array<std::string_view, 5> variants = {"Wav", "Mp3", "Flac", "Dmel", "Mel"};
};
template <>
struct RecordSchema<toy::AudioPointer> {
  static constexpr std::string_view name = "AudioPointer";
  static constexpr auto fields = std::make_tuple(
      member_field("location", &toy::AudioPointer::location), member_field("format", &toy::AudioPointer::format),
      member_field("num_frames", &toy::AudioPointer::num_frames),
      member_field("sample_rate", &toy::AudioPointer::sample_rate));
};
template <>
struct RecordSchema<toy::Author> {
  static constexpr std::string_view name = "Author";
  static constexpr auto fields =
      std::make_tuple(member_field("kind", &toy::Author::kind), member_field("name", &toy::Author::name));
};
template <>
struct RecordSchema<toy::TrainingMetadata> {
  static constexpr std::string_view name = "TrainingMetadata";
  static constexpr auto fields = std::make_tuple(member_field("weight", &toy::TrainingMetadata::weight),
                                                 member_field("is_synthetic", &toy::TrainingMetadata::is_synthetic));
};
template <>
struct RecordSchema<toy::MessageMetadata> {
  static constexpr std::string_view name = "MessageMetadata";
  static constexpr auto fields =
      std::make_tuple(member_field("product_metadata", &toy::MessageMetadata::product_metadata),
                      member_field("training_metadata", &toy::MessageMetadata::training_metadata),
                      member_field("tool_call_id", &toy::MessageMetadata::tool_call_id),
                      member_field("tool_call_duration_seconds", &toy::MessageMetadata::tool_call_duration_seconds));
};
template <>
struct UnionSchema<toy::Content> {
  static constexpr std::string_view name = "Content";
  // Must follow the order of the variant's alternatives, since the active index picks the name:
  // index 4 is InvokeTool, written as a one-entry map (81) with that name as its key.
  static constexpr std::array<std::string_view, 6> variants = {"Text",     "AudioPointer", "ModelEndSampling",
                                                               "Thinking", "InvokeTool",   "ThinkingEffort"};
};
template <>
struct RecordSchema<toy::Message> {
  static constexpr std::string_view name = "Message";
  // The content entry cannot use a member pointer like the others, as its member is a shared_ptr
  // and not a Content. It stands last, so "content" has field index 4.
  static constexpr auto fields = std::make_tuple(
      member_field("author", &toy::Message::author), member_field("channel", &toy::Message::channel),
      member_field("channel_enum", &toy::Message::channel_enum),
      member_field("message_metadata", &toy::Message::message_metadata),
      accessor_field<toy::Message, toy::Content>("content", &toy::message_content, &toy::set_message_content));
};
template <>
struct ListSchema<toy::TokenIds> {
  using element_type = uint32_t;
  // Borrows the ids without copying; the span is valid only while the list's vector lives and is
  // not resized.
  static std::span<const uint32_t> view(const toy::TokenIds& ids) { return ids.view(); }
  // Takes over the vector's storage by move; an empty vector gives a non-null pointer, which still
  // compares equal to a null list.
  static toy::TokenIds from_vector(std::vector<uint32_t>&& ids) {
    return toy::TokenIds{std::make_shared<std::vector<uint32_t>>(std::move(ids))};
  }
};
template <>
struct BlobSchema<toy::Tensor> {
  static std::expected<std::vector<uint8_t>, std::string> to_bytes(const toy::Tensor& t) {
    // Checked before the bytes are copied; this text comes out unchanged as the error of the whole
    // encode call, even from a tensor deep inside a list.
    if (t.poisoned) return std::unexpected(std::string("failed to serialize tensor: INTERNAL: mutex poisoned"));
    return t.bytes;
  }
  static std::expected<toy::Tensor, std::string> from_bytes(std::span<const uint8_t> bytes) {
    // The empty test has to come first, because bytes[0] needs at least one byte.
    if (bytes.empty() || bytes[0] == 0xFF)
      return std::unexpected(std::string("failed to deserialize tensor: INVALID_ARGUMENT: bad tensor"));
    return toy::Tensor{std::vector<uint8_t>(bytes.begin(), bytes.end())};
  }
  // Gives the same text for every tensor, poisoned or not, so the contents do not show in it.
  static std::string debug_text(const toy::Tensor&) { return "ConcurrentTensor(<shared tensor>)"; }
};
template <>
struct RecordSchema<toy::EncodedTextTokenSpan> {
  static constexpr std::string_view name = "EncodedTextTokenSpan";
  static constexpr auto fields = std::make_tuple(member_field("tokens", &toy::EncodedTextTokenSpan::tokens));
};
template <>
struct RecordSchema<toy::DmelTokenSpan> {
  static constexpr std::string_view name = "DmelTokenSpan";
  static constexpr auto fields =
      std::make_tuple(member_field("dmel", &toy::DmelTokenSpan::dmel),
                      member_field("target_audio_token", &toy::DmelTokenSpan::target_audio_token));
};
template <>
struct UnionSchema<toy::Span> {
  static constexpr std::string_view name = "Span";
  // Same order as the alternatives of Span: a DmelTokenSpan has index 1 and a PaddingTokenSpan
  // index 2.
  static constexpr std::array<std::string_view, 3> variants = {"EncodedTextTokenSpan", "DmelTokenSpan",
                                                               "PaddingTokenSpan"};
};
template <>
struct RecordSchema<toy::TokenSpan> {
  static constexpr std::string_view name = "TokenSpan";
  static constexpr auto fields = std::make_tuple(member_field("span", &toy::TokenSpan::span));
  // The default span is the padding variant, not the first alternative.
  static toy::TokenSpan default_value() { return {toy::PaddingTokenSpan{}}; }
};
template <>
struct RecordSchema<toy::TrainingExample> {
  static constexpr std::string_view name = "TrainingExample";
  // The second key has 31 letters, the most that a one-byte string header can state, hence BF in
  // the encoded form.
  static constexpr auto fields = std::make_tuple(
      member_field("input_token_spans", &toy::TrainingExample::input_token_spans),
      member_field("per_token_loss_weight_unshifted", &toy::TrainingExample::per_token_loss_weight_unshifted));
};
template <>
struct UnionSchema<toy::StreamingContentPart> {
  // The same schema name as toy::Content, though the type is another one, so the name alone does
  // not identify a union.
  static constexpr std::string_view name = "Content";
  static constexpr std::array<std::string_view, 2> variants = {"Text", "Thinking"};
};
template <>
struct RecordSchema<toy::StreamingContent> {
  static constexpr std::string_view name = "StreamingContent";
  static constexpr auto fields = std::make_tuple(member_field("content_index", &toy::StreamingContent::content_index),
                                                 member_field("content", &toy::StreamingContent::content));
};

}  // namespace wkz::serde
