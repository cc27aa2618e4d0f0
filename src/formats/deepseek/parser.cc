/*
 * Turns the sampled tokens of a DeepSeek reply, pushed one at a time, into finished Model messages
 * of thinking, text or tool calls. push_token hands each token to the code for the current mode_,
 * which goes from outside a group to between calls, to a call's header, to its arguments, and
 * back. Ordinary tokens gather in buffer_ until a control token ends the piece, which is then
 * decoded as a whole. finish comes after the last token and reports a reply that was cut short;
 * reset makes the parser ready for another reply.
 */
#include "formats/deepseek/parser.h"

#include <array>
#include <string_view>
#include <utility>

#include "chat/parse_update.h"
#include "core/debug_text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz::deepseek {
namespace {

using chat::ParseUpdate;
using render::ParseStep;

// The text that render_v3_tool_call writes around the arguments; the two must change together.
constexpr std::string_view kFenceOpen = "```json\n";
constexpr std::string_view kFenceClose = "\n```";

// Names of the optional tokens, in the order of DeepSeekV3OutputParser::Optional.
constexpr std::array<std::string_view, 8> kOptionalNames = {
    "<think>", "</think>", "Assistant", "tool_calls_begin", "tool_calls_end", "tool_call_begin", "tool_call_end",
    "tool_sep"};

void complete(chat::Content content, render::ParseUpdates& out) {
  out.push_back(ParseUpdate::complete(chat::Message(chat::ContentBox(std::move(content)),
                                                    chat::Author::of(chat::AuthorKind::kModel), "main",
                                                    chat::MessageChannel::kMain)));
}

std::unexpected<ParseFailure> fail(std::string text) { return std::unexpected(ParseFailure::other(std::move(text))); }

std::unexpected<ParseFailure> fail_content(ContentFailure::Value value, std::vector<uint32_t> ids) {
  return std::unexpected(ParseFailure::content(ContentFailure{std::move(value)}).with_sampled_tokens(std::move(ids)));
}

std::string special_text(std::string_view text, uint32_t id) {
  std::string out(text);
  // `text` must hold a "{}": without one, find returns npos and replace throws.
  out.replace(out.find("{}"), 2, std::to_string(id));
  return out;
}

}  // namespace

std::expected<std::unique_ptr<DeepSeekV3OutputParser>, ParseFailure> DeepSeekV3OutputParser::create(
    tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant) {
  // The one special token a vocabulary must have, since it ends the reply. The constructor looks
  // up the others and leaves the slot of a missing one as it was.
  auto eos = tokenizer->encode_special("end_of_sentence");
  if (!eos) return std::unexpected(ParseFailure::other(eos.error().to_string()));
  return std::unique_ptr<DeepSeekV3OutputParser>(new DeepSeekV3OutputParser(std::move(tokenizer), variant, *eos));
}

DeepSeekV3OutputParser::DeepSeekV3OutputParser(tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant,
                                               uint32_t eos_id)
    : tokenizer_(std::move(tokenizer)),
      variant_(variant),
      eos_id_(eos_id),
      think_at_start_(variant == DeepSeekVariant::kR1 || variant == DeepSeekVariant::kV31Thinking),
      in_think_(think_at_start_) {
  for (size_t i = 0; i < kOptionalNames.size(); ++i) {
    if (auto id = tokenizer_->encode_special(kOptionalNames[i])) special_[i] = *id;
  }
}

// Restores what pushing tokens changes; the tokenizer, the variant and the token ids stay. A new
// field that push_token or its helpers modify has to be set back here too.
void DeepSeekV3OutputParser::reset() noexcept {
  in_think_ = think_at_start_;
  buffer_.clear();
  pending_tool_name_.reset();
  mode_ = DeepSeekParseMode::kOutside;
  at_start_ = true;
  eos_seen_ = false;
  complete_ = false;
  group_closed_ = false;
  any_token_ = false;
}

