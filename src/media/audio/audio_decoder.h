// Audio file bytes to one channel of float samples, through FFmpeg's
// libraries reading from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::media {

// The failure of audio decoding and encoding: its text is the message alone.
// `host_exception` marks a failure that stands for an exception of the program
// that supplied the resampler (see ResampleFailure): that program raises its
// own exception in place of the message.
// `non_finite_samples` marks the refusal of decoded audio that holds NaN or
// infinity: its message names no source, and the caller that knows where the
// bytes came from names it.
struct AudioDecodeError {
  std::string message;
  bool host_exception = false;
  bool non_finite_samples = false;
};

struct DecodedAudio {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 0;
};

// The lowest sample rate a file may state; no recording is made below it, and
// resampling from a lower one would turn a few bytes into hours of audio.
inline constexpr int kMinSampleRate = 1000;

// Audio is held to a length in proportion to the input, so that memory stays
// in proportion too: a fixed allowance plus so many samples per input byte.
// Decoding stops at 64 samples a byte at the file's own rate, which the
// densest real codecs stay under (Opus at 6 kbit/s decodes to 64 samples a
// byte at 48 kHz). The samples handed on at the target rate, after
// resampling or not, may number a third of that bound, rounded up: the bound
// taken from Opus's 48 kHz to the encoder's 16 kHz, so that Opus decoded
// within the first is never refused by the second (MP3 from 8 kbit/s at 8 kHz
// stays within it at any length too). The dmel encoder takes some 60 bytes
// per sample at its peak, so a 64 KiB input stays under 100 MB.
inline constexpr size_t kSampleAllowance = size_t{1} << 18;
inline constexpr size_t kMaxDecodedSamplesPerByte = 64;
inline constexpr size_t kDecodedToTargetRateRatio = 3;
size_t max_decoded_samples(size_t input_bytes);
size_t max_target_samples(size_t input_bytes);

// The packets the container reader hands to the decoder are held to the
// input's size too, whatever they decode to: at most 2^16 plus one per input
// byte, holding at most 64 MiB plus 128 bytes per input byte (what a
// container's reader may build, see common/input_budget.h). Each costs work
// even where it decodes to nothing; genuine files take two bytes or more of
// input per packet (Opus at 6 kbit/s in 2.5 ms frames), and their packets
// hold about their own bytes, or a few times them inflated.
inline constexpr size_t kPacketAllowance = size_t{1} << 16;
inline constexpr size_t kMaxPacketsPerByte = 1;
size_t max_read_packets(size_t input_bytes);

// Decodes the default audio track of `bytes` to mono at the file's own rate,
// keeping every decoded sample (no encoder delay or padding is trimmed).
// `hint` is a file name whose extension helps the container probe. FFmpeg
// running out of memory throws std::bad_alloc rather than failing the decode.
std::expected<DecodedAudio, AudioDecodeError> decode_audio_mono(std::span<const uint8_t> bytes,
                                                                std::string_view hint);

struct AudioFrameCount {
  int64_t frames = 0;
  uint32_t sample_rate = 0;
};

// The frames and rate that decode_audio_mono gives for `bytes`, counted
// without keeping a sample. Checks that only converting or resampling the
// samples needs are skipped: 24-bit audio and rates below kMinSampleRate
// are counted, where decode_audio_mono refuses them.
std::expected<AudioFrameCount, AudioDecodeError> count_decoded_frames(std::span<const uint8_t> bytes,
                                                                      std::string_view hint);

// The refusal of decoded samples that are NaN or infinite, without the name
// of their source.
inline constexpr std::string_view kNonFiniteSamples = "holds non-finite samples (NaN or infinity)";

// Why a Resampler gave no samples. kFailed: it could not resample, and the
// message says why. kHostException: an exception of the program that supplied
// the resampler stopped it (for the Python layer: KeyboardInterrupt, SystemExit
// or MemoryError raised inside librosa); that program keeps the exception and
// raises it again at its entry point, and the message only names it. The
// layers in between pass either kind on as an error value.
struct ResampleFailure {
  enum class Kind : uint8_t { kFailed, kHostException };
  Kind kind = Kind::kFailed;
  std::string message;
};
using ResampleResult = std::expected<std::vector<float>, ResampleFailure>;

// Resamples mono samples from `from_rate` to `to_rate`. The binding layer
// supplies one that calls librosa.
using Resampler =
    std::function<ResampleResult(std::span<const float> samples, uint32_t from_rate, int64_t to_rate)>;

// decode_audio_mono, then `resample` when the decoded rate differs from
// `target_rate`. Decoded audio that holds NaN or infinity is refused first,
// at every rate (kNonFiniteSamples, marked non_finite_samples): it is no
// audio, and would encode as silence or fail inside the resampler; the audio at the target rate must stay within
// max_target_samples, which is checked before resampling. A resampler's
// failure is "librosa.resample failed for <hint>: <message>", marked as a host
// exception when it was one.
// Empty bytes give no samples and decode nothing.
std::expected<std::vector<float>, AudioDecodeError> decode_and_resample(std::span<const uint8_t> bytes,
                                                                        int64_t target_rate,
                                                                        std::string_view hint,
                                                                        const Resampler& resample);

}  // namespace wkz::media
