#include "core/parse/streaming_utf8_decoder.h"

#include <string_view>
#include <utility>

#include "core/utf8.h"

namespace wkz {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string invalid_utf8_message(const Utf8Error& error, size_t base) {
  std::string out = "invalid streamed UTF-8: ";
  if (error.error_len == 0) {
    out += "incomplete utf-8 byte sequence from index " + std::to_string(base + error.valid_up_to);
  } else {
    out += "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
           std::to_string(base + error.valid_up_to);
  }
  return out;
}

ParseFailure utf8_content_failure(std::string detail, std::vector<uint32_t> ids) {
  return ParseFailure::content(ContentFailure{ContentFailure::Utf8Content{std::move(detail)}})
      .with_sampled_tokens(std::move(ids));
}

}  // namespace

std::vector<uint32_t> StreamingUtf8Decoder::run_ids(size_t run_size) const {
  return std::vector<uint32_t>(held_.begin(), held_.begin() + run_size);
}

ParseFailure StreamingUtf8Decoder::failed_error() const {
  if (state_ != State::kFailed) {
    return ParseFailure::structure(
        StructureFailure{StructureFailure::InternalState{"streaming UTF-8 decoder asked for a failure it does not hold"}});
  }
  return utf8_content_failure(failure_message_, failure_ids_);
}

ParseFailure StreamingUtf8Decoder::fail(std::string message, std::vector<uint32_t> ids) {
  reset();
  state_ = State::kFailed;
  failure_message_ = std::move(message);
  failure_ids_ = std::move(ids);
  return failed_error();
}

void StreamingUtf8Decoder::reset() noexcept {
  state_ = State::kClean;
  held_count_ = 0;
  emitted_ = 0;
  held_bytes_ = 0;
  held_via_lossy_text_ = false;
  failure_message_.clear();
  failure_ids_.clear();
}

// Keeps run ids [first, first + count) as the held ids.
void StreamingUtf8Decoder::hold(size_t first, size_t count) {
  for (size_t i = 0; i < count; ++i) held_[i] = held_[first + i];
  held_count_ = count;
  state_ = State::kPending;
}

StreamingUtf8Decoder::Result StreamingUtf8Decoder::push_token(const TokenBytesSource& source, uint32_t id) {
  if (state_ == State::kFailed) return std::unexpected(failed_error());
  size_t run_size = held_count_ + 1;
  held_[held_count_] = id;  // the run: held ids then the new one

  auto bytes = source.token_bytes(std::span<const uint32_t>(held_.data(), run_size));
  if (!bytes) {
    if (bytes.error().kind == TokenSourceError::Kind::kDecodeBytesUnsupported) {
      return push_without_bytes(source, run_size);
    }
    return std::unexpected(fail("failed to decode streamed token bytes: " + bytes.error().text, run_ids(run_size)));
  }
  return push_with_bytes(std::move(*bytes), run_size);
}

StreamingUtf8Decoder::Result StreamingUtf8Decoder::push_with_bytes(std::string bytes, size_t run_size) {
  if (held_via_lossy_text_ || bytes.size() < held_bytes_) {
    // Held ids from the other mode, or held bytes that changed between calls:
    // where the given-out text ends cannot be placed, so nothing more is given out.
    return std::unexpected(fail("failed to decode streamed token bytes: token bytes changed between calls",
                                run_ids(run_size)));
  }
  size_t start = emitted_;  // the first byte not yet given out; a character boundary
  std::string_view rest(bytes.data() + start, bytes.size() - start);
  std::optional<Utf8Error> error = find_utf8_error(rest);
  if (!error) {
    held_count_ = 0;
    emitted_ = 0;
    held_bytes_ = 0;
    state_ = State::kClean;
    if (start == 0) return std::optional<std::string>(std::move(bytes));
    return std::optional<std::string>(std::string(rest));
  }
  if (error->error_len != 0) {
    return std::unexpected(fail(invalid_utf8_message(*error, start), run_ids(run_size)));
  }
  size_t complete = error->valid_up_to;
  if (complete == 0) {
    // The unfinished character still starts in the held bytes: hold the whole run.
    if (run_size > kMaxHeldIds) {
      return std::unexpected(fail(invalid_utf8_message(*error, start), run_ids(run_size)));
    }
    held_bytes_ = bytes.size();
    hold(0, run_size);
    return std::optional<std::string>();
  }
  // Some characters completed. The first of them finished inside the new id's
  // bytes (the held bytes alone end mid-character), so the rest of the
  // unfinished tail lies in the new id too: hold only that id.
  size_t new_id_bytes = bytes.size() - held_bytes_;
  size_t tail = rest.size() - complete;
  if (tail > new_id_bytes) {
    return std::unexpected(fail("failed to decode streamed token bytes: token bytes changed between calls",
                                run_ids(run_size)));
  }
  std::string text(rest.substr(0, complete));
  emitted_ = new_id_bytes - tail;
  held_bytes_ = new_id_bytes;
  hold(run_size - 1, 1);
  return std::optional<std::string>(std::move(text));
}

// A tokenizer without raw bytes: the lossy text of the run decides. A trailing
// U+FFFD may be a character still being completed; any other U+FFFD cannot be.
StreamingUtf8Decoder::Result StreamingUtf8Decoder::push_without_bytes(const TokenBytesSource& source,
                                                                      size_t run_size) {
  if (state_ == State::kPending && !held_via_lossy_text_) {
    return std::unexpected(fail("failed to decode streamed token bytes: token bytes changed between calls",
                                run_ids(run_size)));
  }
  auto text = source.token_text(std::span<const uint32_t>(held_.data(), run_size));
  if (!text) {
    return std::unexpected(fail("failed to decode streamed token text: " + text.error().text, run_ids(run_size)));
  }
  std::string_view view = *text;
  if (view.ends_with(kReplacement) && run_size <= kMaxHeldIds) {
    held_via_lossy_text_ = true;
    hold(0, run_size);
    return std::optional<std::string>();
  }
  if (view.find(kReplacement) == std::string_view::npos) {
    held_count_ = 0;
    held_via_lossy_text_ = false;
    state_ = State::kClean;
    return std::optional<std::string>(std::move(*text));
  }
  return std::unexpected(
      fail("invalid streamed UTF-8 from tokenizer without raw-byte decoding", run_ids(run_size)));
}

std::expected<void, ParseFailure> StreamingUtf8Decoder::finish_message() {
  switch (state_) {
    case State::kClean:
      return {};
    case State::kPending:
      return std::unexpected(fail("incomplete UTF-8 sequence at message boundary", run_ids(held_count_)));
    case State::kFailed:
      break;
  }
  return std::unexpected(failed_error());
}

std::expected<std::string, ParseFailure> decode_content_text(const TokenBytesSource& source,
                                                             std::span<const uint32_t> ids) {
  auto text = source.token_text_strict(ids);
  if (text) return std::move(*text);
  return std::unexpected(utf8_content_failure("Could not decode content as UTF-8: " + text.error().text,
                                              std::vector<uint32_t>(ids.begin(), ids.end())));
}

}  // namespace wkz