std::expected<std::string, ParseFailure> DeepSeekV3OutputParser::decode_buffer() {
  // The buffer is emptied before decoding, so even after a failure no old ids run into the next
  // piece. The failure carries them instead.
  std::vector<uint32_t> ids = std::exchange(buffer_, {});
  auto text = tokenizer_->decode_strict(ids);
  if (!text) return std::unexpected(ParseFailure::other(text.error().to_string()).with_sampled_tokens(std::move(ids)));
  return std::move(*text);
}

ParseStep DeepSeekV3OutputParser::flush_content(render::ParseUpdates& out) {
  if (buffer_.empty()) return {};
  if (variant_ != DeepSeekVariant::kV2) {
    auto text = decode_buffer();
    if (!text) return std::unexpected(std::move(text.error()));
    // The kind of message depends on in_think_ at the time of the flush, so callers flush before
    // they change it for a think token.
    if (in_think_) {
      complete(chat::Thinking{std::move(*text)}, out);
    } else {
      complete(chat::Text{std::move(*text)}, out);
    }
    return {};
  }
  const uint32_t first_id = buffer_.front();
  // Copied first because decode_buffer empties the buffer, and the header error below reports
  // these ids.
  std::vector<uint32_t> ids = buffer_;
  auto text = decode_buffer();
  if (!text) return std::unexpected(std::move(text.error()));
  // The prompt already ends with "Assistant:", so the first text opens with the blank alone, and a
  // later turn writes the whole header. " Hi" gives "Hi", and then "Assistant: Bye" gives "Bye".
  const std::string_view prefix = at_start_ ? " " : "Assistant: ";
  if (!std::string_view(*text).starts_with(prefix)) {
    std::string got = "expected " + debug_quoted(prefix) + " to open the turn, got " + debug_quoted(*text);
    return std::unexpected(
        ParseFailure::structure(StructureFailure{StructureFailure::MissingMessageHeader{first_id, std::move(got)}})
            .with_sampled_tokens(std::move(ids)));
  }
  at_start_ = false;
  complete(chat::Text{text->substr(prefix.size())}, out);
  return {};
}

ParseStep DeepSeekV3OutputParser::flush_v3_content(render::ParseUpdates& out) {
  if (variant_ != DeepSeekVariant::kV3) return flush_content(out);
  if (buffer_.empty()) return {};
  auto decoded = decode_buffer();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::string_view text = *decoded;
  // Here the tags are found as plain text, 7 and 8 characters long. "a<think>b</think>c" gives
  // open = 1 and close = 1, and so the text "a", the thinking "b" and the text "c". Only the first
  // block is split off; a further one stays in the text after it.
  const size_t open = text.find("<think>");
  if (open == std::string_view::npos) {
    complete(chat::Text{std::string(text)}, out);
    return {};
  }
  const std::string_view rest = text.substr(open + 7);
  const size_t close = rest.find("</think>");
  if (close == std::string_view::npos) return fail("DeepSeek V3 completion contains an unterminated <think> block");
  if (open > 0) complete(chat::Text{std::string(text.substr(0, open))}, out);
  // An empty block is no message: the session refuses every empty content as
  // an empty response, which would fail the whole answer around it.
  if (close > 0) complete(chat::Thinking{std::string(rest.substr(0, close))}, out);
  if (close + 8 < rest.size()) complete(chat::Text{std::string(rest.substr(close + 8))}, out);
  return {};
}

