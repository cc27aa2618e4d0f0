/*
 * Turns MessagePack input into scalars, strings, byte blobs and field or variant identifiers,
 * which the header's templates combine into records, enumerations and lists. A read takes a marker
 * byte from the shared MsgpackReader, chooses by its family, then has the reader consume the
 * length, body or number that follows. That order matters, because the reader keeps the position
 * and each step starts where the last one stopped. Reader errors are passed up unchanged. A kind
 * that does not fit is refused either through refuse(), which describes the value met, or through
 * msgpack_wrong_marker, which reports just the marker.
 */
#include "serde/msgpack_decode.h"

#include "core/utf8.h"

namespace wkz::serde::msgpack_detail {
namespace {

MsgpackDecodeError invalid_value(const MsgpackInteger& v, std::string_view expected) {
  return msgpack_plain_error(invalid_value_text(v.description(), expected));
}

}  // namespace

std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  std::string_view rest = as_text(bytes);
  while (!rest.empty()) {
    auto error = find_utf8_error(rest);
    if (!error) {
      out += rest;
      break;
    }
    out += rest.substr(0, error->valid_up_to);
    out += "\xEF\xBF\xBD";
    // An error_len of 0 means the text ends inside a sequence, so the whole rest is dropped and a
    // single U+FFFD ends the output. Otherwise just the bad bytes go: with valid_up_to 1 and
    // error_len 1, skip is 2 and the scan resumes at the third byte.
    size_t skip = error->valid_up_to + (error->error_len == 0 ? rest.size() - error->valid_up_to : error->error_len);
    rest.remove_prefix(skip);
  }
  return out;
}

MsgpackReadResult<Identifier> read_identifier(MsgpackReader& reader, std::string_view expected) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  MarkerFamily family = marker_family(*marker);
  Identifier id;
  if (family == MarkerFamily::kStr || family == MarkerFamily::kBin) {
    auto length = reader.read_length(*marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto body = reader.read_body(*length);
    if (!body) return std::unexpected(std::move(body.error()));
    // A view into the reader's input, not a copy, so the identifier must not outlive that buffer.
    id.name = *body;
    id.name_from_bin = family == MarkerFamily::kBin;
    return id;
  }
  // Only the unsigned markers count as a position. An index written with a signed marker (0xD0 to
  // 0xD3) is refused below, even when its value is positive.
  if (family == MarkerFamily::kUInt) {
    auto v = reader.read_integer(*marker);
    if (!v) return std::unexpected(std::move(v.error()));
    id.is_index = true;
    id.index = v->value;
    return id;
  }
  return std::unexpected(reader.refuse(*marker, expected));
}

MsgpackReadResult<size_t> read_variant_index(MsgpackReader& reader, std::span<const std::string_view> variants) {
  auto id = read_identifier(reader, "variant identifier");
  if (!id) return std::unexpected(std::move(id.error()));
  if (id->is_index) {
    // Compared as 64 bits before the cast, so a huge index cannot be cut down to a valid one. With
    // 3 variants, 2 is the last index accepted.
    if (id->index < variants.size()) return static_cast<size_t>(id->index);
    return std::unexpected(
        msgpack_plain_error(invalid_value_text(integer_description(id->index), variant_index_bound_text(variants.size()))));
  }
  std::string_view name = as_text(id->name);
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  // The encoding matters only once no variant has matched. A bin name is shown with its bad bytes
  // replaced, whereas a str name that is not UTF-8 reports the encoding error instead of an
  // unknown variant.
  if (id->name_from_bin) return std::unexpected(msgpack_plain_error(unknown_variant_text(lossy_utf8(id->name), variants)));
  if (auto bad = msgpack_utf8_error(id->name)) return std::unexpected(std::move(*bad));
  return std::unexpected(msgpack_plain_error(unknown_variant_text(name, variants)));
}

MsgpackReadResult<uint64_t> read_unsigned(MsgpackReader& reader, uint64_t bound, std::string_view expected) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  switch (marker_family(*marker)) {
    case MarkerFamily::kUInt:
    case MarkerFamily::kInt: {
      auto v = reader.read_integer(*marker);
      if (!v) return std::unexpected(std::move(v.error()));
      // The sign is tested first because value holds the two's complement bits: -1 is stored as
      // 2^64-1, which would pass the u64 bound.
      if (v->negative || v->value > bound) return std::unexpected(invalid_value(*v, expected));
      return v->value;
    }
    case MarkerFamily::kNil:
    case MarkerFamily::kBool:
    case MarkerFamily::kFloat32:
    case MarkerFamily::kFloat64:
      return std::unexpected(reader.refuse(*marker, expected));
    default:
      // Strings, bins, containers, extensions and the reserved marker end here with their payload
      // still unread, unlike the kinds sent to refuse().
      return std::unexpected(msgpack_wrong_marker(*marker));
  }
}

