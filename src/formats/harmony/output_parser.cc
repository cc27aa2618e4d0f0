/*
 * Runs a state machine over header, channel, body and done phases, one token at a time. push_token
 * records the id, classify separates structural ids from ordinary ones, and ordinary_id stores the
 * latter in the buffer of the current phase. A "message" id after a channel makes open_body choose
 * how the body streams; a closing id makes close_message decode the buffered body as a whole and
 * emit the finished message. Failures leave through push_token and finish, which attach the ids
 * recorded since the last reset.
 */
#include "formats/harmony/output_parser.h"

#include <array>
#include <utility>

#include "chat/message.h"
#include "chat/parse_update.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/white_space.h"

namespace wkz::harmony {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::Message;
using chat::MessageChannel;
using chat::ParseUpdate;

// The order is shared with two other places: classify turns index i into the Special value i + 1,
// and finish reads index 4 as "call".
constexpr std::array<std::string_view, 7> kSpecialNames = {"start", "channel", "message", "end",
                                                           "call",  "return",  "endoftext"};
constexpr std::string_view kRecipientPrefix = "to=functions.";

// Messages and headers of this parser: an anonymous model author, the empty
// channel text, channel_enum Main, no metadata.
Message model_message(chat::Content content) {
  return Message(chat::ContentBox(std::move(content)), Author::of(AuthorKind::kModel), "", MessageChannel::kMain);
}

ParseUpdate model_header() {
  return ParseUpdate::new_message(chat::StreamingMessageHeader{Author::of(AuthorKind::kModel), std::nullopt});
}

}  // namespace

HarmonyOutputParser::HarmonyOutputParser(tokenizers::ChatTokenizerHandle tokenizer)
    : tokenizer_(std::move(tokenizer)), source_(*tokenizer_) {
  for (size_t i = 0; i < kSpecialNames.size(); ++i) {
    // A name the tokenizer lacks stays empty, and an empty optional equals no id in classify.
    if (auto id = tokenizer_->encode_special(kSpecialNames[i])) special_ids_[i] = *id;
  }
}

HarmonyOutputParser::Special HarmonyOutputParser::classify(uint32_t id) const {
  for (size_t i = 0; i < kSpecialNames.size(); ++i) {
    if (special_ids_[i] == id) return static_cast<Special>(i + 1);
  }
  return Special::kNone;
}

ParseFailure HarmonyOutputParser::with_tokens(ParseFailure failure) const {
  return std::move(failure).with_sampled_tokens(tokens_);
}

void HarmonyOutputParser::clear_message() {
  header_ids_.clear();
  channel_ids_.clear();
  body_ids_.clear();
  recipient_.reset();
  body_kind_ = BodyKind::kText;
}

render::ParseStep HarmonyOutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  // Recorded before parsing so that a failure's token list includes the id that caused it.
  tokens_.push_back(id);
  complete_ = false;
  render::ParseStep step = push(id, out);
  if (!step) return std::unexpected(with_tokens(std::move(step.error())));
  return step;
}

render::ParseStep HarmonyOutputParser::push(uint32_t id, render::ParseUpdates& out) {
  switch (classify(id)) {
    case Special::kStart: {
      // Read before the phase changes. When the error is returned, the state is already set for
      // the new header.
      const bool body_open = phase_ == Phase::kBody;
      phase_ = Phase::kHeader;
      clear_message();
      complete_ = true;
      if (body_open) {
        return std::unexpected(ParseFailure::structure(
            {StructureFailure::UnterminatedStructure{"a new message started before the previous one ended"}}));
      }
      return {};
    }
    case Special::kEnd:
    case Special::kCall:
      return close_message(false, out);
    case Special::kReturn:
    case Special::kEndOfText:
      return close_message(true, out);
    case Special::kChannel:
      // Structural only in a header; in an open body the id joins the content like any other.
      if (phase_ == Phase::kHeader) {
        phase_ = Phase::kChannel;
        return {};
      }
      return ordinary_id(id, out);
    case Special::kMessage:
      if (phase_ == Phase::kChannel) return open_body(out);
      return ordinary_id(id, out);
    case Special::kNone:
      return ordinary_id(id, out);
  }
  return ordinary_id(id, out);
}

render::ParseStep HarmonyOutputParser::ordinary_id(uint32_t id, render::ParseUpdates& out) {
  switch (phase_) {
    case Phase::kHeader:
      header_ids_.push_back(id);
      return {};
    case Phase::kChannel:
      channel_ids_.push_back(id);
      return {};
    case Phase::kBody: {
      body_ids_.push_back(id);
      // Call arguments are not streamed; they wait in body_ids_ until complete_body can parse them
      // whole.
      if (body_kind_ == BodyKind::kInvokeToolJson) return {};
      auto piece = decoder_.push_token(source_, id);
      if (!piece) return std::unexpected(std::move(piece.error()));
      if (*piece && !(*piece)->empty()) {
        chat::StreamingContentPart content;
        if (body_kind_ == BodyKind::kThinking) {
          content = chat::Thinking{std::move(**piece)};
        } else {
          content = chat::Text{std::move(**piece)};
        }
        out.push_back(ParseUpdate::append_content(chat::StreamingContent{0, std::move(content)}));
      }
      return {};
    }
    case Phase::kDone:
      return std::unexpected(
          ParseFailure::other("Harmony received token " + std::to_string(id) + " after the turn ended"));
  }
  return {};
}

// The first word with the prefix decides: "assistant to=functions.lookup" gives "lookup", while a
// bare prefix gives no recipient even if another word follows.
std::expected<std::optional<std::string>, ParseFailure> HarmonyOutputParser::recipient_of(
    std::span<const uint32_t> ids) const {
  auto text = decode_content_text(source_, ids);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::string_view piece : split_white_space(*text)) {
    if (piece.starts_with(kRecipientPrefix)) {
      piece.remove_prefix(kRecipientPrefix.size());
      if (piece.empty()) return std::nullopt;
      return std::string(piece);
    }
  }
  return std::nullopt;
}

