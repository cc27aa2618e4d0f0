// libFuzzer target over audio decoding (container walks and FFmpeg's probing
// and decoding through our in-memory I/O). Byte 0 picks the file name hint
// (none, or one extension per container); the rest are the file bytes. The
// seed corpus holds small real files of every container, so mutations start
// from real headers.
//
// Every input must decode or fail with a text; decoded audio has a sample
// rate and one channel; decoding the same bytes twice gives the same samples
// bit for bit (the decoder keeps nothing between calls); counting the frames
// without keeping samples gives the decoded count and rate, and fails only
// where decoding fails, but for what only converting samples refuses. The short and long
// runs limit single allocations (-malloc_limit_mb), so a buffer sized from a
// header field instead of the bytes present is reported.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "media/audio/audio_decoder.h"

namespace {

using wkz::fuzzing::check;

constexpr std::string_view kHints[] = {"",       "a.wav", "a.mp3", "a.flac", "a.ogg", "a.m4a",
                                       "a.webm", "a.aac", "a.mka", "a.mp2",  "a.opus", "a.mp4"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wkz::fuzzing::InputReader input(data, size);
  const std::string_view hint = kHints[input.byte() % std::size(kHints)];
  const auto bytes = input.rest();
  auto decoded = wkz::media::decode_audio_mono(bytes, hint);
  auto again = wkz::media::decode_audio_mono(bytes, hint);
  check(decoded.has_value() == again.has_value(), "audio", "a second decode changed the outcome");
  auto counted = wkz::media::count_decoded_frames(bytes, hint);
  if (decoded) {
    check(counted.has_value() && counted->frames == static_cast<int64_t>(decoded->samples.size()) &&
              counted->sample_rate == decoded->sample_rate,
          "audio", "counting disagrees with decoding");
  } else if (counted) {
    const std::string& refusal = decoded.error().message;
    check(refusal == "Unsupported audio sample format" || refusal == "Decode error: frame without channels" ||
              refusal.find("below the lowest supported rate") != std::string::npos,
          "audio", "counting read what decoding failed on");
  }
  if (!decoded) {
    check(!decoded.error().message.empty(), "audio", "decode error without a text");
    check(decoded.error().message == again.error().message, "audio", "a second decode changed the error");
    return 0;
  }
  check(decoded->sample_rate > 0, "audio", "decoded audio without a sample rate");
  const auto& samples = decoded->samples;
  check(decoded->sample_rate == again->sample_rate && samples.size() == again->samples.size() &&
            (samples.empty() || std::memcmp(samples.data(), again->samples.data(), samples.size() * sizeof(float)) == 0),
        "audio", "a second decode changed the samples");
  return 0;
}
