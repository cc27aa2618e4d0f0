// OutputParser: a family's streaming parser of sampled token ids. It is driven
// one id at a time by a ParseSession, which owns it, assigns tool-call ids and
// checks the order of the updates it emits.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "chat/parse_update.h"
#include "core/parse/parse_failure.h"

namespace wkz::render {

using chat::ParseUpdate;
using ParseUpdates = std::vector<ParseUpdate>;
using ParseStep = std::expected<void, ParseFailure>;

class OutputParser {
 public:
  virtual ~OutputParser() = default;

  // Reads one id and appends the updates it completes to `out`. On failure the
  // caller discards whatever was appended during the call; a failure may leave
  // its sampled tokens empty (the session then fills them).
  virtual ParseStep push_token(uint32_t id, ParseUpdates& out) = 0;
  // The end of the stream: appends the final updates (a message still open is
  // finished here or reported as a failure).
  virtual ParseStep finish(ParseUpdates& out) = 0;
  // True when no message structure is open.
  virtual bool is_complete() const = 0;
  // Back to the state before the first id.
  virtual void reset() noexcept = 0;
};

}  // namespace wkz::render
