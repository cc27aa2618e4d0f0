// A duration a container states, held against the frames decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/audio/container_rules.h"

namespace wkz::media {

// A description of the gap when `stated` frames and the decoded count differ
// by more than one decoded buffer plus the codec's stated padding: containers
// state the end of the last packet, which decoders may trim or pad by up to
// that much. None when they agree.
std::optional<std::string> duration_fault(int64_t stated, const AVStream& stream, const DecodeTally& tally);

}  // namespace wkz::media
