#include "media/audio/wav/riff_chunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "media/audio/common/file_bytes.h"
#include "media/audio/common/id3v2_tags.h"
#include "media/audio/wav/wave_format.h"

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

// The body of a chunk, as far as the bytes hold it.
std::span<const uint8_t> chunk_body(std::span<const uint8_t> bytes, const Chunk& chunk) {
  const size_t body = chunk.offset + 8;
  return bytes.subspan(body, std::min<size_t>(chunk.size, bytes.size() - body));
}

// True when the bytes at `offset` start a chunk as a writer makes one: an id
// of four printable ASCII characters and a size, in the file's byte order,
// that the bytes hold.
bool starts_well_formed_chunk(std::span<const uint8_t> bytes, size_t offset, bool big_endian) {
  if (offset + 8 > bytes.size()) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (bytes[offset + i] < 0x20 || bytes[offset + i] > 0x7E) return false;
  }
  const uint8_t* size = bytes.data() + offset + 4;
  return (big_endian ? read_be32(size) : read_le32(size)) <= bytes.size() - offset - 8;
}

// The smallest stated data size taken for a placeholder. Writers that cannot
// seek back to fill in the size leave a value near 2 or 4 GiB there: FFmpeg
// 0xFFFFFFFF, arecord 0x80000000 (its 2 GiB cap), sox 0x7FFFF000 rounded
// down to its whole blocks (0x7FFFEFFC for 6 channels of 16 bits, 0x7FFFEC00
// for ADPCM, 0x7FFFEFC2 for GSM). No writer states that much for less data,
// so a cut recording that really was that long is read as far as it goes.
constexpr uint32_t kLeastPlaceholderSize = 0x7FFF0000u;

// True for the data chunk of a RIFF or RIFX file written without knowing its
// length, as a writer to a pipe writes it. It is the file's last chunk: its
// stated size is a placeholder (kLeastPlaceholderSize and up) that runs to or
// past the end of the bytes, or 0 with audio after it that starts no
// well-formed chunk (FFmpeg reads a data size of 0 to the end of the file).
// Its audio is what the file holds. A size of 0 before more than 4 GiB, which
// the size shown to FFmpeg could not state, keeps its stated count.
bool is_open_ended_data(std::span<const uint8_t> bytes, const Chunk& chunk, bool big_endian) {
  if (!is(chunk, "data")) return false;
  const size_t left = bytes.size() - chunk.offset - 8;
  if (chunk.size >= kLeastPlaceholderSize) return chunk.size >= left;
  return chunk.size == 0 && left > 0 && left <= UINT32_MAX &&
         !starts_well_formed_chunk(bytes, chunk.offset + 8, big_endian);
}

// The first fmt chunk's `body` in the little-endian form the readers here
// take. A RIFX body's fields (of 2, 2, 4, 4, 2 and 2 bytes) are big-endian;
// they are turned into `storage` for the WAVEFORMAT and PCMWAVEFORMAT forms
// of 14 and 16 bytes, the PCM formats FFmpeg reads RIFX in (it refuses a
// longer form). None for a RIFX body too short to hold them.
std::optional<std::span<const uint8_t>> little_endian_fmt(std::span<const uint8_t> body, bool big_endian,
                                                          std::array<uint8_t, 16>& storage) {
  if (!big_endian) return body;
  const size_t length = body.size() >= 16 ? 16 : body.size() == 14 ? 14 : 0;
  if (length == 0) return std::nullopt;
  size_t start = 0;
  for (const size_t end : {2, 4, 8, 12, 14, 16}) {
    if (end > length) break;
    std::reverse_copy(body.data() + start, body.data() + end, storage.data() + start);
    start = end;
  }
  return std::span<const uint8_t>(storage.data(), length);
}

// The first fmt chunk's body, the only one FFmpeg's reader parses, as a walk
// over the chunks meets it, in the form little_endian_fmt gives. Not copied:
// the body of a RIFX file views the storage held here.
class FirstFmt {
 public:
  explicit FirstFmt(bool big_endian) : big_endian_(big_endian) {}
  FirstFmt(const FirstFmt&) = delete;
  FirstFmt& operator=(const FirstFmt&) = delete;

  void note(std::span<const uint8_t> bytes, const Chunk& chunk) {
    if (seen_ || !is(chunk, "fmt ")) return;
    seen_ = true;
    body_ = little_endian_fmt(chunk_body(bytes, chunk), big_endian_, rifx_storage_);
  }
  const std::optional<std::span<const uint8_t>>& body() const { return body_; }

