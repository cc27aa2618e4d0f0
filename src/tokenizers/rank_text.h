// Rank text: one token per line, "<standard base64 of the bytes> <rank>".
// Empty lines are skipped; a CR directly before the LF belongs to the line
// ending; whatever follows a second space on a line is ignored. Lines are
// numbered from 0, empty ones included, and errors name them.
#pragma once

#include <string>
#include <string_view>

#include "bpe/core_bpe.h"
#include "core/status.h"

namespace wkz::tokenizers {

// The token bytes -> rank map. Ranks are not checked for being distinct or
// contiguous; the BPE core and the byte-count cache check what they need.
StatusOr<bpe::ByteRanks> load_rank_text(std::string_view text);

// Standard base64 with canonical padding required; on failure the decoder's
// text ("Invalid symbol 61, offset 3.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 1.", "Invalid padding").
std::expected<std::string, std::string> decode_base64_standard(std::string_view input);

}  // namespace wkz::tokenizers
