#include "media/audio/audio_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/alloc/out_of_memory.h"
#include "media/audio/av_error_text.h"
#include "media/audio/codec_setup/inband_setup.h"
#include "media/audio/codec_setup/setup_budget.h"
#include "media/audio/common/foreign_container.h"
#include "media/audio/common/input_budget.h"
#include "media/audio/container_rules.h"
#include "media/audio/track_choice.h"

namespace wkz::media {
namespace {

constexpr int kReadBufferSize = 64 * 1024;
// Damage fails the read instead of being concealed or skipped, in the
// container reader and in the decoder alike.
constexpr int kErrorRecognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;

std::unexpected<AudioDecodeError> fail(std::string message) {
  return std::unexpected(AudioDecodeError{std::move(message)});
}

// The bytes being read and the read position, behind FFmpeg's I/O callbacks.
// `patches`, sorted by offset, replace a few stored bytes in what the reader
// sees.
struct MemorySource {
  std::span<const uint8_t> bytes;
  std::vector<BytePatch> patches;
  size_t position = 0;

  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<MemorySource*>(opaque);
    size_t left = self->bytes.size() - self->position;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, self->bytes.data() + self->position, n);
    // The patches are sorted by offset; the first that may reach into this
    // read starts at most three bytes before it.
    const size_t from = self->position < 3 ? 0 : self->position - 3;
    auto first = std::lower_bound(self->patches.begin(), self->patches.end(), from,
                                  [](const BytePatch& patch, size_t offset) { return patch.offset < offset; });
    for (auto patch = first; patch != self->patches.end() && patch->offset < self->position + n; ++patch) {
      for (size_t i = 0; i < patch->bytes.size(); ++i) {
        const size_t at = patch->offset + i;
        if (at >= self->position && at < self->position + n) buffer[at - self->position] = patch->bytes[i];
      }
    }
    self->position += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<MemorySource*>(opaque);
    const auto size = static_cast<int64_t>(self->bytes.size());
    if (whence & AVSEEK_SIZE) return size;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<int64_t>(self->position); break;
      case SEEK_END: base = size; break;
      default: return AVERROR(EINVAL);
    }
    int64_t target = base + offset;
    if (target < 0 || target > size) return AVERROR(EINVAL);
    self->position = static_cast<size_t>(target);
    return target;
  }
};

// Owners that release FFmpeg objects on every path.
struct IoContextDeleter {
  void operator()(AVIOContext* io) const {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// FFmpeg's I/O over `source`, which must outlive it.
std::unique_ptr<AVIOContext, IoContextDeleter> memory_io(MemorySource& source) {
  auto* buffer = non_null_or_bad_alloc(static_cast<uint8_t*>(av_malloc(kReadBufferSize)));
  std::unique_ptr<AVIOContext, IoContextDeleter> io(
      avio_alloc_context(buffer, kReadBufferSize, 0, &source, &MemorySource::read, nullptr, &MemorySource::seek));
  if (!io) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return io;
}

struct FormatContextDeleter {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Sample conversions to float, by the stored type.
float from_u8(uint8_t v) { return static_cast<float>(v) / 128.0f - 1.0f; }
float from_s16(int16_t v) { return static_cast<float>(v) / 32768.0f; }
float from_s32(int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); }
float from_f32(float v) { return v; }
float from_f64(double v) { return static_cast<float>(v); }

// Adds channel `channel` of `data` (`channels` interleaved, or one plane when
// `channels` is 1), converted, to `block`. A template per sample type keeps
// the loop free of calls, so it vectorises.
template <class T, float (*convert)(T)>
void add_channel(float* block, const uint8_t* data, size_t frames, size_t channels, size_t channel) {
  auto sample = [data](size_t k) {
    T v;
    std::memcpy(&v, data + k * sizeof(T), sizeof(T));
    return convert(v);
  };
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) block[i] += sample(i);
  } else {
    for (size_t i = 0; i < frames; ++i) block[i] += sample(i * channels + channel);
  }
}

using ChannelAdder = void (*)(float*, const uint8_t*, size_t, size_t, size_t);

// The adder for a sample format, planar or packed; none when the format is not read.
ChannelAdder channel_adder_for(AVSampleFormat format) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return add_channel<uint8_t, from_u8>;
    case AV_SAMPLE_FMT_S16: return add_channel<int16_t, from_s16>;
    case AV_SAMPLE_FMT_S32: return add_channel<int32_t, from_s32>;
    case AV_SAMPLE_FMT_FLT: return add_channel<float, from_f32>;
    case AV_SAMPLE_FMT_DBL: return add_channel<double, from_f64>;
    default: return nullptr;
  }
}