 private:
  bool big_endian_;
  bool seen_ = false;
  std::optional<std::span<const uint8_t>> body_;
  std::array<uint8_t, 16> rifx_storage_{};
};

// Of `data_bytes` bytes of audio in the format of the first fmt chunk's `fmt`
// body, those that decode: up to the last whole frame, or, for an ADPCM block
// cut short, the part of it that decodes. What is left at the end (a partial
// PCM frame, a part of a GSM block, a part of an ADPCM block too short to
// decode) makes no frame.
size_t decodable_bytes(size_t data_bytes, std::optional<std::span<const uint8_t>> fmt) {
  if (!fmt) return data_bytes;
  if (const std::optional<WaveBlocks> blocks = wave_blocks(*fmt)) return blocks->decoded_bytes(data_bytes);
  const size_t frame_bytes = decoded_frame_bytes(*fmt);
  return frame_bytes == 0 ? data_bytes : data_bytes - data_bytes % frame_bytes;
}

bool is_plain_riff(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  return is_riff_wave(bytes, &big_endian) && std::memcmp(bytes.data(), "RIFF", 4) == 0;
}

// True for a RIFF or RIFX file, whose chunks state their own sizes (RF64 and
// BW64 state the data size in a ds64 chunk); `big_endian` for RIFX.
bool has_own_chunk_sizes(std::span<const uint8_t> bytes, bool* big_endian) {
  return is_riff_wave(bytes, big_endian) && (*big_endian || std::memcmp(bytes.data(), "RIFF", 4) == 0);
}

// The open-ended data chunk of a RIFF or RIFX file (is_open_ended_data): where
// its header lies and how many of the bytes after it decode (decodable_bytes).
// The frames are those FFmpeg decodes in, from the first fmt chunk, the only
// one its reader parses; so a block size that its PCM decoder ignores cuts
// nothing.
struct OpenEndedData {
  size_t offset = 0;
  size_t whole_bytes = 0;
};

std::optional<OpenEndedData> find_open_ended_data(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  if (!has_own_chunk_sizes(bytes, &big_endian)) return std::nullopt;
  FirstFmt fmt(big_endian);
  std::optional<OpenEndedData> found;
  walk_chunks(bytes, big_endian, [&](const Chunk& chunk) {
    fmt.note(bytes, chunk);
    if (!is_open_ended_data(bytes, chunk, big_endian)) return true;
    found = OpenEndedData{chunk.offset, decodable_bytes(bytes.size() - chunk.offset - 8, fmt.body())};
    return false;
  });
  return found;
}

// The count a compressed WAV states: its fact chunk's, which trims the last
// block of the audio to the samples written, where it does: where it leaves
// the last of the blocks that the data size decodes to at least a frame. A
// count that would trim a whole block or more, or that states more than a
// block past the data, is a writer's error, which FFmpeg's and sox's tools
// and libsndfile all ignore (libsndfile counts stereo IMA ADPCM in half its
// frames): the data size states the count, and a file cut short still fails
// against it. A count past the data by less than a block stays stated.
StatedFrameCount fact_or_data_frames(int64_t fact_frames, const std::optional<WaveBlocks>& blocks,
                                     uint32_t data_size) {
  if (blocks && blocks->block_frames > 0) {
    const int64_t data_frames = blocks->frames(data_size);
    if (fact_frames <= data_frames - blocks->block_frames || fact_frames > data_frames + blocks->block_frames) {
      return StatedFrameCount{data_frames, false};
    }
  }
  return StatedFrameCount{fact_frames, true};
}

}  // namespace