namespace {

template <class F>
MsgpackReadResult<F> read_float_of(MsgpackReader& reader, std::string_view expected) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  switch (marker_family(*marker)) {
    case MarkerFamily::kFloat32:
    case MarkerFamily::kFloat64:
      // A float target reads through read_float32, so a 32-bit input keeps its exact bits and just
      // a 64-bit one is narrowed.
      if constexpr (std::is_same_v<F, float>) {
        return reader.read_float32(*marker);
      } else {
        return reader.read_float(*marker);
      }
    case MarkerFamily::kUInt:
    case MarkerFamily::kInt: {
      auto v = reader.read_integer(*marker);
      if (!v) return std::unexpected(std::move(v.error()));
      // Negative values must convert from the signed form; taken from value, -1 would become about
      // 1.8e19.
      return v->negative ? static_cast<F>(v->as_signed()) : static_cast<F>(v->value);
    }
    case MarkerFamily::kNil:
    case MarkerFamily::kBool:
      return std::unexpected(reader.refuse(*marker, expected));
    default:
      return std::unexpected(msgpack_wrong_marker(*marker));
  }
}

}  // namespace

MsgpackReadResult<double> read_f64(MsgpackReader& reader) { return read_float_of<double>(reader, "f64"); }
MsgpackReadResult<float> read_f32(MsgpackReader& reader) { return read_float_of<float>(reader, "f32"); }

MsgpackReadResult<bool> read_bool(MsgpackReader& reader) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  switch (marker_family(*marker)) {
    case MarkerFamily::kBool:
      // The marker is itself the value, with no payload to read: 0xC3 is true and 0xC2 false.
      return *marker == 0xC3;
    case MarkerFamily::kNil:
    case MarkerFamily::kUInt:
    case MarkerFamily::kInt:
    case MarkerFamily::kFloat32:
    case MarkerFamily::kFloat64:
      return std::unexpected(reader.refuse(*marker, "a boolean"));
    default:
      return std::unexpected(msgpack_wrong_marker(*marker));
  }
}

MsgpackReadResult<std::string> read_text(MsgpackReader& reader) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  MarkerFamily family = marker_family(*marker);
  if (family != MarkerFamily::kStr && family != MarkerFamily::kBin) {
    return std::unexpected(reader.refuse(*marker, "a string"));
  }
  auto length = reader.read_length(*marker);
  if (!length) return std::unexpected(std::move(length.error()));
  auto body = reader.read_body(*length);
  if (!body) return std::unexpected(std::move(body.error()));
  // Both kinds must hold valid UTF-8, but the errors differ: a str reports where its encoding
  // breaks, a bin is described as a byte array where a string was expected.
  if (auto bad = msgpack_utf8_error(*body)) {
    if (family == MarkerFamily::kStr) return std::unexpected(std::move(*bad));
    return std::unexpected(msgpack_plain_error(invalid_value_text("byte array", "a string")));
  }
  return std::string(as_text(*body));
}

MsgpackReadResult<std::vector<uint8_t>> read_blob_bytes(MsgpackReader& reader) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  MarkerFamily family = marker_family(*marker);
  if (family == MarkerFamily::kBin || family == MarkerFamily::kStr) {
    auto length = reader.read_length(*marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto body = reader.read_body(*length);
    if (!body) return std::unexpected(std::move(body.error()));
    // A str passes as a blob only if its bytes are not valid UTF-8. Readable text is refused as a
    // string, so it is not silently taken for binary data.
    if (family == MarkerFamily::kStr && !msgpack_utf8_error(*body)) {
      return std::unexpected(msgpack_plain_error(invalid_type_text(string_description(as_text(*body)), "a byte array")));
    }
    return std::vector<uint8_t>(body->begin(), body->end());
  }
  if (family != MarkerFamily::kArray) return std::unexpected(reader.refuse(*marker, "a byte array"));
  auto count = reader.read_length(*marker);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto level = reader.enter(); !level) return std::unexpected(std::move(level.error()));
  std::vector<uint8_t> bytes;
  // The count is merely stated by the input, so the reservation is capped at 1 MiB; a longer array
  // grows as its elements really arrive.
  bytes.reserve(std::min(*count, kListReserveBytes));
  for (size_t i = 0; i < *count; ++i) {
    // Each element is a full MessagePack integer with its own marker, so 200 may arrive as CC C8,
    // and 256 fails the bound.
    auto byte = read_unsigned(reader, 255, "u8");
    if (!byte) return std::unexpected(std::move(byte.error()));
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  reader.leave();
  return bytes;
}

}  // namespace wkz::serde::msgpack_detail
