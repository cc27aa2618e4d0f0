/*
 * Turns sampled ids into two views of one message: pieces streamed while it grows, and complete
 * messages built when it ends. push_token announces the message with a header update, stores the
 * ids and follows a phase that moves from thinking to content to tool section, going back only
 * through reset. The complete messages are not joined from the streamed pieces: assemble splits
 * the stored ids again at the same delimiters. Both im_end and finish run assemble and then reset,
 * which readies the parser for the next message. Tool calls are checked only in that last pass, so
 * a malformed one is reported at the message's end.
 */
#include "formats/kimi/output_parser.h"

#include <algorithm>
#include <string>
#include <utility>

#include "chat/message.h"
#include "chat/parse_update.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "formats/kimi/call_id.h"

namespace wkz::kimi {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::Message;
using chat::ParseUpdate;

// The order must match Special after kNone, because classify turns a position into an enumerator
// by adding one: "</think>" at index 2 becomes 3, kEndThink.
constexpr std::array<std::string_view, 8> kSpecialNames = {
    "im_end",          "<think>",          "</think>",
    "tool_calls_section_begin", "tool_calls_section_end", "tool_call_begin",
    "tool_call_argument_begin", "tool_call_end"};

Message model_message(chat::Content content) {
  return Message(chat::ContentBox(std::move(content)), Author::of(AuthorKind::kModel), "main",
                 chat::MessageChannel::kMain);
}

void complete(chat::Content content, render::ParseUpdates& out) {
  out.push_back(ParseUpdate::complete(model_message(std::move(content))));
}

}  // namespace

// Members initialize in declaration order, whatever the order written here: source_ needs
// tokenizer_ set before it, and initial_phase() reads thinking_enabled_, so phase_ must stay
// declared after both.
KimiOutputParser::KimiOutputParser(tokenizers::ChatTokenizerHandle tokenizer, bool thinking_enabled)
    : tokenizer_(std::move(tokenizer)),
      source_(*tokenizer_),
      thinking_enabled_(thinking_enabled),
      phase_(initial_phase()) {
  for (size_t i = 0; i < kSpecialNames.size(); ++i) {
    // A name the tokenizer lacks leaves its slot empty. An empty optional equals no id, so
    // classify never reports that delimiter.
    if (auto id = tokenizer_->encode_special(kSpecialNames[i])) special_ids_[i] = *id;
  }
}

KimiOutputParser::Special KimiOutputParser::classify(uint32_t id) const {
  for (size_t i = 0; i < special_ids_.size(); ++i) {
    if (special_ids_[i] == id) return static_cast<Special>(i + 1);
  }
  return Special::kNone;
}

void KimiOutputParser::reset() noexcept {
  token_ids_.clear();
  phase_ = initial_phase();
  header_sent_ = false;
  decoder_.reset();
  idle_ = true;
}

// Appends the text this id completes, if there is any. Thinking is content 0 and visible text
// content 1; without thinking, text takes index 0.
render::ParseStep KimiOutputParser::stream(uint32_t id, bool thinking, render::ParseUpdates& out) {
  auto piece = decoder_.push_token(source_, id);
  if (!piece) return std::unexpected(std::move(piece.error()));
  if (!*piece || (*piece)->empty()) return {};
  if (thinking) {
    out.push_back(ParseUpdate::append_content(chat::StreamingContent{0, chat::Thinking{std::move(**piece)}}));
  } else {
    const uint32_t index = thinking_enabled_ ? 1 : 0;
    out.push_back(ParseUpdate::append_content(chat::StreamingContent{index, chat::Text{std::move(**piece)}}));
  }
  return {};
}

render::ParseStep KimiOutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  // Set even for an id that is dropped below. After a repeated opener token_ids_ is still empty,
  // and only idle_ keeps is_complete() from reporting true.
  idle_ = false;
  if (!header_sent_) {
    header_sent_ = true;
    out.push_back(ParseUpdate::new_message(chat::StreamingMessageHeader{Author::of(AuthorKind::kModel), std::nullopt}));
  }
  const Special special = classify(id);
  // Ends the message in every phase and is not stored itself. The reset comes after assemble,
  // which reads the stored ids.
  if (special == Special::kImEnd) {
    if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
    if (auto assembled = assemble(false, out); !assembled) return assembled;
    reset();
    return {};
  }
  // The opener may be sampled again although the generation prefix holds it.
  if (phase_ == KimiParsePhase::kInThinking && token_ids_.empty() && special == Special::kThink) return {};
  // Delimiters are stored as well, since assemble finds the boundaries from them.
  token_ids_.push_back(id);
  switch (phase_) {
    case KimiParsePhase::kInThinking:
      if (special == Special::kEndThink) {
        // The decoder is finished and reset at the boundary, so a character cannot start in the
        // thinking and end in the visible text.
        if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
        decoder_.reset();
        phase_ = KimiParsePhase::kInContent;
        return {};
      }
      return stream(id, true, out);
    case KimiParsePhase::kInContent:
      if (special == Special::kSectionBegin) {
        if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
        decoder_.reset();
        phase_ = KimiParsePhase::kInToolSection;
        return {};
      }
      return stream(id, false, out);
    case KimiParsePhase::kInToolSection:
      return {};
  }
  return {};
}

render::ParseStep KimiOutputParser::finish(render::ParseUpdates& out) {
  // Nothing is stored right after im_end or after a lone repeated opener, so no second end marker
  // is written.
  if (token_ids_.empty()) {
    reset();
    return {};
  }
  if (auto finished = decoder_.finish_message(); !finished) return std::unexpected(std::move(finished.error()));
  if (auto assembled = assemble(true, out); !assembled) return assembled;
  reset();
  return {};
}

