// Loss weights of single messages, as the training-example builders read them.
// The forms over a training weight take the `weight` of the message's training
// metadata, absent when the message has no metadata or its metadata has no
// training metadata; the forms over a Message read it from the message.
#pragma once

#include <optional>

#include "chat/message.h"

namespace wkz::spans {

inline std::optional<double> training_weight(const chat::Message& message) {
  if (message.message_metadata && message.message_metadata->training_metadata) {
    return message.message_metadata->training_metadata->weight;
  }
  return std::nullopt;
}

// The training weight narrowed to float (round to nearest; a weight beyond the
// float range becomes infinite); 1.0 when absent.
inline float message_loss_weight(std::optional<double> training_weight) {
  return training_weight ? static_cast<float>(*training_weight) : 1.0f;
}

// The loss weight of an end-of-sampling message; absent for any other message.
inline std::optional<float> model_end_sampling_weight(bool is_end_sampling, std::optional<double> training_weight) {
  if (!is_end_sampling) return std::nullopt;
  return message_loss_weight(training_weight);
}

// The default trainable rule: model-authored, and no training weight or one
// greater than 0 compared as double (NaN and 0 are not trainable).
inline bool default_rule_trainable(bool model_authored, std::optional<double> training_weight) {
  return model_authored && (!training_weight || *training_weight > 0.0);
}

// The model rule of the Kimi and harmony renderers: model-authored, not an
// end-of-sampling marker, and a loss weight greater than 0 compared as float
// (so 1e-300 is not trainable).
inline bool model_rule_trainable(bool model_authored, bool is_end_sampling, std::optional<double> training_weight) {
  return model_authored && !is_end_sampling && message_loss_weight(training_weight) > 0.0f;
}

inline float message_loss_weight(const chat::Message& message) {
  return message_loss_weight(training_weight(message));
}

// `message` may be null (no message).
inline std::optional<float> model_end_sampling_weight(const chat::Message* message) {
  if (!message) return std::nullopt;
  return model_end_sampling_weight(message->content_kind() == chat::ContentKind::kModelEndSampling,
                                   training_weight(*message));
}

inline bool default_rule_trainable(const chat::Message& message) {
  return default_rule_trainable(message.author.kind == chat::AuthorKind::kModel, training_weight(message));
}

inline bool model_rule_trainable(const chat::Message& message) {
  return model_rule_trainable(message.author.kind == chat::AuthorKind::kModel,
                              message.content_kind() == chat::ContentKind::kModelEndSampling,
                              training_weight(message));
}

}  // namespace wkz::spans
