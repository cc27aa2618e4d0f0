#include "media/audio/common/duration_check.h"

namespace wkz::media {

std::optional<std::string> duration_fault(int64_t stated, const AVStream& stream, const DecodeTally& tally) {
  const int64_t slack = tally.largest_buffer + stream.codecpar->initial_padding + stream.codecpar->trailing_padding;
  // In 128 bits: a rescaled duration may be as far from the count as int64_t reaches.
  const __int128 gap = static_cast<__int128>(stated) - tally.frames;
  if ((gap < 0 ? -gap : gap) <= slack) return std::nullopt;
  return "decoded " + std::to_string(tally.frames) + " frames, but the container states a duration of " +
         std::to_string(stated) + " frames";
}

}  // namespace wkz::media