// FFmpeg widens 24-bit PCM into 32-bit samples; such a stream is 24-bit audio,
// which is not read.
bool is_24_bit_stream(const AVCodecParameters* params) {
  return params->codec_id == AV_CODEC_ID_PCM_S24LE ||
         params->codec_id == AV_CODEC_ID_PCM_S24BE || params->codec_id == AV_CODEC_ID_PCM_U24LE ||
         params->codec_id == AV_CODEC_ID_PCM_U24BE || params->codec_id == AV_CODEC_ID_PCM_S24DAUD;
}

// The big-endian PCM codec for the little-endian one `codec`; `codec` itself
// where byte order does not apply or no such codec exists.
AVCodecID big_endian_pcm_codec(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_PCM_S16LE: return AV_CODEC_ID_PCM_S16BE;
    case AV_CODEC_ID_PCM_S24LE: return AV_CODEC_ID_PCM_S24BE;
    case AV_CODEC_ID_PCM_S32LE: return AV_CODEC_ID_PCM_S32BE;
    case AV_CODEC_ID_PCM_S64LE: return AV_CODEC_ID_PCM_S64BE;
    case AV_CODEC_ID_PCM_F32LE: return AV_CODEC_ID_PCM_F32BE;
    case AV_CODEC_ID_PCM_F64LE: return AV_CODEC_ID_PCM_F64BE;
    default: return codec;
  }
}

// Adds one decoded frame, averaged over its channels, to `out`.
std::expected<void, AudioDecodeError> append_mono(const AVFrame* frame, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const ChannelAdder add = channel_adder_for(format);
  if (!add) return fail("Unsupported audio sample format");
  const int channels = frame->ch_layout.nb_channels;
  const size_t frames = static_cast<size_t>(frame->nb_samples);
  if (channels <= 0) return fail("Decode error: frame without channels");
  const size_t start = out.size();
  out.resize(start + frames, 0.0f);
  float* block = out.data() + start;
  const bool planar = av_sample_fmt_is_planar(format);
  for (int c = 0; c < channels; ++c) {
    if (planar) {
      add(block, frame->extended_data[c], frames, 1, 0);
    } else {
      add(block, frame->extended_data[0], frames, static_cast<size_t>(channels), static_cast<size_t>(c));
    }
  }
  const float divisor = static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) block[i] /= divisor;
  return {};
}

// Whether `produced` frames are the stated count: exactly, or, where the last
// block is padded, short of one more block (the largest decoded buffer).
bool count_holds(const StatedFrameCount& stated, int64_t produced, int64_t largest_buffer) {
  if (produced == stated.frames) return true;
  return stated.last_block_padded && produced > stated.frames && produced - stated.frames < largest_buffer;
}

void silence_library_log() {
  static const bool done = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)done;
}

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::unexpected<AudioDecodeError> rate_below_floor(int64_t rate) {
  return fail("Decode error: sample rate " + std::to_string(rate) + " Hz is below the lowest supported rate of " +
              std::to_string(kMinSampleRate) + " Hz");
}

