/*
 * Walks a MessagePack byte buffer one marker at a time and supplies the error values the typed
 * readers return. take_marker yields the leading byte, marker_family sorts it, and the read
 * functions given that marker consume what follows it through read_be and read_body. These share
 * position_, a possibly pending marker in peeked_, and depth_, which limits nesting through enter
 * and leave. The marker passed to a read function must be the one just taken, since it alone tells
 * how many bytes come next. refuse and skip_value build on the same functions, to describe an
 * unwanted value or to step over it.
 */
#include "serde/msgpack_reader.h"

#include <bit>
#include <utility>

#include "core/utf8.h"
#include "serde/error_text.h"
#include "serde/float_narrowing.h"

namespace wkz::serde {
namespace {

constexpr std::string_view kFillFailed = "failed to fill whole buffer";
constexpr std::string_view kUnexpectedEof = "unexpected end of file";

MsgpackDecodeError data_read_failed(std::string_view detail) {
  return {MsgpackErrorKind::kDataReadFailed, "IO error while reading data: " + std::string(detail)};
}

}  // namespace

// The ranges that pack a value or length into the marker are tested first, which leaves 0xC0 to
// 0xDF for the switch. The result names the kind, not the width: 0x05 and 0xCF are both kUInt.
MarkerFamily marker_family(uint8_t m) {
  if (m <= 0x7F) return MarkerFamily::kUInt;
  if (m <= 0x8F) return MarkerFamily::kMap;
  if (m <= 0x9F) return MarkerFamily::kArray;
  if (m <= 0xBF) return MarkerFamily::kStr;
  if (m >= 0xE0) return MarkerFamily::kInt;
  switch (m) {
    case 0xC0: return MarkerFamily::kNil;
    case 0xC1: return MarkerFamily::kReserved;
    case 0xC2:
    case 0xC3: return MarkerFamily::kBool;
    case 0xC4:
    case 0xC5:
    case 0xC6: return MarkerFamily::kBin;
    case 0xC7:
    case 0xC8:
    case 0xC9: return MarkerFamily::kExt;
    case 0xCA: return MarkerFamily::kFloat32;
    case 0xCB: return MarkerFamily::kFloat64;
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF: return MarkerFamily::kUInt;
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: return MarkerFamily::kInt;
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8: return MarkerFamily::kExt;
    case 0xD9:
    case 0xDA:
    case 0xDB: return MarkerFamily::kStr;
    case 0xDC:
    case 0xDD: return MarkerFamily::kArray;
    default: return MarkerFamily::kMap;  // DE, DF
  }
}

std::string marker_name(uint8_t m) {
  if (m <= 0x7F) return "FixPos(" + std::to_string(m) + ")";
  if (m <= 0x8F) return "FixMap(" + std::to_string(m & 0x0F) + ")";
  if (m <= 0x9F) return "FixArray(" + std::to_string(m & 0x0F) + ")";
  if (m <= 0xBF) return "FixStr(" + std::to_string(m & 0x1F) + ")";
  // The byte is reinterpreted as signed, so 0xFF prints as FixNeg(-1) and 0xE0 as FixNeg(-32).
  if (m >= 0xE0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<int8_t>(m))) + ")";
  // One name for each marker from 0xC0 to 0xDF, in order, because the marker minus 0xC0 is the
  // index: 0xC4 gives 4, "Bin8". An entry added or moved would shift the names after it.
  static constexpr std::string_view kNames[] = {
      "Null",     "Reserved", "False",    "True",     "Bin8",   "Bin16",  "Bin32",  "Ext8",
      "Ext16",    "Ext32",    "F32",      "F64",      "U8",     "U16",    "U32",    "U64",
      "I8",       "I16",      "I32",      "I64",      "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16",    "Str32",    "Array16", "Array32", "Map16",  "Map32"};
  return std::string(kNames[m - 0xC0]);
}

