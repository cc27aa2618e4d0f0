#include "media/audio/wav/wav_container.h"

#include <algorithm>

#include "media/audio/av_error_text.h"
#include "media/audio/wav/riff_chunks.h"

namespace wkz::media {

std::expected<ContainerPreread, std::string> wav_preread(std::span<const uint8_t> bytes) {
  ContainerPreread preread = stored_bytes_preread(bytes);
  preread.reader_length = riff_reader_length(bytes);
  for (const BytePatch& patch : riff_reader_patches(bytes)) preread.patches.push_back(patch);
  std::sort(preread.patches.begin(), preread.patches.end(),
            [](const BytePatch& a, const BytePatch& b) { return a.offset < b.offset; });
  preread.stated_frames = wav_stated_frames(bytes);
  // A RIFX file stores its samples big-endian, as it does its header fields.
  // FFmpeg's WAV reader takes the fields so, but names the little-endian PCM
  // codecs for the samples, which would decode them byte-swapped; sox writes
  // and reads them big-endian.
  preread.big_endian_samples = is_rifx_wave_file(bytes);
  // The blocks of a block codec (GSM, IMA or MS ADPCM) as the first fmt
  // chunk states them, for whichever of these codecs the reader names.
  // FFmpeg's reader cuts packets in whole blocks, so only the data chunk's
  // last packet may end in part of one. The stated size, not the reader's:
  // for MS ADPCM of more than two channels the reader takes a block per
  // channel, and a last packet of whole stated blocks is then audio, which
  // must decode or fail, not be cut.
  if (const std::optional<WavFmtFields> fmt = wav_first_fmt(bytes)) {
    const std::pair<AVCodecID, uint16_t> codecs[] = {{AV_CODEC_ID_GSM_MS, kWaveGsm610},
                                                     {AV_CODEC_ID_ADPCM_IMA_WAV, kWaveImaAdpcm},
                                                     {AV_CODEC_ID_ADPCM_MS, kWaveMsAdpcm}};
    for (const auto& [codec, format_tag] : codecs) {
      if (auto blocks = wave_blocks(format_tag, fmt->channels, fmt->block_align, fmt->bits_per_sample)) {
        preread.block_codecs.push_back({codec, *blocks});
      }
    }
  }
  return preread;
}

std::optional<std::string> wav_fault(const DecodedTrack& track) {
  // A WAV file cut where one of the reader's packets ends leaves no packet
  // short: it fails as the same cut elsewhere in a packet fails.
  if (wav_data_cut_short(track.bytes)) return av_error_text(AVERROR_INVALIDDATA);
  return std::nullopt;
}

}  // namespace wkz::media
