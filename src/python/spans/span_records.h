// The records behind the span classes and their serialization descriptors.
//
// The four kind classes hold the native span records as they are. TokenSpan
// and TrainingExample need a record of their own: their serialized forms wrap
// every span in a one-field `span` map, which the native variant and the
// native example's span list do not have. Conversions between those records
// and the native values move spans, so text buffers and tensor handles stay
// shared.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "media/tensor/concurrent_tensor.h"
#include "chat/serde_schemas.h"
#include "serde/record.h"
#include "spans/concurrent_dmel_tensor.h"
#include "spans/token_span.h"
#include "spans/training_example.h"

namespace wkz::py {

// The payload of a TokenSpan object.
struct TokenSpanRecord {
  spans::TokenSpan span = spans::PaddingTokenSpan{};

  bool operator==(const TokenSpanRecord&) const = default;
};

// The payload of a TrainingExample object. The weight count is not tied to
// the spans' token count: nothing here indexes one by the other.
struct TrainingExampleRecord {
  std::vector<TokenSpanRecord> input_token_spans;
  std::vector<float> per_token_loss_weight_unshifted;

  bool operator==(const TrainingExampleRecord&) const = default;
};

inline TrainingExampleRecord to_record(spans::TrainingExample example) {
  TrainingExampleRecord record;
  record.input_token_spans.reserve(example.input_token_spans.size());
  for (auto& span : example.input_token_spans) record.input_token_spans.push_back(TokenSpanRecord{std::move(span)});
  record.per_token_loss_weight_unshifted = std::move(example.per_token_loss_weight_unshifted);
  return record;
}

inline spans::TrainingExample to_native(TrainingExampleRecord record) {
  spans::TrainingExample example;
  example.input_token_spans.reserve(record.input_token_spans.size());
  for (auto& span : record.input_token_spans) example.input_token_spans.push_back(std::move(span.span));
  example.per_token_loss_weight_unshifted = std::move(record.per_token_loss_weight_unshifted);
  return example;
}

// The dmel tensor a span's handle stands for. A handle that native code left
// empty stands for the default tensor (a zero-dimensional float32 zero), the
// same tensor a reader gives a span without `dmel`.
inline media::ConcurrentTensor dmel_tensor_or_default(const spans::DmelTensorHandle& handle) {
  if (const media::ConcurrentTensor* tensor = spans::concurrent_tensor_of(handle)) return *tensor;
  return media::ConcurrentTensor::default_value();
}

inline spans::DmelTensorHandle default_dmel_handle() {
  return spans::make_dmel_tensor(media::ConcurrentTensor::default_value());
}

}  // namespace wkz::py

namespace wkz::serde {

template <>
struct ListSchema<spans::TokenIds> {
  using element_type = spans::TokenId;
  static std::span<const spans::TokenId> view(const spans::TokenIds& ids) { return ids.view(); }
  static spans::TokenIds from_vector(std::vector<spans::TokenId>&& ids) { return spans::TokenIds(std::move(ids)); }
};

template <>
struct BlobSchema<spans::DmelTensorHandle> {
  static std::expected<std::vector<uint8_t>, std::string> to_bytes(const spans::DmelTensorHandle& handle) {
    auto bytes = py::dmel_tensor_or_default(handle).to_container_bytes();
    if (!bytes) return std::unexpected("failed to serialize tensor: " + bytes.error().to_string());
    return std::move(*bytes);
  }
  static std::expected<spans::DmelTensorHandle, std::string> from_bytes(std::span<const uint8_t> bytes) {
    auto tensor = media::ConcurrentTensor::from_container_bytes(bytes);
    if (!tensor) return std::unexpected("failed to deserialize tensor: " + tensor.error().to_string());
    return spans::make_dmel_tensor(std::move(*tensor));
  }
  static std::string debug_text(const spans::DmelTensorHandle&) { return media::ConcurrentTensor::debug_string(); }
};

template <>
struct RecordSchema<spans::EncodedTextTokenSpan> {
  static constexpr std::string_view name = "EncodedTextTokenSpan";
  static constexpr auto fields = std::make_tuple(serde::member_field("tokens", &spans::EncodedTextTokenSpan::tokens));
};

template <>
struct RecordSchema<spans::ImageAssetPointerTokenSpan> {
  using S = spans::ImageAssetPointerTokenSpan;
  static constexpr std::string_view name = "ImageAssetPointerTokenSpan";
  static constexpr auto fields =
      std::make_tuple(serde::member_field("location", &S::location), serde::member_field("format", &S::format),
                      serde::member_field("width", &S::width), serde::member_field("height", &S::height),
                      serde::member_field("num_tokens", &S::num_tokens), serde::member_field("virtual_width", &S::virtual_width),
                      serde::member_field("virtual_height", &S::virtual_height));
};

template <>
struct RecordSchema<spans::DmelTokenSpan> {
  static constexpr std::string_view name = "DmelTokenSpan";
  static constexpr auto fields =
      std::make_tuple(serde::member_field("dmel", &spans::DmelTokenSpan::dmel),
                      serde::member_field("target_audio_token", &spans::DmelTokenSpan::target_audio_token));
  static spans::DmelTokenSpan default_value() { return spans::DmelTokenSpan{py::default_dmel_handle(), 0}; }
};

template <>
struct RecordSchema<spans::PaddingTokenSpan> {
  static constexpr std::string_view name = "PaddingTokenSpan";
  static constexpr auto fields = std::make_tuple(serde::member_field("num_tokens", &spans::PaddingTokenSpan::num_tokens));
};

template <>
struct UnionSchema<spans::TokenSpan> {
  static constexpr std::string_view name = "Span";
  static constexpr std::array<std::string_view, 4> variants = {"EncodedTextTokenSpan", "ImageAssetPointerTokenSpan",
                                                               "DmelTokenSpan", "PaddingTokenSpan"};
};

template <>
struct RecordSchema<py::TokenSpanRecord> {
  static constexpr std::string_view name = "TokenSpan";
  static constexpr auto fields = std::make_tuple(serde::member_field("span", &py::TokenSpanRecord::span));
  static py::TokenSpanRecord default_value() { return {}; }
};

template <>
struct RecordSchema<py::TrainingExampleRecord> {
  using E = py::TrainingExampleRecord;
  static constexpr std::string_view name = "TrainingExample";
  static constexpr auto fields =
      std::make_tuple(serde::member_field("input_token_spans", &E::input_token_spans),
                      serde::member_field("per_token_loss_weight_unshifted", &E::per_token_loss_weight_unshifted));
};

}  // namespace wkz::serde
