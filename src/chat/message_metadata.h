// Optional facts about a message that do not change how its content reads.
// No field is validated: any id, weight or duration is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "serde/record.h"

namespace wkz::chat {

struct MessageMetadataProduct {
  std::optional<uint64_t> message_id;
  bool operator==(const MessageMetadataProduct&) const = default;
};

// `weight` is the loss weight of the message; training narrows it to float.
// Equality compares floats as numbers: NaN never equal, 0.0 == -0.0.
struct TrainingMetadata {
  double weight = 0.0;
  bool is_synthetic = false;
  bool operator==(const TrainingMetadata&) const = default;
};

struct MessageMetadata {
  std::optional<MessageMetadataProduct> product_metadata;
  std::optional<TrainingMetadata> training_metadata;
  std::optional<std::string> tool_call_id;
  std::optional<double> tool_call_duration_seconds;

  // Metadata holding only training metadata.
  static MessageMetadata training(double weight, bool is_synthetic) {
    MessageMetadata out;
    out.training_metadata = TrainingMetadata{weight, is_synthetic};
    return out;
  }

  bool operator==(const MessageMetadata&) const = default;
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::MessageMetadataProduct> {
  static constexpr std::string_view name = "MessageMetadataProduct";
  static constexpr auto fields = std::make_tuple(member_field("message_id", &chat::MessageMetadataProduct::message_id));
};

template <>
struct RecordSchema<chat::TrainingMetadata> {
  static constexpr std::string_view name = "TrainingMetadata";
  static constexpr auto fields = std::make_tuple(member_field("weight", &chat::TrainingMetadata::weight),
                                                 member_field("is_synthetic", &chat::TrainingMetadata::is_synthetic));
};

template <>
struct RecordSchema<chat::MessageMetadata> {
  static constexpr std::string_view name = "MessageMetadata";
  static constexpr auto fields =
      std::make_tuple(member_field("product_metadata", &chat::MessageMetadata::product_metadata),
                      member_field("training_metadata", &chat::MessageMetadata::training_metadata),
                      member_field("tool_call_id", &chat::MessageMetadata::tool_call_id),
                      member_field("tool_call_duration_seconds", &chat::MessageMetadata::tool_call_duration_seconds));
};

}  // namespace wkz::serde
