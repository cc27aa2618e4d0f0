// The chunks of a RIFF/WAVE file, read from the bytes: the frame count the
// header states, and the chunk sizes that claim more bytes than the file has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wkz::media {

// Four bytes of the input shown to the container reader in place of the ones
// stored at `offset`.
struct BytePatch {
  size_t offset = 0;
  std::array<uint8_t, 4> bytes{};
};

// The frame count a RIFF/WAVE header states: the data chunk's size over the
// block size for PCM, float and extensible formats, the fact chunk's count for
// compressed ones. None when the bytes are no such file or state no count.
std::optional<int64_t> wav_stated_frames(std::span<const uint8_t> bytes);

// For every chunk other than the data chunk whose stated size runs past the
// end of `bytes`: a patch that states the bytes actually left instead. FFmpeg's
// WAV reader allocates a LIST/INFO or bext chunk's stated size (zero-filled)
// before reading it, so an unbounded size turns a few bytes into gigabytes. The
// data chunk keeps its size, which tells a cut file from a whole one.
std::vector<BytePatch> riff_size_bounds(std::span<const uint8_t> bytes);

}  // namespace wkz::media
