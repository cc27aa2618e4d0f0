// StreamingUtf8Decoder: turns a stream of sampled token ids into text pieces that
// are always complete UTF-8. A token's bytes may end inside a character; the
// decoder gives out every complete character at once and holds back only the ids
// that carry the unfinished one, so any run of ids whose bytes form valid text
// decodes, however many of them end mid-character. Bytes that cannot become
// valid UTF-8 are a parse failure (content kind Utf8Content), repeated on every
// later push until reset.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/parse/parse_failure.h"
#include "core/token_bytes_source.h"

namespace wkz {

class StreamingUtf8Decoder {
 public:
  // At most this many ids are held for one unfinished character. A character is
  // at most four bytes, so only ids with empty bytes can make a run this long.
  static constexpr size_t kMaxHeldIds = 7;

  // A text piece (possibly empty), nothing yet (nullopt: the id's bytes end
  // inside a character), or the decoder's failure.
  std::expected<std::optional<std::string>, ParseFailure> push_token(const TokenBytesSource& source, uint32_t id);
  // Where a message ends: fails ("incomplete UTF-8 sequence at message boundary")
  // when ids are held, repeats an earlier failure, else succeeds.
  std::expected<void, ParseFailure> finish_message();
  void reset() noexcept;

  bool is_clean() const { return state_ == State::kClean; }
  bool is_failed() const { return state_ == State::kFailed; }
  std::span<const uint32_t> held_ids() const { return {held_.data(), held_count_}; }

  // In the failed state: Utf8Content with the failure message and its ids.
  ParseFailure failed_error() const;
  // Enters the failed state with message and ids; returns failed_error().
  ParseFailure fail(std::string message, std::vector<uint32_t> ids);

 private:
  enum class State : uint8_t { kClean, kPending, kFailed };

  using Result = std::expected<std::optional<std::string>, ParseFailure>;
  Result push_with_bytes(std::string bytes, size_t run_size);
  Result push_without_bytes(const TokenBytesSource& source, size_t run_size);
  void hold(size_t first, size_t count);
  std::vector<uint32_t> run_ids(size_t run_size) const;

  State state_ = State::kClean;
  // Held ids, oldest first; one slot more for the id being pushed.
  std::array<uint32_t, kMaxHeldIds + 1> held_{};
  size_t held_count_ = 0;
  // Raw-byte mode: bytes of the held ids already given out (the unfinished
  // character starts there) and the byte count of all held ids.
  size_t emitted_ = 0;
  size_t held_bytes_ = 0;
  bool held_via_lossy_text_ = false;
  // Failed state.
  std::string failure_message_;
  std::vector<uint32_t> failure_ids_;
};

// One-shot strict decoding of a finished run of content ids; bad UTF-8 becomes
// Utf8Content "Could not decode content as UTF-8: <tokenizer error text>" with
// the ids as sampled tokens.
std::expected<std::string, ParseFailure> decode_content_text(const TokenBytesSource& source,
                                                             std::span<const uint32_t> ids);

}  // namespace wkz