ParseStep DeepSeekV3OutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  any_token_ = true;
  if (eos_seen_) {
    // V2 marks a new turn by text and not by a token, so this token goes on to be handled below as
    // the start of that text.
    if (variant_ == DeepSeekVariant::kV2) {
      eos_seen_ = false;
      complete_ = false;
    } else if (is(id, kAssistant)) {
      eos_seen_ = false;
      complete_ = false;
      in_think_ = think_at_start_;
      return {};
    } else if (is(id, kCallsBegin)) {
      eos_seen_ = false;
      complete_ = false;
      mode_ = DeepSeekParseMode::kBetweenCalls;
      return {};
    } else {
      return fail("DeepSeek parser received tokens after end_of_sentence");
    }
  }
  // Each token withdraws the mark, and the places where a reply may end set it again.
  complete_ = false;
  if (mode_ != DeepSeekParseMode::kOutside && id == eos_id_) {
    return std::unexpected(ParseFailure::unterminated_content());
  }
  switch (mode_) {
    case DeepSeekParseMode::kOutside:
      return push_outside(id, out);
    case DeepSeekParseMode::kBetweenCalls:
      return push_between_calls(id);
    case DeepSeekParseMode::kCallHeader:
      return push_call_header(id);
    case DeepSeekParseMode::kCallArguments:
      // Tokens are gathered here unexamined until the call closes; read_call then judges the text
      // as a whole.
      if (is(id, kCallEnd)) return read_call(out);
      buffer_.push_back(id);
      return {};
  }
  return {};
}

ParseStep DeepSeekV3OutputParser::push_outside(uint32_t id, render::ParseUpdates& out) {
  if (id == eos_id_) {
    // The end comes right after a call group, so there is no text to flush and the thinking state
    // stays as it is.
    if (group_closed_ && buffer_.empty()) {
      group_closed_ = false;
    } else {
      // An empty first answer still uses up the prompt's "Assistant:", so the next text must bring
      // the whole header.
      if (variant_ == DeepSeekVariant::kV2 && buffer_.empty()) at_start_ = false;
      // A reasoning that was never closed is the answer.
      if (think_at_start_) in_think_ = false;
      if (auto flushed = flush_v3_content(out); !flushed) return flushed;
    }
    eos_seen_ = true;
    complete_ = true;
    return {};
  }
  if (is(id, kThink)) {
    // The text so far is flushed while in_think_ still has its old value, or it would come out as
    // thinking.
    if (auto flushed = flush_content(out); !flushed) return flushed;
    in_think_ = true;
    return {};
  }
  if (is(id, kEndThink)) {
    if (auto flushed = flush_content(out); !flushed) return flushed;
    in_think_ = false;
    // A reply that stops right here passes finish without end_of_sentence; one more token clears
    // the mark.
    complete_ = true;
    return {};
  }
  if (is(id, kCallsBegin)) {
    if (auto flushed = flush_v3_content(out); !flushed) return flushed;
    mode_ = DeepSeekParseMode::kBetweenCalls;
    return {};
  }
  // Control tokens with no meaning at this point, such as tool_sep, fail here instead of being
  // decoded into the answer.
  if (tokenizer_->is_special_token(id)) {
    return fail(special_text("Unexpected special token {} in DeepSeek content", id));
  }
  buffer_.push_back(id);
  return {};
}

ParseStep DeepSeekV3OutputParser::push_between_calls(uint32_t id) {
  if (is(id, kCallBegin)) {
    if (!buffer_.empty()) {
      auto text = decode_buffer();
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text != "\n") return fail("expected a newline between DeepSeek tool calls, got " + debug_quoted(*text));
    }
    mode_ = DeepSeekParseMode::kCallHeader;
    return {};
  }
  if (is(id, kCallsEnd)) {
    // The line feed belongs between calls, so one after the last call is refused as well.
    if (!buffer_.empty()) return fail("unexpected text before the end of a DeepSeek tool-call group");
    mode_ = DeepSeekParseMode::kOutside;
    group_closed_ = true;
    return {};
  }
  if (tokenizer_->is_special_token(id)) {
    return fail(special_text("unexpected special token {} between DeepSeek tool calls", id));
  }
  buffer_.push_back(id);
  return {};
}

ParseStep DeepSeekV3OutputParser::push_call_header(uint32_t id) {
  if (!is(id, kSep)) {
    buffer_.push_back(id);
    return {};
  }
  auto text = decode_buffer();
  if (!text) return std::unexpected(std::move(text.error()));
  // The V3.1 header is the function name, kept until the arguments are complete. In the other
  // variants the header is the type, and the name comes as the first line of what follows.
  if (is_v31(variant_)) {
    pending_tool_name_ = std::move(*text);
  } else if (*text != "function") {
    return fail("unsupported DeepSeek tool call type " + debug_quoted(*text));
  }
  mode_ = DeepSeekParseMode::kCallArguments;
  return {};
}