render::ParseStep KimiOutputParser::assemble(bool final, render::ParseUpdates& out) const {
  // Messages go to a list of their own, so a failing check leaves `out` with
  // none of them.
  render::ParseUpdates messages;
  std::span<const uint32_t> rest(token_ids_);
  auto first_of = [&](std::span<const uint32_t> ids, Special special) {
    // Gives ids.size() when the delimiter is absent, so first() then takes the whole span.
    return static_cast<size_t>(
        std::find_if(ids.begin(), ids.end(), [&](uint32_t id) { return classify(id) == special; }) - ids.begin());
  };

  if (thinking_enabled_) {
    const size_t end_think = first_of(rest, Special::kEndThink);
    auto thinking = decode_content_text(source_, rest.first(end_think));
    if (!thinking) return std::unexpected(std::move(thinking.error()));
    if (!thinking->empty()) complete(chat::Thinking{std::move(*thinking)}, messages);
    // With ids a, b, </think>, c, end_think is 2: the first two are thinking and rest becomes c.
    // Without a closing id, subspan(end_think + 1) would start past the end, hence the empty span.
    rest = end_think == rest.size() ? rest.last(0) : rest.subspan(end_think + 1);
    // Compared with token_ids_, as rest has already been cut. The thinking never closed, so there
    // is neither text nor a tool section to read.
    if (end_think == token_ids_.size()) {
      messages.push_back(ParseUpdate::complete(chat::end_sampling_message(final)));
      std::move(messages.begin(), messages.end(), std::back_inserter(out));
      return {};
    }
  }

  const size_t section = first_of(rest, Special::kSectionBegin);
  auto text = decode_content_text(source_, rest.first(section));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->empty()) complete(chat::Text{std::move(*text)}, messages);
  if (section < rest.size()) {
    // The closing id must be the very last one; anything sampled after it fails the message.
    if (section + 1 == rest.size() || classify(rest.back()) != Special::kSectionEnd) {
      return std::unexpected(ParseFailure::other("Kimi tool section did not close"));
    }
    // Drops both delimiters. For t, begin, x, y, end, section is 1 and the body is 2 ids from
    // index 2. An empty section gives an empty body and no calls.
    if (auto calls = assemble_tool_section(rest.subspan(section + 1, rest.size() - section - 2), messages); !calls) {
      return calls;
    }
  }
  messages.push_back(ParseUpdate::complete(chat::end_sampling_message(final)));
  std::move(messages.begin(), messages.end(), std::back_inserter(out));
  return {};
}

render::ParseStep KimiOutputParser::assemble_tool_section(std::span<const uint32_t> body,
                                                          render::ParseUpdates& out) const {
  // f, d and e index the call's begin, argument and end delimiters. In begin, h, argument, a, b,
  // end they are 0, 2 and 5, so the header is 1 id, the arguments are 2, and the next call starts
  // at 6.
  size_t f = 0;
  while (f < body.size()) {
    if (classify(body[f]) != Special::kCallBegin) {
      return std::unexpected(ParseFailure::other("expected Kimi tool call at token " + std::to_string(f)));
    }
    size_t e = f + 1;
    while (e < body.size() && classify(body[e]) != Special::kCallEnd) ++e;
    if (e == body.size()) return std::unexpected(ParseFailure::other("Kimi tool call did not close"));
    // Searching only up to e keeps a call without a delimiter from borrowing the next call's.
    size_t d = f + 1;
    while (d < e && classify(body[d]) != Special::kArgumentBegin) ++d;
    if (d == e) return std::unexpected(ParseFailure::other("Kimi tool call has no argument delimiter"));

    auto header = decode_content_text(source_, body.subspan(f + 1, d - f - 1));
    if (!header) return std::unexpected(std::move(header.error()));
    const std::span<const uint32_t> argument_ids = body.subspan(d + 1, e - d - 1);
    auto arguments_text = decode_content_text(source_, argument_ids);
    if (!arguments_text) return std::unexpected(std::move(arguments_text.error()));
    // Each argument may nest as deeply as the renderer reads one.
    auto arguments = parse_json(*arguments_text, within_containers(kKeepLossyNumberText, 1));
    if (!arguments) {
      return std::unexpected(
          ParseFailure::other("invalid Kimi tool arguments: " + arguments.error().to_string())
              .with_sampled_tokens(std::vector<uint32_t>(argument_ids.begin(), argument_ids.end())));
    }
    if (!arguments->is_object()) {
      return std::unexpected(ParseFailure::other("Kimi tool arguments must be a JSON object"));
    }

    chat::InvokeTool call;
    call.name = std::string(function_named_by(*header));
    // A call without a name can be neither dispatched nor rendered again (a
    // structured InvokeTool needs one), so it is not reported as parsed.
    if (call.name.empty()) return std::unexpected(ParseFailure::other("Kimi tool call has no function name"));
    call.args.reserve(arguments->object().size());
    // Each value is kept as JSON text, so a string stays quoted: {"a": "x", "b": [1, 2]} gives "x"
    // with its quotes and [1,2].
    for (const JsonMember& member : arguments->object()) {
      std::string value;
      write_compact_json(value, member.value);
      call.args.push_back(chat::ToolArg{member.key, std::move(value)});
    }
    // The whole header becomes the id, not just the name. It is moved last because the name is
    // read from it above.
    call.tool_call_id = std::move(*header);
    complete(std::move(call), out);
    f = e + 1;
  }
  return {};
}

}  // namespace wkz::kimi