// Decodes the default audio track of `bytes` into `samples`, mixed to mono,
// or, with no `samples`, only counts its frames. Counting skips what only
// converting the samples or resampling them needs: the sample format and the
// lowest rate.
std::expected<AudioFrameCount, AudioDecodeError> decode_track(std::span<const uint8_t> bytes, std::string_view hint,
                                                             std::vector<float>* samples) {
  const bool keep_samples = samples != nullptr;
  silence_library_log();
  // The probe reads the bytes as stored; the container it chooses says what
  // its reader is shown.
  MemorySource stored{bytes, {}, 0};
  std::unique_ptr<AVIOContext, IoContextDeleter> probe_io = memory_io(stored);
  // The file name only serves as an extension hint for the probe.
  std::string url(hint);
  const AVInputFormat* container = nullptr;
  int rc = av_probe_input_buffer2(probe_io.get(), &container, url.c_str(), nullptr, 0, 0);
  if (rc < 0) {
    if (std::optional<std::string_view> foreign = foreign_container_name(bytes)) {
      return fail("Probe error: unsupported container format " + std::string(*foreign));
    }
    return fail("Probe error: " + av_error_text(rc));
  }
  const ContainerRules* rules = container_rules(container->name);
  if (!rules) return fail(std::string("Probe error: unsupported container format ") + container->name);
  probe_io.reset();
  std::expected<ContainerPreread, std::string> preread = rules->preread(bytes);
  if (!preread) return fail("Decode error: " + preread.error());
  MemorySource source{bytes.first(preread->reader_length), std::move(preread->patches), 0};
  std::unique_ptr<AVIOContext, IoContextDeleter> io = memory_io(source);

  AVFormatContext* raw_format = non_null_or_bad_alloc(avformat_alloc_context());
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->error_recognition = kErrorRecognition;
  rc = avformat_open_input(&raw_format, url.c_str(), container, nullptr);
  if (rc < 0) return fail("Probe error: " + av_error_text(rc));  // raw_format is freed on failure
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format(raw_format);
  // The track is chosen before the stream-info probe, which would otherwise
  // open a decoder for every stream and decode pictures and video frames.
  const int stream_index = choose_audio_track(*format);
  make_other_streams_inert(*format, stream_index);
  // The probe opens the chosen track's decoder: its set-up data is held to a
  // budget first.
  codec_setup::SetupCost setup;
  if (stream_index >= 0) {
    const AVCodecParameters& chosen = *format->streams[stream_index]->codecpar;
    setup = codec_setup::setup_cost(
        chosen.codec_id, {chosen.extradata, static_cast<size_t>(std::max(chosen.extradata_size, 0))});
    if (auto refusal = codec_setup::setup_refusal(setup, bytes.size())) return fail("Decode error: " + *refusal);
  }
  rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) return fail("Probe error: " + av_error_text(rc));
  if (stream_index < 0 || !has_audio_parameters(*format->streams[stream_index])) return fail("No default audio track");
  // The PCM codec in the byte order the container stores its samples in.
  if (preread->big_endian_samples) {
    AVCodecParameters* track = format->streams[stream_index]->codecpar;
    track->codec_id = big_endian_pcm_codec(track->codec_id);
  }
  const AVStream* stream = format->streams[stream_index];
  const AVCodecParameters* params = stream->codecpar;

  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  // The private FFmpeg build holds decoders for the codecs docs/audio.md lists only.
  if (!codec) {
    return fail(std::string("Decode error: the audio codec ") + avcodec_get_name(params->codec_id) + " is not read");
  }
  std::unique_ptr<AVCodecContext, CodecContextDeleter> decoder(non_null_or_bad_alloc(avcodec_alloc_context3(codec)));
  rc = avcodec_parameters_to_context(decoder.get(), params);
  decoder->err_recognition = kErrorRecognition;
  // Every decoded sample is kept: the encoder delay and padding that the
  // container or codec states are not trimmed (the decoder only reports them
  // as side data, which is not read).
  decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  if (rc >= 0) rc = avcodec_open2(decoder.get(), codec, nullptr);
  if (rc < 0) return fail("Decoder error: " + av_error_text(rc));

  // The floor comes first, on the rate the opened decoder reports as well as
  // the track's: a FLAC decoder reports the rate of the STREAMINFO block,
  // where the stream info probe has put the first frame's rate in the track.
  if (keep_samples) {
    for (const int rate : {decoder->sample_rate, params->sample_rate}) {
      if (rate > 0 && rate < kMinSampleRate) return rate_below_floor(rate);
    }
  }
  if (params->sample_rate <= 0) return fail("Missing sample rate");
  if (keep_samples && is_24_bit_stream(params)) return fail("Unsupported audio sample format");

  const std::optional<StatedFrameCount>& stated_frames = preread->stated_frames;
  const size_t sample_limit = max_decoded_samples(bytes.size());
  const size_t packet_limit = max_read_packets(bytes.size());
  const uint64_t packet_bytes_limit = max_built_bytes(bytes.size());
  size_t packets_read = 0;
  codec_setup::InbandSetupCheck inband_setup(params->codec_id, setup.bytes, bytes.size());
  uint64_t packet_bytes_read = 0;
  std::optional<WaveBlocks> blocks;
  for (const CodecBlocks& block_codec : preread->block_codecs) {
    if (block_codec.codec == params->codec_id) blocks = block_codec.blocks;
  }

  AudioFrameCount result;
  result.sample_rate = static_cast<uint32_t>(params->sample_rate);
  // Room for the length the container suggests, so that long audio is not
  // copied over and over as it grows; at most one sample per input byte,
  // whatever a damaged header claims.
  if (keep_samples && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const int64_t suggested = av_rescale_q(stream->duration, stream->time_base, AVRational{1, params->sample_rate});
    samples->reserve(static_cast<size_t>(std::clamp<int64_t>(suggested, 0, static_cast<int64_t>(bytes.size()))));
  }
  std::unique_ptr<AVPacket, PacketDeleter> packet(non_null_or_bad_alloc(av_packet_alloc()));
  std::unique_ptr<AVFrame, FrameDeleter> frame(non_null_or_bad_alloc(av_frame_alloc()));

  DecodeTally tally;
  // A fault of the decoder library, as opposed to a limit of this decoder.
  std::optional<std::string> library_fault;
  auto drain = [&]() -> std::expected<void, AudioDecodeError> {
    while (true) {
      int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got < 0) {
        library_fault = av_error_text(got);
        return fail("Decode error: " + *library_fault);
      }
      if (frame->sample_rate > 0) {
        if (keep_samples && frame->sample_rate < kMinSampleRate) return rate_below_floor(frame->sample_rate);
        result.sample_rate = static_cast<uint32_t>(frame->sample_rate);
      }
      const auto frames = static_cast<size_t>(std::max(frame->nb_samples, 0));
      if (static_cast<size_t>(tally.frames) + frames > sample_limit) {
        return fail("Decode error: the audio decodes to more than " + std::to_string(sample_limit) +
                    " samples, the most that " + std::to_string(bytes.size()) + " bytes of input may hold");
      }
      tally.largest_buffer = std::max<int64_t>(tally.largest_buffer, frame->nb_samples);
      tally.frames += static_cast<int64_t>(frames);
      std::expected<void, AudioDecodeError> appended;
      if (keep_samples) appended = append_mono(frame.get(), *samples);
      av_frame_unref(frame.get());
      if (!appended) return appended;
    }
  };

  // Where the container states an exact frame count, a file cut short ends in
  // a packet that cannot be read or decoded whole. Such a fault is held back:
  // when no audio follows it, it is the end of the stream, and the count check
  // below reports the cut; audio after it makes it damage.
  std::optional<std::string> tail_fault;
  bool saw_corrupt_packet = false;
  // A WAV block codec's packet that ends in part of a block. The reader cuts
  // every other packet in whole blocks, so audio after such a packet is
  // damage. What of the part decodes is decoded, as FFmpeg's and sox's tools
  // decode it: an ADPCM block cut short, for the frames its bytes hold. What
  // does not (part of a GSM block, or of an ADPCM block's header; sox counts
  // the RIFF pad byte of an odd-sized GSM chunk in its size) is cut off:
  // FFmpeg's decoders refuse it, and its tools drop it.
  bool partial_block = false;
  while (true) {
    rc = av_read_frame(format.get(), packet.get());
    // Some readers end quietly at a cut or damaged spot; the container's
    // fault check below holds the end against what the container states.
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      // A read error in the middle of the stream is damage, not the end of the audio.
      if (!stated_frames) return fail("Decode error: " + av_error_text(rc));
      if (!tail_fault) tail_fault = av_error_text(rc);
      break;
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (tail_fault) return fail("Decode error: " + *tail_fault);
    if (partial_block) return fail("Decode error: " + av_error_text(AVERROR_INVALIDDATA));
    // Every packet costs the decoder work, whether or not it decodes to audio.
    ++packets_read;
    packet_bytes_read += static_cast<uint64_t>(std::max(packet->size, 0));
    if (packets_read > packet_limit) {
      return fail("Decode error: the audio track holds more than " + std::to_string(packet_limit) +
                  " packets, the most that " + std::to_string(bytes.size()) + " bytes of input may hold");
    }
    if (packet_bytes_read > packet_bytes_limit) {
      return fail("Decode error: the audio track's packets hold more than " + std::to_string(packet_bytes_limit) +
                  " bytes, the most that " + std::to_string(bytes.size()) + " bytes of input may make");
    }
    if (auto refusal = inband_setup.refusal(std::span<const uint8_t>(packet->data, static_cast<size_t>(packet->size)))) {
      return fail("Decode error: " + *refusal);
    }
    if (blocks && static_cast<size_t>(packet->size) % blocks->block_bytes != 0) {
      packet->size = static_cast<int>(blocks->decoded_bytes(static_cast<size_t>(packet->size)));
      partial_block = true;
      if (packet->size == 0) {
        av_packet_unref(packet.get());
        continue;
      }
    }
    // The MP3 reader hands on a last frame cut short as if whole: with a
    // stated count it is the end of the stream; elsewhere it fails the decode.
    // A packet the demuxer flags as not read whole (a truncated WAV's last
    // block, say) is decoded for what it holds; the count check, or without a
    // count this flag, reports the cut.
    if (preread->cut_packet && preread->cut_packet({packet->data, static_cast<size_t>(std::max(packet->size, 0))})) {
      av_packet_unref(packet.get());
      if (!stated_frames) return fail("Decode error: " + av_error_text(AVERROR_INVALIDDATA));
      tail_fault = av_error_text(AVERROR_INVALIDDATA);
      continue;
    }
    if (packet->flags & AV_PKT_FLAG_CORRUPT) saw_corrupt_packet = true;
    int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) library_fault = av_error_text(sent);
    if (!library_fault) {
      if (auto drained = drain(); !drained && !library_fault) return std::unexpected(drained.error());
    }
    if (library_fault) {
      if (!stated_frames) return fail("Decode error: " + *library_fault);
      tail_fault = std::move(library_fault);
      library_fault.reset();
    }
  }
  if (!tail_fault) {
    rc = avcodec_send_packet(decoder.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return fail("Decode error: " + av_error_text(rc));
    if (auto drained = drain(); !drained) return std::unexpected(drained.error());
  }

  if (stated_frames && !count_holds(*stated_frames, tally.frames, tally.largest_buffer)) {
    return fail("Frame count mismatch: expected " + std::to_string(stated_frames->frames) +
                " frames from metadata, but decoded " + std::to_string(tally.frames) +
                " frames. Likely packet drops.");
  }
  if (tail_fault) return fail("Decode error: " + *tail_fault);
  if (!stated_frames && saw_corrupt_packet) return fail("Decode error: " + av_error_text(AVERROR_INVALIDDATA));
  if (auto fault = rules->fault(DecodedTrack{bytes, *format, *stream, result.sample_rate, tally})) {
    return fail("Decode error: " + *fault);
  }
  result.frames = tally.frames;
  return result;
}

}  // namespace

