// Container formats of the media that messages point to.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "chat/enum_schema.h"
#include "serde/record.h"

namespace wkz::chat {

// The values 0 to 2 are also positions in the variants and keys arrays of the EnumSchema
// specialization below: kJpeg = 1 lines up with "Jpeg" and "jpeg". A new format needs its number
// and both array entries in the same place, with both array sizes raised to match.
enum class ImageFormat : uint32_t {
  kPng = 0,
  kJpeg = 1,
  kWebp = 2,
};

enum class AudioFormat : uint32_t {
  kWav = 0,
  kMp3 = 1,
  kFlac = 2,
  kDmel = 3,
  kMel = 4,
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct EnumSchema<chat::ImageFormat> {
  static constexpr std::string_view name = "ImageFormat";
  static constexpr std::array<std::string_view, 3> variants = {"Png", "Jpeg", "Webp"};
  static constexpr std::array<std::string_view, 3> keys = {"png", "jpeg", "webp"};
};

template <>
struct EnumSchema<chat::AudioFormat> {
  // These names differ from the keys only in capitals. Both arrays follow the order of the
  // AudioFormat ids, so kDmel = 3 sits at index 3 in each.
  static constexpr std::string_view name = "AudioFormat";
  static constexpr std::array<std::string_view, 5> variants = {"Wav", "Mp3", "Flac", "Dmel", "Mel"};
  static constexpr std::array<std::string_view, 5> keys = {"wav", "mp3", "flac", "dmel", "mel"};
};

}  // namespace wkz::serde