std::optional<StatedFrameCount> wav_stated_frames(std::span<const uint8_t> bytes) {
  if (!is_plain_riff(bytes)) return std::nullopt;
  // The format is the first fmt chunk's, the only one FFmpeg's reader
  // parses, and a PCM frame is the size FFmpeg decodes it in: a data size
  // over a block size that FFmpeg ignores would state a count no decoder
  // could meet.
  std::optional<uint16_t> format_tag;
  size_t frame_bytes = 0;
  std::optional<WaveBlocks> blocks;
  std::optional<int64_t> fact_frames;
  std::optional<StatedFrameCount> stated;
  walk_chunks(bytes, false, [&](const Chunk& chunk) {
    const size_t body = chunk.offset + 8;
    if (is(chunk, "fmt ") && body + 14 <= bytes.size()) {
      if (!format_tag) {
        format_tag = read_le16(bytes.data() + body);
        frame_bytes = decoded_frame_bytes(chunk_body(bytes, chunk));
        blocks = wave_blocks(chunk_body(bytes, chunk));
      }
    } else if (is(chunk, "fact") && chunk.size >= 4 && body + 4 <= bytes.size()) {
      fact_frames = read_le32(bytes.data() + body);
    } else if (is_open_ended_data(bytes, chunk, false)) {
      // Its writer knew neither the size nor, for a compressed format, the
      // count of samples for the fact chunk: no count is stated.
      return false;
    } else if (is(chunk, "data")) {
      // PCM, float and extensible hold one frame per block; compressed
      // formats state their frame count in the fact chunk.
      const uint16_t tag = format_tag.value_or(0);
      const bool one_frame_per_block = tag == kWavePcm || tag == kWaveFloat || tag == kWaveExtensible;
      if (!one_frame_per_block) {
        if (fact_frames) stated = fact_or_data_frames(*fact_frames, blocks, chunk.size);
      } else if (frame_bytes != 0 && chunk.size != 0xFFFFFFFFu) {
        stated = StatedFrameCount{static_cast<int64_t>(chunk.size / frame_bytes), false};
      }
      return false;
    }
    return true;
  });
  return stated;
}

bool wav_data_cut_short(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  if (!is_riff_wave(bytes, &big_endian)) return false;
  // RF64 and BW64 state the data size in a ds64 chunk, which FFmpeg's reader
  // takes only as the first chunk; the data chunk's own size is then ignored.
  std::optional<uint64_t> ds64_data_size;
  if (std::memcmp(bytes.data(), "RF64", 4) == 0 || std::memcmp(bytes.data(), "BW64", 4) == 0) {
    if (bytes.size() < 12 + 8 + 16 || std::memcmp(bytes.data() + 12, "ds64", 4) != 0) return false;
    ds64_data_size = read_le64(bytes.data() + 12 + 8 + 8);
  }
  FirstFmt fmt(big_endian);
  bool cut = false;
  walk_chunks(bytes, big_endian, [&](const Chunk& chunk) {
    fmt.note(bytes, chunk);
    if (!is(chunk, "data")) return true;
    const size_t present = bytes.size() - chunk.offset - 8;
    if (!ds64_data_size && is_open_ended_data(bytes, chunk, big_endian)) return false;
    const uint64_t stated = ds64_data_size.value_or(chunk.size);
    cut = stated > present && decodable_bytes(stated, fmt.body()) > decodable_bytes(present, fmt.body());
    return false;
  });
  return cut;
}

bool is_wave_file(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  return is_riff_wave(bytes, &big_endian);
}

bool is_rifx_wave_file(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  return is_riff_wave(bytes, &big_endian) && big_endian;
}

std::optional<WavFmtFields> wav_first_fmt(std::span<const uint8_t> bytes) {
  bool big_endian = false;
  if (!is_riff_wave(bytes, &big_endian)) return std::nullopt;
  std::optional<WavFmtFields> fields;
  walk_chunks(bytes, big_endian, [&](const Chunk& chunk) {
    if (!is(chunk, "fmt ")) return true;
    const std::span<const uint8_t> body = chunk_body(bytes, chunk);
    if (body.size() >= 14) {
      const uint8_t* p = body.data();
      auto u16 = [&](size_t at) { return big_endian ? read_be16(p + at) : read_le16(p + at); };
      fields = WavFmtFields{.channels = u16(2),
                            .sample_rate = big_endian ? read_be32(p + 4) : read_le32(p + 4),
                            .block_align = u16(12),
                            .bits_per_sample = body.size() >= 16 ? u16(14) : uint16_t{0}};
    }
    return false;
  });
  return fields;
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
    // An open-ended data chunk is the last: what follows its header is audio,
    // even where a data size of 0 leaves the walk in it.
    return !open_ended;
  });
  return patches;
}

size_t riff_reader_length(std::span<const uint8_t> bytes) {
  const std::optional<OpenEndedData> open_data = find_open_ended_data(bytes);
  return open_data ? open_data->offset + 8 + open_data->whole_bytes : bytes.size();
}

}  // namespace wkz::media
