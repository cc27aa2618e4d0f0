/*
 * Turns sampled token ids into message updates with a small state machine kept in block_.
 * push_token sorts ids into markers, which open and close blocks, and ordinary ids, which text_id
 * decodes and streams. For text and reasoning, block_text_ gathers the same pieces that were
 * streamed, so the completed message sent by flush equals their sum. reset sets the starting
 * state, and finish, called after the last id, accepts a turn that received ids only if im_end was
 * among them.
 */
#include "formats/qwen/output_parser.h"

#include <utility>

#include "chat/message.h"
#include "chat/parse_update.h"
#include "formats/qwen/text_trim.h"

namespace wkz::qwen {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::Message;
using chat::ParseUpdate;

Message model_message(chat::Content content) {
  return Message(chat::ContentBox(std::move(content)), Author::of(AuthorKind::kModel), "",
                 chat::MessageChannel::kMain);
}

ParseUpdate model_header() {
  return ParseUpdate::new_message(
      chat::StreamingMessageHeader{Author::of(AuthorKind::kModel), chat::MessageChannel::kMain});
}

std::optional<uint32_t> lookup(const tokenizers::ChatTokenizer& tokenizer, std::string_view spelling) {
  auto id = tokenizer.encode_special(spelling);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

QwenOutputParser::QwenOutputParser(tokenizers::ChatTokenizerHandle tokenizer, bool starts_in_thinking,
                                   QwenDialect dialect, DeclaredParams params, uint32_t im_end_id)
    : tokenizer_(std::move(tokenizer)),
      source_(*tokenizer_),
      params_(std::move(params)),
      im_end_id_(im_end_id),
      dialect_(dialect),
      starts_in_thinking_(starts_in_thinking) {
  think_open_id_ = lookup(*tokenizer_, "<think>");
  think_close_id_ = lookup(*tokenizer_, "</think>");
  tool_call_open_id_ = lookup(*tokenizer_, "<tool_call>");
  tool_call_close_id_ = lookup(*tokenizer_, "</tool_call>");
  reset();
}

std::expected<QwenOutputParser, ParseFailure> QwenOutputParser::initial_state(tokenizers::ChatTokenizerHandle tokenizer,
                                                                              bool starts_in_thinking,
                                                                              QwenDialect dialect,
                                                                              DeclaredParams params) {
  // Looked up before the tokenizer handle is moved into the parser below.
  auto im_end = tokenizer->encode_special("im_end");
  if (!im_end) return std::unexpected(ParseFailure::other(im_end.error().to_string()));
  return QwenOutputParser(std::move(tokenizer), starts_in_thinking, dialect, std::move(params), *im_end);
}

render::ParseSession QwenOutputParser::into_session(QwenOutputParser parser, std::span<const chat::Message> messages) {
  render::ParseSession session(std::make_unique<QwenOutputParser>(std::move(parser)));
  session.replace_tool_call_ids(render::seed_tool_call_ids(messages));
  return session;
}

void QwenOutputParser::reset() noexcept {
  block_ = starts_in_thinking_ ? Block::kThinking : Block::kIdle;
  decoder_.reset();
  block_text_.clear();
  held_line_feeds_ = 0;
  content_index_ = 0;
  strip_leading_newlines_ = false;
  im_end_seen_ = false;
  complete_ = false;
  received_token_ = false;
  // When the prompt has already opened the reasoning, no opening marker arrives to send the
  // header, so the first decoded text has to send it.
  header_pending_ = starts_in_thinking_;
}

// An empty optional equals no id, so a marker the tokenizer lacks falls through to kNone and its
// text is decoded like any other.
QwenOutputParser::Marker QwenOutputParser::classify(uint32_t id) const {
  if (think_open_id_ == id) return Marker::kThinkOpen;
  if (think_close_id_ == id) return Marker::kThinkClose;
  if (tool_call_open_id_ == id) return Marker::kToolOpen;
  if (tool_call_close_id_ == id) return Marker::kToolClose;
  if (im_end_id_ == id) return Marker::kImEnd;
  return Marker::kNone;
}

// Closes the open text or reasoning block and completes its message. A block without text yields
// no message and leaves content_index_ as it is. Line feeds still held are dropped here, which is
// how the end of reasoning gets trimmed.
void QwenOutputParser::flush(render::ParseUpdates& out) {
  if (block_text_.empty()) {
    block_ = Block::kIdle;
    strip_leading_newlines_ = false;
    held_line_feeds_ = 0;
    return;
  }
  if (block_ == Block::kToolCall || block_ == Block::kIdle) return;
  std::string text = std::move(block_text_);
  block_text_.clear();
  const Block finished = block_;
  block_ = Block::kIdle;
  strip_leading_newlines_ = false;
  held_line_feeds_ = 0;
  ++content_index_;
  if (finished == Block::kThinking) {
    out.push_back(ParseUpdate::complete(model_message(chat::Thinking{std::move(text)})));
  } else {
    out.push_back(ParseUpdate::complete(model_message(chat::Text{std::move(text)})));
  }
}

render::ParseStep QwenOutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  received_token_ = true;
  if (im_end_seen_) return std::unexpected(ParseFailure::other("Qwen3 parser received tokens after im_end"));
  const Marker marker = classify(id);
  if (marker == Marker::kNone) return text_id(id, out);
  // A tool call cut off by im_end is an error, while open reasoning is not: the kImEnd case
  // flushes it as a finished message.
  if (marker == Marker::kImEnd && block_ == Block::kToolCall) {
    return std::unexpected(ParseFailure::unterminated_content());
  }
  // The decoder is closed before the marker acts, so its error is returned before any update is
  // pushed or the block changes.
  if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));

  switch (marker) {
    case Marker::kImEnd:
      flush(out);
      out.push_back(ParseUpdate::complete(model_message(chat::ModelEndSampling{})));
      im_end_seen_ = true;
      complete_ = true;
      return {};
    case Marker::kThinkOpen:
    case Marker::kToolOpen: {
      const bool thinking = marker == Marker::kThinkOpen;
      if (block_ == Block::kThinking || block_ == Block::kToolCall) {
        return std::unexpected(
            ParseFailure::other(std::string("nested Qwen3 ") + (thinking ? "thinking" : "tool") + " block"));
      }
      // Text before the marker must be completed first: flush advances content_index_, and the new
      // block's pieces need the new index.
      flush(out);
      block_ = thinking ? Block::kThinking : Block::kToolCall;
      header_pending_ = false;
      block_text_.clear();
      strip_leading_newlines_ = thinking;
      held_line_feeds_ = 0;
      out.push_back(model_header());
      return {};
    }
    case Marker::kThinkClose:
    case Marker::kToolClose: {
      const bool thinking = marker == Marker::kThinkClose;
      if (block_ != (thinking ? Block::kThinking : Block::kToolCall)) {
        return std::unexpected(ParseFailure::other(std::string("unexpected Qwen3 ") +
                                                   (thinking ? "thinking" : "tool") + " closing marker"));
      }
      if (thinking) {
        held_line_feeds_ = 0;
        flush(out);
        // Set after flush, which clears the flag. It makes text_id drop the line feeds between the
        // reasoning and the answer.
        strip_leading_newlines_ = true;
        return {};
      }
      // A body that does not parse returns its error with the block still open; only a parsed call
      // advances content_index_.
      auto call = parse_tool_call_body(dialect_, trim_white_space(block_text_), params_);
      if (!call) return std::unexpected(std::move(call.error()));
      block_ = Block::kIdle;
      block_text_.clear();
      ++content_index_;
      out.push_back(ParseUpdate::complete(model_message(std::move(*call))));
      return {};
    }
    case Marker::kNone:
      break;
  }
  return {};
}

