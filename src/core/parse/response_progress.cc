/*
 * Tracks, across batches of parser updates, whether a message is open and whether content has been
 * seen. check_updates moves the phase and notes content as it goes; finish and the end-of-sampling
 * case read that flag together with the count of pushed ids. A failure keeps the changes made by
 * the updates before it.
 */
#include "core/parse/response_progress.h"

namespace wkz {

std::expected<void, ParseFailure> ResponseProgress::check_updates(std::span<const ProgressUpdate> updates) {
  for (const ProgressUpdate& update : updates) {
    switch (update.kind) {
      case ProgressUpdate::Kind::kNewMessage:
        // A second header while the first has no content yet is accepted.
        if (phase_ == kContentOpen) {
          return std::unexpected(ParseFailure::structure(StructureFailure{StructureFailure::InternalState{
              "parser emitted a second message header before completing the first"}}));
        }
        phase_ = kHeaderOpen;
        break;
      case ProgressUpdate::Kind::kAppendContent:
        // An empty piece is not content and leaves the phase alone, so a header after it is judged
        // as if the piece had not come.
        if (update.piece_empty) break;
        had_content_ = true;
        if (phase_ == kHeaderOpen) phase_ = kContentOpen;
        break;
      case ProgressUpdate::Kind::kComplete:
        switch (update.completed) {
          case ProgressUpdate::Completed::kEmptyContent:
            return std::unexpected(ParseFailure::empty_response());
          case ProgressUpdate::Completed::kEndOfSampling:
            phase_ = kNoMessageOpen;
            if (tokens_seen_ != 0 && !had_content_) return std::unexpected(ParseFailure::empty_response());
            break;
          case ProgressUpdate::Completed::kContent:
            had_content_ = true;
            phase_ = kNoMessageOpen;
            break;
        }
        break;
    }
  }
  return {};
}

std::expected<void, ParseFailure> ResponseProgress::finish() const {
  if (tokens_seen_ != 0 && !had_content_) return std::unexpected(ParseFailure::empty_response());
  return {};
}

}  // namespace wkz
