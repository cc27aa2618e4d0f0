// The chunks of a RIFF/WAVE file, read from the bytes: the frame count the
// header states, and the header fields the container reader is not shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/audio/common/byte_patch.h"
#include "media/audio/common/stated_frame_count.h"

namespace wkz::media {

// The frame count a RIFF/WAVE header states: the data chunk's size over the
// frame size FFmpeg decodes PCM, float and extensible formats in (from the
// first fmt chunk; see decoded_frame_bytes), the fact chunk's count for
// compressed ones; but for a block codec whose fact count would trim a whole
// block or more off the frames its data size decodes to, or states more than
// a block past them (a writer's error), those frames. None when the bytes are
// no such file or state no count, as a file written to a pipe does: its data
// chunk is the last, with a placeholder for a size (0x7FFF0000 and up,
// running to or past the end) or a size of 0 with audio after it, and is read
// to the end.
std::optional<StatedFrameCount> wav_stated_frames(std::span<const uint8_t> bytes);

// True when the data chunk of a WAV file states more audio than the bytes
// hold: past the end lies audio that would decode to a frame (see
// decoded_frame_bytes and WaveBlocks::decoded_bytes). What makes no frame (a
// pad byte counted in the size, a part of a GSM block or of an ADPCM block's
// header) may be missing, and an open-ended data chunk (see
// wav_stated_frames) states no size to hold. The size is the data chunk's,
// or for RF64 and BW64 the ds64 chunk's. It is held against the bytes
// whatever the codec and whether or not the file states a frame count:
// FFmpeg's reader ends quietly where a cut falls between two of its packets.
bool wav_data_cut_short(std::span<const uint8_t> bytes);

// True when `bytes` begin as a WAV file that FFmpeg's WAV reader reads: a
// RIFF, RIFX, RF64 or BW64 header of form type WAVE.
bool is_wave_file(std::span<const uint8_t> bytes);

// True when `bytes` begin as a RIFX WAV file: its header fields and its
// samples are big-endian.
bool is_rifx_wave_file(std::span<const uint8_t> bytes);

// Fields of the first fmt chunk of a WAV file, the one FFmpeg's reader parses.
struct WavFmtFields {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;  // 0 where the chunk is too short to state it
};

// The first fmt chunk's fields; none when the bytes are no WAV file or hold
// no fmt chunk of at least 14 bytes.
std::optional<WavFmtFields> wav_first_fmt(std::span<const uint8_t> bytes);

// What FFmpeg's WAV reader is shown instead of the stored bytes. For every
// chunk other than the data chunk whose stated size runs past the end of
// `bytes`: the bytes actually left. The reader allocates a LIST/INFO or bext
// chunk's stated size (zero-filled) before reading it, so an unbounded size
// turns a few bytes into gigabytes; the data chunk keeps its size, which tells
// a cut file from a whole one. A data chunk left open-ended (see
// wav_stated_frames), in a RIFF or a RIFX file, instead states what of it
// decodes up to the end (see riff_reader_length): read past, the reader would
// flag the last packet as cut short. And the ID3v2 tag of an ID3 chunk is skipped (see
// skip_id3v2_tag).
std::vector<BytePatch> riff_reader_patches(std::span<const uint8_t> bytes);

// How many of `bytes` FFmpeg's WAV reader is shown: all of them, but where a
// data chunk is left open-ended, only what of it decodes: its whole frames,
// in the frames FFmpeg decodes it in, and for ADPCM a last block cut short
// (WaveBlocks::decoded_bytes). The rest at the end of such a stream is
// dropped, as FFmpeg's own tools drop it, and is never read as a chunk of its
// own.
size_t riff_reader_length(std::span<const uint8_t> bytes);

}  // namespace wkz::media