ParseStep DeepSeekV3OutputParser::read_call(render::ParseUpdates& out) {
  std::vector<uint32_t> ids = std::exchange(buffer_, {});
  auto decoded = tokenizer_->decode_strict(ids);
  if (!decoded) return std::unexpected(ParseFailure::other(decoded.error().to_string()).with_sampled_tokens(ids));
  std::string name;
  std::string_view arguments = *decoded;
  // Whether a name is pending, and not whether it is empty, tells the layouts apart; an empty V3.1
  // name therefore reaches the name check below. It is cleared so that it cannot serve for the
  // next call.
  if (pending_tool_name_) {
    name = std::move(*pending_tool_name_);
    pending_tool_name_.reset();
  } else {
    const size_t newline = arguments.find('\n');
    if (newline == std::string_view::npos) {
      return fail_content(
          ContentFailure::JsonSyntax{"a DeepSeek tool call has no newline between its name and arguments"},
          std::move(ids));
    }
    name = std::string(arguments.substr(0, newline));
    arguments.remove_prefix(newline + 1);
    // The length test keeps the two fences from sharing a line feed. The opening fence line
    // followed at once by three backticks has 11 characters and passes both other tests, but the
    // fences need 8 + 4 = 12, and the subtraction below would wrap.
    if (arguments.size() < kFenceOpen.size() + kFenceClose.size() || !arguments.starts_with(kFenceOpen) ||
        !arguments.ends_with(kFenceClose)) {
      return fail_content(ContentFailure::JsonSyntax{"DeepSeek tool arguments are not inside a ```json fence"},
                          std::move(ids));
    }
    arguments = arguments.substr(kFenceOpen.size(), arguments.size() - kFenceOpen.size() - kFenceClose.size());
  }
  // A call without a name can be neither dispatched nor rendered again.
  if (name.empty()) {
    return std::unexpected(ParseFailure::other("DeepSeek tool call has no function name").with_sampled_tokens(ids));
  }
  // Each argument may nest as deeply as the renderer lets one.
  auto value = parse_json(arguments, within_containers(kKeepLossyNumberText, 1));
  if (!value) {
    return fail_content(
        ContentFailure::JsonSyntax{"DeepSeek tool arguments are not JSON: " + value.error().to_string()},
        std::move(ids));
  }
  const JsonObject* object = value->if_object();
  // Valid JSON such as [1] is still refused, since the arguments need names.
  if (!object) return fail_content(ContentFailure::ToolSchemaWrongType{"arguments", "object"}, std::move(ids));
  chat::InvokeTool call;
  call.name = std::move(name);
  call.args.reserve(object->size());
  for (const JsonMember& member : *object) {
    chat::ToolArg arg{member.key, {}};
    // The value is written from its parsed form, so the spacing between its tokens is not kept.
    write_compact_json(arg.value, member.value);
    call.args.push_back(std::move(arg));
  }
  complete(std::move(call), out);
  // The group stays open for another call until tool_calls_end. The failures above leave mode_ at
  // kCallArguments, so finish would then report unterminated content.
  mode_ = DeepSeekParseMode::kBetweenCalls;
  return {};
}

ParseStep DeepSeekV3OutputParser::finish(render::ParseUpdates& out) {
  // A reply without a single token passes. Otherwise it must have ended with end_of_sentence or at
  // a point that set complete_, and outside any call group.
  if (mode_ != DeepSeekParseMode::kOutside || (any_token_ && !eos_seen_ && !complete_)) {
    return std::unexpected(ParseFailure::unterminated_content());
  }
  if (auto flushed = flush_v3_content(out); !flushed) return flushed;
  complete_ = true;
  return {};
}

}  // namespace wkz::deepseek
