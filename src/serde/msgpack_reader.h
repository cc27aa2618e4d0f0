// MessagePack input: a pull reader over borrowed bytes with one look-ahead
// marker and a nesting budget. The readers of described values
// (msgpack_decode.h) ask it for the kind they expect next; it never builds a
// generic value tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wkz::serde {

enum class MsgpackErrorKind : uint8_t {
  kMarkerReadFailed,  // "IO error while reading marker: {}"
  kDataReadFailed,    // "IO error while reading data: {}"
  kWrongMarker,       // "wrong msgpack marker {}"
  kWrongLength,       // "array had incorrect length, expected {}"
  kPlain,             // a message of its own
  kInvalidUtf8,       // "string found to be invalid utf8: {}"
  kDepthLimit,        // "depth limit exceeded"
};

struct MsgpackDecodeError {
  MsgpackErrorKind kind;
  std::string text;
  bool operator==(const MsgpackDecodeError&) const = default;
};

template <class T>
using MsgpackReadResult = std::expected<T, MsgpackDecodeError>;

// Marker families, as a reader sees the first byte of a value.
enum class MarkerFamily : uint8_t {
  kUInt,      // positive fixint, uint 8..64
  kInt,       // negative fixint, int 8..64 (whatever the value)
  kNil,
  kReserved,  // C1
  kBool,
  kFloat32,
  kFloat64,
  kStr,
  kBin,
  kArray,
  kMap,
  kExt,       // ext 8..32, fixext 1..16
};

MarkerFamily marker_family(uint8_t marker);
// "FixPos(5)", "FixNeg(-3)", "FixMap(2)", "FixArray(0)", "FixStr(3)", "Null",
// "Reserved", "U32", "Str8", ...
std::string marker_name(uint8_t marker);

// An integer value met in the input, with the family of its marker.
struct MsgpackInteger {
  bool negative = false;  // then `value` holds the two's complement of an int64
  uint64_t value = 0;
  bool signed_form = false;

  int64_t as_signed() const { return static_cast<int64_t>(value); }
  std::string description() const;
};

// "string found to be invalid utf8: ...", or nothing for valid UTF-8.
std::optional<MsgpackDecodeError> msgpack_utf8_error(std::span<const uint8_t> bytes);

MsgpackDecodeError msgpack_plain_error(std::string text);
MsgpackDecodeError msgpack_wrong_marker(uint8_t marker);
MsgpackDecodeError msgpack_wrong_length(size_t expected);

class MsgpackReader {
 public:
  static constexpr uint16_t kDepthBudget = 1024;

  explicit MsgpackReader(std::span<const uint8_t> input) : input_(input) {}

  size_t remaining() const { return input_.size() - position_; }

  // The marker in the look-ahead slot, else the next byte.
  MsgpackReadResult<uint8_t> take_marker();
  void put_back(uint8_t marker) { peeked_ = marker; }

  // The data that follows a taken marker.
  MsgpackReadResult<MsgpackInteger> read_integer(uint8_t marker);
  MsgpackReadResult<double> read_float(uint8_t marker);  // F32 widened
  MsgpackReadResult<float> read_float32(uint8_t marker);  // F64 narrowed
  // Length of a str, bin or ext, count of an array or map (not of fixext).
  MsgpackReadResult<size_t> read_length(uint8_t marker);
  // The next `length` bytes, borrowed from the input.
  MsgpackReadResult<std::span<const uint8_t>> read_body(size_t length);

  // One nesting level: entering fails with the depth limit when the budget is
  // used up; the caller gives the level back with leave() once done.
  MsgpackReadResult<void> enter();
  void leave() { ++depth_; }

  // The invalid-type error for a value refused where `expected` was wanted:
  // reads as much of the value as its description needs (a container takes a
  // level first; a str must be UTF-8 to be described).
  MsgpackDecodeError refuse(uint8_t marker, std::string_view expected);

  // Reads and discards exactly one value.
  MsgpackReadResult<void> skip_value();

 private:
  MsgpackReadResult<uint64_t> read_be(int bytes);

  std::span<const uint8_t> input_;
  size_t position_ = 0;
  std::optional<uint8_t> peeked_;
  uint16_t depth_ = kDepthBudget;
};

}  // namespace wkz::serde
