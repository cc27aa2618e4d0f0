// What a decoder allocates when it opens, from the set-up data a track states
// (its extradata), estimated before the decoder sees it.
#pragma once

#include <cstdint>
#include <string>

namespace wkz::media::codec_setup {

// The bytes a decoder's set-up takes and what states them, for a message.
struct SetupCost {
  uint64_t bytes = 0;
  std::string what;
};

}  // namespace wkz::media::codec_setup