// Negative values go through as_signed because value alone would print -1 as 18446744073709551615.
std::string MsgpackInteger::description() const {
  return negative ? integer_description(as_signed()) : integer_description(value);
}

std::optional<MsgpackDecodeError> msgpack_utf8_error(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto error = find_utf8_error(text);
  if (!error) return std::nullopt;
  std::string detail =
      error->error_len == 0
          ? "incomplete utf-8 byte sequence from index " + std::to_string(error->valid_up_to)
          : "invalid utf-8 sequence of " + std::to_string(error->error_len) + " bytes from index " +
                std::to_string(error->valid_up_to);
  return MsgpackDecodeError{MsgpackErrorKind::kInvalidUtf8, "string found to be invalid utf8: " + detail};
}

MsgpackDecodeError msgpack_plain_error(std::string text) { return {MsgpackErrorKind::kPlain, std::move(text)}; }

MsgpackDecodeError msgpack_wrong_marker(uint8_t marker) {
  return {MsgpackErrorKind::kWrongMarker, "wrong msgpack marker " + marker_name(marker)};
}

MsgpackDecodeError msgpack_wrong_length(size_t expected) {
  return {MsgpackErrorKind::kWrongLength, "array had incorrect length, expected " + std::to_string(expected)};
}

MsgpackReadResult<uint8_t> MsgpackReader::take_marker() {
  // A pending marker is handed out before any new input and cleared in the same step, so it is
  // seen once. position_ does not move, as it is already past that byte.
  if (peeked_) return std::exchange(peeked_, std::nullopt).value();
  if (position_ >= input_.size()) {
    return std::unexpected(MsgpackDecodeError{MsgpackErrorKind::kMarkerReadFailed,
                                              "IO error while reading marker: " + std::string(kFillFailed)});
  }
  return input_[position_++];
}

MsgpackReadResult<uint64_t> MsgpackReader::read_be(int bytes) {
  if (remaining() < static_cast<size_t>(bytes)) {
    // A short read uses up the remaining input, so a later read cannot take the leftover bytes for
    // a new value.
    position_ = input_.size();
    return std::unexpected(data_read_failed(kFillFailed));
  }
  uint64_t value = 0;
  // Most significant byte first: 01 02 gives 1, then (1 << 8) | 2 = 258. With at most 8 bytes
  // nothing is shifted out.
  for (int i = 0; i < bytes; ++i) value = (value << 8) | input_[position_++];
  return value;
}

MsgpackReadResult<std::span<const uint8_t>> MsgpackReader::read_body(size_t length) {
  // Checked before subspan, which requires the range to lie inside the input. A length of 0 passes
  // even at the end and gives an empty span.
  if (remaining() < length) {
    position_ = input_.size();
    return std::unexpected(data_read_failed(kUnexpectedEof));
  }
  // The span points into the input, so callers that keep the bytes must copy them.
  auto body = input_.subspan(position_, length);
  position_ += length;
  return body;
}

// Expects a marker of family kUInt or kInt; whatever the earlier tests do not catch is treated as
// 0xD0 to 0xD3.
MsgpackReadResult<MsgpackInteger> MsgpackReader::read_integer(uint8_t m) {
  MsgpackInteger out;
  if (m <= 0x7F) {
    out.value = m;
    return out;
  }
  if (m >= 0xE0) {
    out.signed_form = out.negative = true;
    // Widening through int8_t extends the sign: 0xE0 becomes -32, stored as 2^64-32.
    out.value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
    return out;
  }
  if (m >= 0xCC && m <= 0xCF) {
    // The width doubles with each marker: 0xCC reads 1 byte, 0xCD 2, 0xCE 4 and 0xCF 8.
    auto v = read_be(1 << (m - 0xCC));
    if (!v) return std::unexpected(std::move(v.error()));
    out.value = *v;
    return out;
  }
  // int 8..64: sign-extend from the field's width.
  int bytes = 1 << (m - 0xD0);
  auto v = read_be(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  int shift = 64 - 8 * bytes;
  // Moves the field's top bit to bit 63, then shifts back arithmetically to copy the sign down.
  // For D1 FF FE, shift is 48 and 0xFFFE becomes -2; for 8 bytes, shift is 0 and the value stays
  // as it is.
  int64_t s = static_cast<int64_t>(*v << shift) >> shift;
  // Records that the encoding was signed, which holds for D0 05 too, although negative is false
  // there.
  out.signed_form = true;
  out.negative = s < 0;
  out.value = static_cast<uint64_t>(s);
  return out;
}

MsgpackReadResult<double> MsgpackReader::read_float(uint8_t m) {
  if (m == 0xCA) {
    auto v = read_be(4);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*v)));
  }
  auto v = read_be(8);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::bit_cast<double>(*v);
}

