/*
 * Unpacks one gzip member held in memory and returns its content as checked UTF-8 text. The header
 * is parsed by hand to find where the deflate data starts, zlib inflates that part as a raw
 * stream, and the trailer's checksum and length are then compared with the output. Since zlib sees
 * only the raw deflate data, the wrapper checks rest entirely on this code.
 */
#include "tokenizers/gzip_text.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/alloc/hook_malloc.h"
#include "core/utf8.h"

namespace wkz::tokenizers {
namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xE0;

IoError invalid_header() { return IoError::of_kind(IoErrorKind::kInvalidInput, "invalid gzip header"); }

// Parses the member header; returns the offset of the deflate data.
std::expected<size_t, IoError> parse_header(std::string_view blob) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(blob[i]); };
  // Ten bytes is the fixed part of the header, so this size test must come first to keep the byte
  // reads here and below in bounds.
  if (blob.size() < 10 || byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 8) return std::unexpected(invalid_header());
  const uint8_t flags = byte(3);
  if (flags & kFlagReserved) return std::unexpected(invalid_header());
  size_t pos = 10;
  // The optional fields have a fixed order (extra, name, comment, header CRC), and each starts
  // where the previous one ended, so these blocks cannot be reordered.
  if (flags & kFlagExtra) {
    if (blob.size() < pos + 2) return std::unexpected(invalid_header());
    // Little-endian length: bytes 05 01 give 0x0105, or 261 bytes to skip.
    const size_t len = byte(pos) | (size_t{byte(pos + 1)} << 8);
    pos += 2;
    if (blob.size() < pos + len) return std::unexpected(invalid_header());
    pos += len;
  }
  // Name and comment are zero-terminated, so each is skipped by searching for its terminator;
  // without one the header is invalid.
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const size_t nul = blob.find('\0', pos);
    if (nul == std::string_view::npos) return std::unexpected(invalid_header());
    pos = nul + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (blob.size() < pos + 2) return std::unexpected(invalid_header());
    // Covers every header byte before the CRC field itself; the stored value is the low 16 bits of
    // that CRC-32.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(blob.data()), static_cast<uInt>(pos));
    const uint16_t stored = static_cast<uint16_t>(byte(pos) | (byte(pos + 1) << 8));
    if (static_cast<uint16_t>(crc & 0xFFFF) != stored) return std::unexpected(invalid_header());
    pos += 2;
  }
  return pos;
}

// zlib's working memory (inflate state and window) comes from the allocator hook.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  size_t bytes = 0;
  // On overflow a null result makes zlib report Z_MEM_ERROR instead of using a block that is too
  // small.
  if (__builtin_mul_overflow(size_t{items}, size_t{size}, &bytes)) return Z_NULL;
  return hook_malloc(bytes);
}
void zlib_free(voidpf, voidpf address) { hook_free(address); }

// Releases zlib's state on every way out of gunzip_utf8, including the early error returns and the
// std::bad_alloc throws.
struct InflateStream {
  z_stream z{};
  // Set only after inflateInit2 succeeds, so the destructor never ends a stream that was not
  // initialised.
  bool open = false;
  InflateStream() {
    z.zalloc = zlib_alloc;
    z.zfree = zlib_free;
  }
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

std::expected<std::string, IoError> gunzip_utf8(std::string_view blob) {
  auto data_start = parse_header(blob);
  if (!data_start) return std::unexpected(std::move(data_start).error());

  // zlib reports a failed allocation of its working memory as Z_MEM_ERROR;
  // that is running out of memory like any other (std::bad_alloc).
  InflateStream stream;
  // Negative window bits select raw deflate, so zlib expects neither a gzip header nor a trailer.
  if (const int init = inflateInit2(&stream.z, -MAX_WBITS); init != Z_OK) {
    if (init == Z_MEM_ERROR) throw std::bad_alloc();
    return std::unexpected(IoError::of_kind(IoErrorKind::kOther, "failed to initialise inflate"));
  }
  stream.open = true;
  const std::string_view deflate = blob.substr(*data_start);
  stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
  stream.z.avail_in = static_cast<uInt>(deflate.size());

  std::string text;
  // A first guess only: 1000 compressed bytes give a buffer of 7096, which doubles to 14192 when
  // full.
  text.resize(deflate.size() * 3 + 4096);
  size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Growing before the call guarantees output room on each pass. It may move the buffer, so
    // next_out is recomputed afterwards.
    if (produced == text.size()) text.resize(text.size() * 2);
    stream.z.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
    // avail_out is a 32-bit count, so one pass offers at most 1 GiB.
    const size_t room = std::min<size_t>(text.size() - produced, 1u << 30);
    stream.z.avail_out = static_cast<uInt>(room);
    rc = inflate(&stream.z, Z_NO_FLUSH);
    produced += room - stream.z.avail_out;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      return std::unexpected(IoError::of_kind(IoErrorKind::kInvalidInput, "corrupt deflate stream"));
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Output room was available, so no progress with no input left means the stream was cut short.
    // Empty deflate data ends here on the first pass.
    if (rc == Z_BUF_ERROR && stream.z.avail_in == 0) {
      return std::unexpected(IoError::of_kind(IoErrorKind::kUnexpectedEof, "unexpected end of file"));
    }
  }
  text.resize(produced);

  // avail_in is what zlib left unread, so this is the first byte after the deflate data; four
  // bytes of CRC-32 and four of length follow.
  const size_t trailer = *data_start + (deflate.size() - stream.z.avail_in);
  if (blob.size() < trailer + 8) {
    return std::unexpected(IoError::of_kind(IoErrorKind::kUnexpectedEof, "unexpected end of file"));
  }
  const auto le32 = [&](size_t at) {
    uint32_t v = 0;
    // Reads from the highest byte down: 78 56 34 12 becomes 0x12345678.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(blob[at + k]);
    return v;
  };
  uLong crc = crc32(0L, Z_NULL, 0);
  // Fed in pieces because crc32 takes a 32-bit length; carrying `crc` along gives the same value
  // as one call.
  for (size_t off = 0; off < text.size(); off += 1u << 30) {
    const size_t n = std::min<size_t>(text.size() - off, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data() + off), static_cast<uInt>(n));
  }
  if (static_cast<uint32_t>(crc) != le32(trailer)) {
    return std::unexpected(
        IoError::of_kind(IoErrorKind::kInvalidData, "corrupt gzip stream does not have a matching checksum"));
  }
  // The format stores the length modulo 2^32, hence the narrowing before the comparison.
  if (static_cast<uint32_t>(text.size()) != le32(trailer + 4)) {
    return std::unexpected(
        IoError::of_kind(IoErrorKind::kInvalidData, "corrupt gzip stream does not have a matching length"));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(IoError::of_kind(IoErrorKind::kInvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace wkz::tokenizers