render::ParseStep HarmonyOutputParser::open_body(render::ParseUpdates& out) {
  auto channel_text = decode_content_text(source_, channel_ids_);
  if (!channel_text) return std::unexpected(std::move(channel_text.error()));
  const std::vector<std::string_view> channel_pieces = split_white_space(*channel_text);
  const std::string_view channel_word = channel_pieces.empty() ? std::string_view() : channel_pieces.front();

  auto recipient = recipient_of(header_ids_);
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  // The header has priority; the channel is searched only when the header names no recipient.
  if (!*recipient) {
    recipient = recipient_of(channel_ids_);
    if (!recipient) return std::unexpected(std::move(recipient.error()));
  }

  // The kind decides what is streamed, but recipient_ decides whether complete_body builds a call.
  // An "analysis" body with a recipient therefore streams as thinking and completes as a tool
  // call, and "commentary" without a recipient is plain text.
  if (channel_word == "commentary" && *recipient) {
    body_kind_ = BodyKind::kInvokeToolJson;
  } else if (channel_word == "analysis") {
    body_kind_ = BodyKind::kThinking;
  } else {
    body_kind_ = BodyKind::kText;
  }
  out.push_back(model_header());
  decoder_.reset();
  recipient_ = std::move(*recipient);
  body_ids_.clear();
  // Set last, so a decoding failure above leaves the parser in the channel phase with no header
  // emitted.
  phase_ = Phase::kBody;
  return {};
}

render::ParseStep HarmonyOutputParser::complete_body(render::ParseUpdates& out) {
  if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
  // Decodes all body ids afresh instead of joining the streamed pieces, which also covers call
  // bodies that were never streamed.
  auto text = decode_content_text(source_, body_ids_);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!recipient_) {
    // An empty body completes no message, although open_body has already sent its header.
    if (text->empty()) return {};
    if (body_kind_ == BodyKind::kThinking) {
      out.push_back(ParseUpdate::complete(model_message(chat::Thinking{std::move(*text)})));
    } else {
      out.push_back(ParseUpdate::complete(model_message(chat::Text{std::move(*text)})));
    }
    return {};
  }
  // Each argument may nest as deeply as the renderer reads one.
  auto arguments = parse_json(trim_white_space(*text), within_containers(kKeepLossyNumberText, 1));
  if (!arguments) {
    std::string detail = "Harmony tool arguments: " + arguments.error().to_string();
    // Input that stops early is reported apart from malformed input: {"a": 1 is incomplete, while
    // {"a" 1} is a syntax error.
    if (arguments.error().is_eof()) {
      return std::unexpected(ParseFailure::content({ContentFailure::JsonIncomplete{std::move(detail)}}));
    }
    return std::unexpected(ParseFailure::content({ContentFailure::JsonSyntax{std::move(detail)}}));
  }
  if (!arguments->is_object()) {
    return std::unexpected(ParseFailure::content({ContentFailure::ToolSchemaWrongType{"arguments", "object"}}));
  }
  chat::InvokeTool call;
  call.name = *recipient_;
  call.args.reserve(arguments->object().size());
  // Each value is stored as JSON text, so {"n": 2, "s": "x"} gives n the text 2 and s the text "x"
  // with its quotes.
  for (const JsonMember& member : arguments->object()) {
    std::string value;
    write_compact_json(value, member.value);
    call.args.push_back(chat::ToolArg{member.key, std::move(value)});
  }
  out.push_back(ParseUpdate::complete(model_message(std::move(call))));
  return {};
}

render::ParseStep HarmonyOutputParser::close_message(bool terminal, render::ParseUpdates& out) {
  // The phase moves on first, so the parser waits for a header even when complete_body fails. A
  // closing id outside a body discards the collected header and channel ids without output.
  const Phase closed = phase_;
  phase_ = Phase::kHeader;
  if (closed == Phase::kBody) {
    render::ParseStep step = complete_body(out);
    clear_message();
    if (!step) return step;
  } else {
    clear_message();
  }
  if (terminal) {
    out.push_back(ParseUpdate::complete(model_message(chat::ModelEndSampling{})));
    phase_ = Phase::kDone;
    complete_ = false;
  } else {
    complete_ = true;
  }
  return {};
}

render::ParseStep HarmonyOutputParser::finish(render::ParseUpdates& out) {
  // An unfinished header is an error, but a lone "start" or no input at all passes, since
  // header_ids_ is then empty.
  if (phase_ == Phase::kChannel || (phase_ == Phase::kHeader && !header_ids_.empty())) {
    return std::unexpected(with_tokens(ParseFailure::structure({StructureFailure::UnterminatedStructure{}})));
  }
  const bool had_tokens = !tokens_.empty();
  // Must be read before close_message, which moves phase_ out of kDone.
  const bool was_done = phase_ == Phase::kDone;
  if (render::ParseStep step = close_message(false, out); !step) {
    return std::unexpected(with_tokens(std::move(step.error())));
  }
  // A turn ended by "return" or "endoftext" already has its end message, and a parser that saw no
  // ids emits none.
  if (!was_done && had_tokens) {
    const bool after_call = special_ids_[4] == tokens_.back();
    out.push_back(ParseUpdate::complete(chat::end_sampling_message(!after_call)));
  }
  reset();
  return {};
}

void HarmonyOutputParser::reset() noexcept {
  tokens_.clear();
  decoder_.reset();
  phase_ = Phase::kHeader;
  clear_message();
  complete_ = true;
}

}  // namespace wkz::harmony
