#include "media/audio/riff_chunks.h"

#include <cstring>
#include <optional>

#include "media/audio/file_bytes.h"
#include "media/audio/id3v2_tags.h"

namespace wkz::media {
namespace {

struct Chunk {
  size_t offset = 0;  // of the chunk's 8-byte header
  const uint8_t* id = nullptr;
  uint32_t size = 0;
};

bool is_riff_wave(std::span<const uint8_t> bytes, bool* big_endian) {
  if (bytes.size() < 12 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) return false;
  *big_endian = std::memcmp(bytes.data(), "RIFX", 4) == 0;
  return *big_endian || std::memcmp(bytes.data(), "RIFF", 4) == 0 || std::memcmp(bytes.data(), "RF64", 4) == 0 ||
         std::memcmp(bytes.data(), "BW64", 4) == 0;
}

// Calls `visit` with each chunk whose header lies in `bytes`, in order; a
// chunk is followed by a pad byte when its size is odd. `visit` returns false
// to stop.
template <class Visit>
void walk_chunks(std::span<const uint8_t> bytes, bool big_endian, Visit visit) {
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* header = bytes.data() + pos;
    const uint32_t size = big_endian ? read_be32(header + 4) : read_le32(header + 4);
    if (!visit(Chunk{pos, header, size})) return;
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
}

bool is(const Chunk& chunk, const char* id) { return std::memcmp(chunk.id, id, 4) == 0; }

// The block size a little-endian fmt chunk states; 0 when it is cut too short to state one.
uint32_t fmt_block_align(std::span<const uint8_t> bytes, const Chunk& chunk) {
  const size_t body = chunk.offset + 8;
  return body + 14 <= bytes.size() ? bytes[body + 12] | (bytes[body + 13] << 8) : 0;
}

// True for the data chunk of a RIFF file written without knowing its length,
// as a writer to a pipe does: it cannot seek back to fill in the size, so it
// leaves a placeholder there (FFmpeg 0xFFFFFFFF, sox 0x7FFFF000), and the
// chunk runs to or past the end of the bytes. Its audio is what the file holds.
bool is_open_ended_data(std::span<const uint8_t> bytes, const Chunk& chunk) {
  if (!is(chunk, "data") || (chunk.size != 0xFFFFFFFFu && chunk.size != 0x7FFFF000u)) return false;
  return chunk.offset + 8 + static_cast<size_t>(chunk.size) >= bytes.size();
}

// The bytes from the start of an open-ended data chunk's audio to the end of
// its last whole block: a partial frame at the end of the stream is dropped.
size_t whole_blocks_left(std::span<const uint8_t> bytes, const Chunk& chunk, uint32_t block_align) {
  const size_t left = bytes.size() - chunk.offset - 8;
  return block_align == 0 ? left : left - left % block_align;
}

bool is_plain_riff(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  return is_riff_wave(bytes, &big_endian) && std::memcmp(bytes.data(), "RIFF", 4) == 0;
}

// The open-ended data chunk of a plain RIFF file (is_open_ended_data): where
// its header lies and how many bytes of whole blocks follow it.
struct OpenEndedData {
  size_t offset = 0;
  size_t whole_bytes = 0;
};

std::optional<OpenEndedData> find_open_ended_data(std::span<const uint8_t> bytes) {
  if (!is_plain_riff(bytes)) return std::nullopt;
  uint32_t block_align = 0;
  std::optional<OpenEndedData> found;
  walk_chunks(bytes, false, [&](const Chunk& chunk) {
    if (is(chunk, "fmt ")) block_align = fmt_block_align(bytes, chunk);
    if (is_open_ended_data(bytes, chunk)) {
      found = OpenEndedData{chunk.offset, whole_blocks_left(bytes, chunk, block_align)};
    }
    return true;
  });
  return found;
}

}  // namespace

std::optional<StatedFrameCount> wav_stated_frames(std::span<const uint8_t> bytes) {
  if (!is_plain_riff(bytes)) return std::nullopt;
  uint32_t block_align = 0;
  uint16_t format_tag = 0;
  std::optional<int64_t> fact_frames;
  std::optional<StatedFrameCount> stated;
  walk_chunks(bytes, false, [&](const Chunk& chunk) {
    const size_t body = chunk.offset + 8;
    if (is(chunk, "fmt ") && body + 14 <= bytes.size()) {
      format_tag = static_cast<uint16_t>(bytes[body] | (bytes[body + 1] << 8));
      block_align = fmt_block_align(bytes, chunk);
    } else if (is(chunk, "fact") && chunk.size >= 4 && body + 4 <= bytes.size()) {
      fact_frames = read_le32(bytes.data() + body);
    } else if (is_open_ended_data(bytes, chunk)) {
      // Its writer knew neither the size nor, for a compressed format, the
      // count of samples for the fact chunk: no count is stated.
      return false;
    } else if (is(chunk, "data")) {
      // PCM (1), float (3) and extensible (0xFFFE) hold one frame per block;
      // compressed formats state their frame count in the fact chunk.
      const bool one_frame_per_block = format_tag == 1 || format_tag == 3 || format_tag == 0xFFFE;
      if (!one_frame_per_block) {
        if (fact_frames) stated = StatedFrameCount{*fact_frames, true};
      } else if (block_align != 0 && chunk.size != 0xFFFFFFFFu) {
        stated = StatedFrameCount{static_cast<int64_t>(chunk.size / block_align), false};
      }
      return false;
    }
    return true;
  });
  return stated;
}

std::vector<BytePatch> riff_reader_patches(std::span<const uint8_t> bytes) {
  std::vector<BytePatch> patches;
  bool big_endian = false;
  if (!is_riff_wave(bytes, &big_endian)) return patches;
  const std::optional<OpenEndedData> open_data = find_open_ended_data(bytes);
  walk_chunks(bytes, big_endian, [&](const Chunk& chunk) {
    const size_t left = bytes.size() - chunk.offset - 8;
    const bool open_ended = open_data && chunk.offset == open_data->offset;
    if (open_ended || (!is(chunk, "data") && chunk.size > left)) {
      const auto bound = static_cast<uint32_t>(open_ended ? open_data->whole_bytes : left);
      BytePatch patch{chunk.offset + 4, {}};
      for (int i = 0; i < 4; ++i) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        patch.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(bound >> shift);
      }
      patches.push_back(patch);
    }
    if ((is(chunk, "ID3 ") || is(chunk, "id3 ")) && is_id3v2_header(bytes, chunk.offset + 8)) {
      patches.push_back(skip_id3v2_tag(chunk.offset + 8));
    }
    return true;
  });
  return patches;
}

size_t riff_reader_length(std::span<const uint8_t> bytes) {
  const std::optional<OpenEndedData> open_data = find_open_ended_data(bytes);
  return open_data ? open_data->offset + 8 + open_data->whole_bytes : bytes.size();
}

}  // namespace wkz::media
