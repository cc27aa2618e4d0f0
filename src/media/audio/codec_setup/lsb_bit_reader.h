// Bit fields read least significant bit first, as Vorbis stores them. Past
// the end it reads zeros, as FFmpeg's reader does over its padding, and says
// so through `past_end`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wkz::media::codec_setup {

class LsbBitReader {
 public:
  explicit LsbBitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint32_t read(unsigned bits) {
    uint32_t value = 0;
    for (unsigned i = 0; i < bits; ++i) {
      const size_t byte = position_ >> 3;
      if (byte >= bytes_.size()) {
        position_ += bits - i;
        return value;
      }
      value |= static_cast<uint32_t>((bytes_[byte] >> (position_ & 7)) & 1) << i;
      ++position_;
    }
    return value;
  }

  bool past_end() const { return position_ > bytes_.size() * 8; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace wkz::media::codec_setup