size_t max_decoded_samples(size_t input_bytes) { return kSampleAllowance + kMaxDecodedSamplesPerByte * input_bytes; }

size_t max_target_samples(size_t input_bytes) {
  const size_t decoded = max_decoded_samples(input_bytes);
  return (decoded + kDecodedToTargetRateRatio - 1) / kDecodedToTargetRateRatio;
}

size_t max_read_packets(size_t input_bytes) { return kPacketAllowance + kMaxPacketsPerByte * input_bytes; }

std::expected<DecodedAudio, AudioDecodeError> decode_audio_mono(std::span<const uint8_t> bytes,
                                                                std::string_view hint) {
  DecodedAudio audio;
  auto track = decode_track(bytes, hint, &audio.samples);
  if (!track) return std::unexpected(std::move(track).error());
  audio.sample_rate = track->sample_rate;
  return audio;
}

std::expected<AudioFrameCount, AudioDecodeError> count_decoded_frames(std::span<const uint8_t> bytes,
                                                                      std::string_view hint) {
  return decode_track(bytes, hint, nullptr);
}

std::expected<std::vector<float>, AudioDecodeError> decode_and_resample(std::span<const uint8_t> bytes,
                                                                        int64_t target_rate,
                                                                        std::string_view hint,
                                                                        const Resampler& resample) {
  if (bytes.empty()) return std::vector<float>{};
  std::string_view name = hint.empty() ? std::string_view("input.wav") : hint;
  auto decoded = decode_audio_mono(bytes, name);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const std::vector<float>& samples = decoded->samples;
  if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
    return std::unexpected(AudioDecodeError{.message = std::string(kNonFiniteSamples), .non_finite_samples = true});
  }
  // The length at the target rate, ceil(n * target / rate), is checked before
  // any of it is made.
  const auto rate = static_cast<int64_t>(decoded->sample_rate);
  const auto count = static_cast<__int128>(decoded->samples.size());
  const __int128 at_target = rate == target_rate ? count : target_rate > 0 ? (count * target_rate + rate - 1) / rate : 0;
  const size_t limit = max_target_samples(bytes.size());
  if (at_target > static_cast<__int128>(limit)) {
    return fail("Decode error: the audio holds " + decimal(static_cast<unsigned __int128>(at_target)) + " samples at " +
                std::to_string(target_rate) + " Hz, more than the " + std::to_string(limit) + " that " +
                std::to_string(bytes.size()) + " bytes of input may give");
  }
  if (rate == target_rate) return std::move(decoded->samples);
  auto resampled_samples = resample(decoded->samples, decoded->sample_rate, target_rate);
  if (!resampled_samples) {
    const ResampleFailure& failure = resampled_samples.error();
    return std::unexpected(AudioDecodeError{"librosa.resample failed for " + std::string(name) + ": " +
                                                failure.message,
                                            failure.kind == ResampleFailure::Kind::kHostException});
  }
  return std::move(*resampled_samples);
}

}  // namespace wkz::media
