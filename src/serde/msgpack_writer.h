// MessagePack output: markers in their smallest form, big-endian lengths and
// numbers, appended to one growable buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::serde {

struct MsgpackEncodeError {
  std::string text;
  bool operator==(const MsgpackEncodeError&) const = default;
};

using MsgpackEncodeResult = std::expected<void, MsgpackEncodeError>;

// The text of a write that could not allocate its output.
inline constexpr std::string_view kMsgpackWriteFailedText =
    "invalid value write: error while writing multi-byte MessagePack value";

class MsgpackWriter {
 public:
  std::vector<uint8_t>& buffer() { return buffer_; }
  std::vector<uint8_t> take() && { return std::move(buffer_); }

  void write_nil() { buffer_.push_back(0xC0); }
  void write_bool(bool value) { buffer_.push_back(value ? 0xC3 : 0xC2); }
  void write_uint(uint64_t value);
  void write_f64(double value);
  void write_f32(float value);

  // Headers fail only for a size no MessagePack header can state (above
  // 2^32 - 1); nothing is written then.
  MsgpackEncodeResult write_map_header(size_t entries);
  MsgpackEncodeResult write_array_header(size_t elements);
  MsgpackEncodeResult write_str(std::string_view text);
  MsgpackEncodeResult write_bin(std::span<const uint8_t> bytes);

 private:
  void put_be(uint64_t value, int bytes);
  std::vector<uint8_t> buffer_;
};

// "length {} does not fit a MessagePack {} header": a string, blob or list
// above 4294967295 bytes or elements.
MsgpackEncodeError msgpack_length_error(size_t length, std::string_view what);

}  // namespace wkz::serde
