// ResponseProgress: the parse session's check of the order of the parse updates
// a parser emits, and of responses that end without content. The updates
// themselves live in the chat layer; the session hands over only what the check
// reads of each one, as a ProgressUpdate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/parse/parse_failure.h"

namespace wkz {

struct ProgressUpdate {
  enum class Kind : uint8_t { kNewMessage, kAppendContent, kComplete };
  // What a Complete update's message holds.
  enum class Completed : uint8_t {
    kContent,        // any present content (tool call without text, media, declarations, effort...)
    kEmptyContent,   // Text, Thinking or ToolError with empty text; InvokeTool whose text is present and empty
    kEndOfSampling,  // ModelEndSampling: a marker, not content
  };

  Kind kind = Kind::kNewMessage;
  bool piece_empty = true;                 // kAppendContent: the text piece is empty
  Completed completed = Completed::kContent;  // kComplete

  static constexpr ProgressUpdate new_message() { return {Kind::kNewMessage, true, Completed::kContent}; }
  static constexpr ProgressUpdate append_content(bool piece_empty) {
    return {Kind::kAppendContent, piece_empty, Completed::kContent};
  }
  static constexpr ProgressUpdate complete(Completed completed) { return {Kind::kComplete, true, completed}; }
};

class ResponseProgress {
 public:
  static constexpr uint8_t kHeaderOpen = 0;     // header emitted, no content yet
  static constexpr uint8_t kContentOpen = 1;    // content appended to the open message
  static constexpr uint8_t kNoMessageOpen = 2;

  // Counts one pushed id.
  void note_token() { ++tokens_seen_; }
  // Goes through the updates in order; stops at the first failure, which
  // carries no sampled tokens (the session fills them).
  std::expected<void, ParseFailure> check_updates(std::span<const ProgressUpdate> updates);
  // EmptyResponse when ids were pushed and no content was seen.
  std::expected<void, ParseFailure> finish() const;
  // Back to the state of a new session.
  void reset() noexcept { *this = ResponseProgress(); }

  uint64_t tokens_seen() const { return tokens_seen_; }
  uint8_t phase() const { return phase_; }
  bool had_content() const { return had_content_; }

 private:
  uint64_t tokens_seen_ = 0;
  uint8_t phase_ = kNoMessageOpen;
  bool had_content_ = false;
};

}  // namespace wkz