MsgpackReadResult<float> MsgpackReader::read_float32(uint8_t m) {
  if (m == 0xCA) {
    auto v = read_be(4);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::bit_cast<float>(static_cast<uint32_t>(*v));
  }
  auto v = read_be(8);
  if (!v) return std::unexpected(std::move(v.error()));
  // The double is narrowed by the shared helper rather than by a plain cast.
  return narrow_to_float(std::bit_cast<double>(*v));
}

MsgpackReadResult<size_t> MsgpackReader::read_length(uint8_t m) {
  int bytes = 0;
  switch (marker_family(m)) {
    case MarkerFamily::kStr:
      // Short strings keep their length in the low five bits, so 0xA5 means 5 bytes; short arrays
      // and maps use the low four.
      if (m <= 0xBF) return size_t{m & 0x1Fu};
      bytes = 1 << (m - 0xD9);
      break;
    case MarkerFamily::kArray:
      if (m <= 0x9F) return size_t{m & 0x0Fu};
      bytes = m == 0xDC ? 2 : 4;
      break;
    case MarkerFamily::kMap:
      if (m <= 0x8F) return size_t{m & 0x0Fu};
      bytes = m == 0xDE ? 2 : 4;
      break;
    case MarkerFamily::kBin:
      bytes = 1 << (m - 0xC4);
      break;
    case MarkerFamily::kExt:
      // The fixed extension sizes are powers of two, from 1 byte for 0xD4 to 16 for 0xD8. The
      // extension's type byte is not counted.
      if (m >= 0xD4) return size_t{1u} << (m - 0xD4);
      bytes = 1 << (m - 0xC7);
      break;
    default:
      // Other families have no length, so nothing is consumed.
      return size_t{0};
  }
  auto v = read_be(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<size_t>(*v);
}

MsgpackReadResult<void> MsgpackReader::enter() {
  // depth_ counts down the levels left, and reaching 0 is the refusal. Starting from 3, two levels
  // open and the third fails. The count is restored on failure, so leave() belongs only after a
  // successful enter().
  if (--depth_ == 0) {
    ++depth_;
    return std::unexpected(MsgpackDecodeError{MsgpackErrorKind::kDepthLimit, "depth limit exceeded"});
  }
  return {};
}

// Reads scalars, strings and bins in full before describing them, so a truncated payload is
// reported as a read error rather than a type error. For arrays and maps just the length is read;
// their elements stay in the input.
MsgpackDecodeError MsgpackReader::refuse(uint8_t m, std::string_view expected) {
  std::string unexpected;
  switch (marker_family(m)) {
    case MarkerFamily::kReserved:
      return msgpack_wrong_marker(m);
    case MarkerFamily::kNil:
      unexpected = "unit value";
      break;
    case MarkerFamily::kBool:
      unexpected = boolean_description(m == 0xC3);
      break;
    case MarkerFamily::kUInt:
    case MarkerFamily::kInt: {
      auto v = read_integer(m);
      if (!v) return std::move(v.error());
      unexpected = v->description();
      break;
    }
    case MarkerFamily::kFloat32:
    case MarkerFamily::kFloat64: {
      auto v = read_float(m);
      if (!v) return std::move(v.error());
      unexpected = float_description(*v);
      break;
    }
    case MarkerFamily::kStr: {
      auto length = read_length(m);
      if (!length) return std::move(length.error());
      auto body = read_body(*length);
      if (!body) return std::move(body.error());
      if (auto bad = msgpack_utf8_error(*body)) return std::move(*bad);
      unexpected = string_description(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      break;
    }
    case MarkerFamily::kBin: {
      auto length = read_length(m);
      if (!length) return std::move(length.error());
      auto body = read_body(*length);
      if (!body) return std::move(body.error());
      unexpected = "byte array";
      break;
    }
    case MarkerFamily::kArray:
    case MarkerFamily::kMap:
    case MarkerFamily::kExt: {
      MarkerFamily family = marker_family(m);
      // Fixed extensions carry their size in the marker and have no length bytes to read.
      if (family != MarkerFamily::kExt || m < 0xD4) {
        auto length = read_length(m);
        if (!length) return std::move(length.error());
      }
      // Entered and left at once just to test the limit: a container nested too deeply reports the
      // depth error, not the type mismatch.
      if (auto level = enter(); !level) return std::move(level.error());
      leave();
      unexpected = family == MarkerFamily::kArray ? "sequence" : family == MarkerFamily::kMap ? "map" : "newtype struct";
      break;
    }
  }
  return msgpack_plain_error(invalid_type_text(unexpected, expected));
}

// Consumes exactly one value, nested contents included, so that the caller stands at the next key
// or element. Numbers are read and dropped, and string bytes are not checked for UTF-8.
MsgpackReadResult<void> MsgpackReader::skip_value() {
  auto m = take_marker();
  if (!m) return std::unexpected(std::move(m.error()));
  switch (marker_family(*m)) {
    case MarkerFamily::kReserved:
      return std::unexpected(msgpack_wrong_marker(*m));
    case MarkerFamily::kNil:
    case MarkerFamily::kBool:
      return {};
    case MarkerFamily::kUInt:
    case MarkerFamily::kInt: {
      auto v = read_integer(*m);
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case MarkerFamily::kFloat32:
    case MarkerFamily::kFloat64: {
      auto v = read_float(*m);
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case MarkerFamily::kStr:
    case MarkerFamily::kBin: {
      auto length = read_length(*m);
      if (!length) return std::unexpected(std::move(length.error()));
      auto body = read_body(*length);
      if (!body) return std::unexpected(std::move(body.error()));
      return {};
    }
    case MarkerFamily::kExt: {
      auto length = read_length(*m);
      if (!length) return std::unexpected(std::move(length.error()));
      if (auto level = enter(); !level) return level;
      // One byte more than the data, for the extension's type: D4 has length 1 and takes 2 bytes.
      auto type_and_data = read_body(*length + 1);
      // Left before the result is checked, so the level is given back on success and failure
      // alike.
      leave();
      if (!type_and_data) return std::unexpected(std::move(type_and_data.error()));
      return {};
    }
    case MarkerFamily::kArray:
    case MarkerFamily::kMap: {
      auto count = read_length(*m);
      if (!count) return std::unexpected(std::move(count.error()));
      // The limit also bounds the recursion below, since each nested container uses up one level
      // before its contents are skipped.
      if (auto level = enter(); !level) return level;
      // A map entry is a key and a value, so 3 entries make 6 values. The product is taken in 64
      // bits because the largest count, 2^32-1, would overflow 32 bits when doubled.
      uint64_t values = marker_family(*m) == MarkerFamily::kMap ? uint64_t{*count} * 2 : *count;
      for (uint64_t i = 0; i < values; ++i) {
        if (auto skipped = skip_value(); !skipped) return skipped;
      }
      leave();
      return {};
    }
  }
  return {};
}

}  // namespace wkz::serde
