// Content that points at media without holding it: images and audio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "chat/media_format.h"
#include "serde/record.h"

namespace wkz::chat {

// An image by location and size, with an optional presentation size. No rule
// holds here: sizes are checked when the pointer is encoded.
struct ImagePointer {
  std::string location;
  ImageFormat format = ImageFormat::kPng;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint32_t> override_width;
  std::optional<uint32_t> override_height;

  bool operator==(const ImagePointer&) const = default;
};

// Audio by location (a local path or a base64 data URI), format, frame count
// and sample rate. The audio loader checks what it needs when it loads.
struct AudioPointer {
  std::string location;
  AudioFormat format = AudioFormat::kWav;
  uint32_t num_frames = 0;
  uint32_t sample_rate = 0;

  bool operator==(const AudioPointer&) const = default;
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::ImagePointer> {
  static constexpr std::string_view name = "ImagePointer";
  static constexpr auto fields = std::make_tuple(
      member_field("location", &chat::ImagePointer::location), member_field("format", &chat::ImagePointer::format),
      member_field("width", &chat::ImagePointer::width), member_field("height", &chat::ImagePointer::height),
      member_field("override_width", &chat::ImagePointer::override_width),
      member_field("override_height", &chat::ImagePointer::override_height));
};

template <>
struct RecordSchema<chat::AudioPointer> {
  static constexpr std::string_view name = "AudioPointer";
  static constexpr auto fields = std::make_tuple(
      member_field("location", &chat::AudioPointer::location), member_field("format", &chat::AudioPointer::format),
      member_field("num_frames", &chat::AudioPointer::num_frames),
      member_field("sample_rate", &chat::AudioPointer::sample_rate));
};

}  // namespace wkz::serde
