// What a container's reader may build from an input of a given size: a fixed
// allowance plus so many bytes per input byte, the bound the MP4 reader's
// index is held to as well (see mp4/mp4_reader_load.h). 64 KiB of input may
// make 72 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wkz::media {

inline constexpr uint64_t kBuildAllowance = uint64_t{64} << 20;
inline constexpr uint64_t kBuildBytesPerInputByte = 128;

inline uint64_t max_built_bytes(size_t input_bytes) {
  return kBuildAllowance + kBuildBytesPerInputByte * static_cast<uint64_t>(input_bytes);
}

}  // namespace wkz::media