render::ParseStep QwenOutputParser::text_id(uint32_t id, render::ParseUpdates& out) {
  auto decoded = decoder_.push_token(source_, id);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // No text is ready from this id yet; the decoder gives it out with a later one.
  if (!*decoded) return {};
  std::string text = std::move(**decoded);
  if (block_ == Block::kToolCall) {
    block_text_ += text;
    return {};
  }
  if (header_pending_) {
    header_pending_ = false;
    // Reached when reasoning opened by the prompt is closed before any text: the block is idle but
    // the header is still owed, so this text starts the answer.
    if (block_ == Block::kIdle) block_ = Block::kText;
    out.push_back(model_header());
  } else if (block_ == Block::kIdle) {
    block_ = Block::kText;
    out.push_back(model_header());
  }
  if (strip_leading_newlines_) {
    const size_t start = text.find_first_not_of('\n');
    text.erase(0, start == std::string::npos ? text.size() : start);
    // The flag stays set while pieces are only line feeds: "\n" then "\nHi" gives "Hi", and later
    // line feeds are kept.
    strip_leading_newlines_ = text.empty();
  }
  if (block_ == Block::kThinking) {
    // Line feeds at the end of what arrived so far may end the reasoning, so
    // they are held back until other text follows. Only the new piece is
    // scanned: the held run is all line feeds and needs only its length.
    const size_t last = text.find_last_not_of('\n');
    if (last == std::string::npos) {
      held_line_feeds_ += text.size();
      return {};
    }
    const size_t trailing = text.size() - (last + 1);
    text.resize(last + 1);
    // Held line feeds turned out to be inside the reasoning and go back in front. For "a\n", "\n",
    // "b" the pieces sent are "a", nothing, then "\n\nb"; had the closing marker come instead of
    // "b", both would be lost.
    if (held_line_feeds_ > 0) text.insert(0, held_line_feeds_, '\n');
    held_line_feeds_ = trailing;
  }
  if (text.empty()) return {};
  // Appended before the text is moved into the streamed piece.
  block_text_ += text;
  chat::StreamingContentPart piece;
  if (block_ == Block::kThinking) {
    piece = chat::Thinking{std::move(text)};
  } else {
    piece = chat::Text{std::move(text)};
  }
  out.push_back(ParseUpdate::append_content(chat::StreamingContent{content_index_, std::move(piece)}));
  return {};
}

// Ending inside reasoning or a tool call fails, even if no id arrived after a prompt that opened
// reasoning. With no ids and no open block, the turn completes empty.
render::ParseStep QwenOutputParser::finish(render::ParseUpdates& out) {
  if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
  if (block_ == Block::kThinking || block_ == Block::kToolCall) {
    return std::unexpected(ParseFailure::unterminated_content());
  }
  const size_t first = out.size();
  flush(out);
  if (received_token_ && !im_end_seen_) {
    // Takes back only what flush added, since `out` may already hold the caller's earlier updates.
    out.resize(first);
    return std::unexpected(ParseFailure::unterminated_content());
  }
  complete_ = true;
  return {};
}

}  // namespace wkz::qwen
