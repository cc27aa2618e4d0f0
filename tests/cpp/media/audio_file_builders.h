// Small audio files written byte by byte, each header field set by the test:
// RIFF/WAVE, FLAC with verbatim frames and MPEG-1 Layer III with silent frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace wkz::media::test {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The six fields every fmt chunk starts with, after its size.
inline void put_fmt_fields(std::vector<uint8_t>& out, uint16_t format_tag, uint16_t channels, uint32_t rate,
                           uint32_t byte_rate, uint16_t block_align, uint16_t bits) {
  put_u16(out, format_tag);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, byte_rate);
  put_u16(out, block_align);
  put_u16(out, bits);
}

// A RIFF/WAVE file: format tag 1 (PCM) or 3 (float), interleaved samples as raw bytes.
inline std::vector<uint8_t> wav(uint16_t format_tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                const std::vector<uint8_t>& data, uint32_t stated_data_size = UINT32_MAX) {
  uint32_t data_size = stated_data_size == UINT32_MAX ? static_cast<uint32_t>(data.size()) : stated_data_size;
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put_u32(out, 36 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_fmt_fields(out, format_tag, channels, rate, rate * channels * bits / 8, static_cast<uint16_t>(channels * bits / 8),
                 bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data_size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The first `bytes` bytes of a mono MS ADPCM block: its header (predictor 0,
// delta 16, two zero samples) and nibbles of a slow wave.
inline std::vector<uint8_t> ms_adpcm_block(size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  if (bytes > 1) out[1] = 16;
  for (size_t i = 7; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 16 < 8 ? 0x11 : 0xFF);
  return out;
}

// A mono MS ADPCM RIFF/WAVE file at 16 kHz: `blocks` blocks of 256 bytes (500
// samples each) with the data chunk stating `stated_blocks` of them, and a
// fact chunk counting `fact_samples`.
inline std::vector<uint8_t> ms_adpcm_wav(int blocks, int stated_blocks, uint32_t fact_samples) {
  constexpr uint16_t kBlockAlign = 256;
  constexpr int16_t kCoefficients[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
  const uint32_t data_size = uint32_t{kBlockAlign} * static_cast<uint32_t>(stated_blocks);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put_u32(out, 4 + (8 + 50) + (8 + 4) + 8 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 50);
  put_fmt_fields(out, 2 /* MS ADPCM */, 1, 16000, 16000 * kBlockAlign / 500, kBlockAlign, 4);
  put_u16(out, 32);   // extension size
  put_u16(out, 500);  // samples per block
  put_u16(out, 7);
  for (const auto& pair : kCoefficients) {
    put_u16(out, static_cast<uint16_t>(pair[0]));
    put_u16(out, static_cast<uint16_t>(pair[1]));
  }
  out.insert(out.end(), {'f', 'a', 'c', 't'});
  put_u32(out, 4);
  put_u32(out, fact_samples);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data_size);
  for (int b = 0; b < blocks; ++b) {
    const std::vector<uint8_t> block = ms_adpcm_block(kBlockAlign);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// The first `bytes` bytes of a mono IMA ADPCM block: its header (sample 0,
// step index 0) and nibbles of a slow wave.
inline std::vector<uint8_t> ima_adpcm_block(size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  for (size_t i = 4; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 16 < 8 ? 0x11 : 0x99);
  return out;
}

// An IMA ADPCM RIFF/WAVE file at 16 kHz in `channels` channels: `blocks`
// blocks of 256 bytes a channel (505 frames each) with the data chunk stating
// `stated_blocks` of them, and a fact chunk counting `fact_frames`.
inline std::vector<uint8_t> ima_adpcm_wav(uint16_t channels, int blocks, int stated_blocks, uint32_t fact_frames) {
  const uint16_t block_align = static_cast<uint16_t>(256 * channels);
  const uint32_t data_size = uint32_t{block_align} * static_cast<uint32_t>(stated_blocks);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  put_u32(out, 4 + (8 + 20) + (8 + 4) + 8 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 20);
  put_fmt_fields(out, 0x11 /* IMA ADPCM */, channels, 16000, 16000u * block_align / 505, block_align, 4);
  put_u16(out, 2);    // extension size
  put_u16(out, 505);  // samples per block
  out.insert(out.end(), {'f', 'a', 'c', 't'});
  put_u32(out, 4);
  put_u32(out, fact_frames);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data_size);
  // A channel's header, then its nibbles in words of 4 bytes, the channels'
  // words taking turns.
  const std::vector<uint8_t> mono = ima_adpcm_block(256);
  for (int b = 0; b < blocks; ++b) {
    for (size_t word = 0; word < 64; ++word) {
      for (uint16_t c = 0; c < channels; ++c) out.insert(out.end(), mono.begin() + 4 * word, mono.begin() + 4 * word + 4);
    }
  }
  return out;
}

template <class T>
std::vector<uint8_t> raw(const std::vector<T>& samples) {
  std::vector<uint8_t> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// A mono 16-bit FLAC file: a STREAMINFO block stating `streaminfo_rate` and
// `stated_samples` (0: unknown), then `frames` frames of `block` samples
// stored verbatim. Each frame header states `frame_rate` in Hz, or defers to
// STREAMINFO when it is 0. Sample i is (i * 37) % 2001 - 1000.
struct FlacLayout {
  uint32_t streaminfo_rate = 16000;
  uint64_t stated_samples = 0;
  uint32_t frame_rate = 0;
  uint16_t block = 256;
  int frames = 4;
};

inline uint8_t flac_crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline uint16_t flac_crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

inline std::vector<uint8_t> flac(const FlacLayout& layout) {
  std::vector<uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};  // the last (only) block: STREAMINFO
  put_be(out, layout.block, 2);                                     // smallest block
  put_be(out, layout.block, 2);                                     // largest block
  put_be(out, 0, 3);                                                // frame sizes unknown
  put_be(out, 0, 3);
  // Rate (20 bits), channels - 1 (3), bits per sample - 1 (5), total samples (36).
  const uint64_t fields = (uint64_t{layout.streaminfo_rate} << 44) | (uint64_t{0} << 41) | (uint64_t{15} << 36) |
                          (layout.stated_samples & ((uint64_t{1} << 36) - 1));
  put_be(out, fields, 8);
  out.insert(out.end(), 16, 0);  // no MD5 signature
  int sample = 0;
  for (int f = 0; f < layout.frames; ++f) {
    const size_t start = out.size();
    // Sync and fixed block sizes; block size from 16 bits at the end; the
    // rate from 16 bits in Hz, or STREAMINFO's; mono; 16-bit samples.
    out.push_back(0xFF);
    out.push_back(0xF8);
    out.push_back(static_cast<uint8_t>(0x70 | (layout.frame_rate ? 0x0D : 0x00)));
    out.push_back(0x08);
    out.push_back(static_cast<uint8_t>(f));  // frame number, one byte of UTF-8 below 128
    put_be(out, layout.block - 1u, 2);
    if (layout.frame_rate) put_be(out, layout.frame_rate, 2);
    out.push_back(flac_crc8(out.data() + start, out.size() - start));
    out.push_back(0x02);  // verbatim subframe
    for (int i = 0; i < layout.block; ++i, ++sample) {
      put_be(out, static_cast<uint16_t>(static_cast<int16_t>((sample * 37) % 2001 - 1000)), 2);
    }
    put_be(out, flac_crc16(out.data() + start, out.size() - start), 2);
  }
  return out;
}

// An MPEG-1 Layer III file of silent mono frames at 32 kHz and 32 kbit/s
// (144 bytes, 1152 samples each), led by a Xing frame stating
// `stated_frames` when there is one.
inline std::vector<uint8_t> mp3(std::optional<uint32_t> stated_frames, int frames) {
  constexpr uint8_t kHeader[4] = {0xFF, 0xFB, 0x18, 0xC0};
  constexpr size_t kFrameBytes = 144;
  const size_t count = static_cast<size_t>(frames) + (stated_frames ? 1 : 0);
  // Zero side information and main data: silence.
  std::vector<uint8_t> out(count * kFrameBytes, 0);
  for (size_t i = 0; i < count; ++i) std::memcpy(out.data() + i * kFrameBytes, kHeader, sizeof kHeader);
  if (stated_frames) {
    const uint32_t n = *stated_frames;
    const uint8_t tag[12] = {'X', 'i', 'n', 'g', 0, 0, 0, 1,  // flags: the frame count only
                             static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    std::memcpy(out.data() + 4 + 17, tag, sizeof tag);  // after mono MPEG-1 side information
  }
  return out;
}

}  // namespace wkz::media::test
