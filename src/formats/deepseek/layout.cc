/*
 * Turns chat messages into the token spans of the DeepSeek layouts. Each message is written as
 * text and special pieces to a PieceWriter, whose ids are then taken into a span. Rendering a
 * whole conversation and rendering from an index share the same per-message functions, which look
 * at neighbouring messages to decide on role headers and on the tokens around groups of calls and
 * results. Errors stay in the writer, so the render functions test ok() before they return ids. A
 * tool call passes its checks before the first piece of the call is written.
 */
#include "formats/deepseek/layout.h"

#include <string>
#include <utility>

#include "chat/argument_text_check.h"
#include "chat/content_debug_text.h"
#include "core/debug_text.h"
#include "core/json/nesting_depth.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "spans/span_list.h"

namespace wkz::deepseek {
namespace {

using chat::AuthorKind;
using chat::Content;
using chat::Message;
using chat::RenderError;

bool holds_call(const Message& message) { return message.content_if<chat::InvokeTool>() != nullptr; }

// Content that the V3.1 history leaves out: it writes nothing there and does not count as the
// previous author.
bool skipped_in_history(const Message& message) {
  const chat::ContentKind kind = message.content_kind();
  return kind == chat::ContentKind::kModelEndSampling || kind == chat::ContentKind::kThinking;
}

// A raw-text call has no name or arguments to lay out; writing it as an
// empty "function" call would drop its text without a word.
bool refuse_text_form(PieceWriter& out, const chat::InvokeTool& call) {
  if (!call.text) return false;
  out.fail(RenderError::unsupported_content_type("DeepSeek cannot render text-form tool calls"));
  return true;
}

// The arguments are written as they are given, inside the call's arguments
// object; one nested deeper than the renderers of the JSON formats read an
// argument would be more than the parser reads back.
bool refuse_deep_arguments(PieceWriter& out, const chat::InvokeTool& call) {
  for (const chat::ToolArg& arg : call.args) {
    // The depth is that of the value alone, without the object around the arguments; read_call in
    // the parser allows one container more for that object. A value of exactly kJsonMaxDepth
    // levels passes.
    if (json_nesting_depth(arg.value) <= kJsonMaxDepth) continue;
    out.fail(RenderError::other("DeepSeek tool call " + debug_quoted(call.name) + " argument " +
                                debug_quoted(arg.name) + " nests deeper than " + std::to_string(kJsonMaxDepth) +
                                " levels, which its parser does not read"));
    return true;
  }
  return false;
}

// The parser reads the arguments object back as JSON: an argument that is not
// one JSON value (NaN, a trailing comma, or "1, \"b\": 2", which would come
// back as two arguments) would not come back as itself. Each is read alone as
// the parser reads it within the object, so one that reads here comes back as
// the same value.
bool refuse_non_json_arguments(PieceWriter& out, const chat::InvokeTool& call) {
  for (const chat::ToolArg& arg : call.args) {
    // The parsed value serves as a check and is dropped. What gets written is arg.value itself,
    // character for character.
    auto value = parse_json(arg.value, kKeepLossyNumberText);
    if (value) continue;
    out.fail(RenderError::other("invalid JSON for DeepSeek tool arg " + debug_quoted(arg.name) + ": " +
                                value.error().to_string()));
    return true;
  }
  return false;
}

void append_span(PieceWriter& out, SpanList& spans) {
  // A message that wrote nothing adds no span, so span indexes here need not match message
  // indexes. After a failure the ids stay in the writer and no span is made of them.
  if (!out.ok() || out.empty()) return;
  spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
}

// The run of Model-authored messages that starts at j holds a tool call.
bool turn_calls_tools(Messages messages, size_t j) {
  // The search starts at j and goes forward, so calls earlier in the run do not count. In
  // Thinking, InvokeTool, Thinking the first thinking is kept and the last one is dropped.
  for (size_t k = j; k < messages.size() && messages[k].author.kind == AuthorKind::kModel; ++k) {
    if (holds_call(messages[k])) return true;
  }
  return false;
}

// Message j of `messages` in the V3 and R1 layout. It reads its neighbours
// and, for thinking, the rest of its model run: nothing further.
void render_v3_r1_message(PieceWriter& out, DeepSeekVariant variant, Messages messages, size_t j) {
  const Message& message = messages[j];
  const AuthorKind author = message.author.kind;
  const bool after_tool = j > 0 && messages[j - 1].author.kind == AuthorKind::kTool;
  // Decides the header for thinking and for calls. Plain Model text goes by after_tool alone and
  // writes its own "Assistant" even after another Model message. In User, Text, InvokeTool the
  // text therefore writes the header and the call writes none.
  const bool header_needed =
      author == AuthorKind::kModel && (j == 0 || (messages[j - 1].author.kind != AuthorKind::kModel && !after_tool));
  const Content& content = message.content.get();
  if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
    // Thinking in the history survives only ahead of a tool call of its turn.
    if (turn_calls_tools(messages, j)) {
      if (header_needed) out.special("Assistant");
      render_think_block(out, thinking->text, false);
    }
  } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
    if (header_needed) out.special("Assistant");
    render_v3_tool_call(out, *call, first_of_calls(messages, j), last_of_calls(messages, j));
  } else if (author == AuthorKind::kTool && std::holds_alternative<chat::Text>(content)) {
    // A run of Tool messages forms one group, judged by author alone. Of three results in a row
    // the first writes tool_outputs_begin, the last writes tool_outputs_end, and V3 puts a line
    // feed ahead of the second and third.
    const bool first_output = j == 0 || !after_tool;
    const bool last_output = j + 1 == messages.size() || messages[j + 1].author.kind != AuthorKind::kTool;
    if (first_output) {
      out.special("tool_outputs_begin");
    } else if (variant == DeepSeekVariant::kV3) {
      out.text("\n");
    }
    out.special("tool_output_begin");
    out.text(std::get<chat::Text>(content).text);
    out.special("tool_output_end");
    if (last_output) out.special("tool_outputs_end");
  } else {
    render_v3_plain_message(out, author, content, after_tool);
  }
}

chat::RenderResult<SpanList> render_v3_r1(PieceWriter& out, DeepSeekVariant variant, Messages messages) {
  SpanList spans;
  for (size_t j = 0; j < messages.size() && out.ok(); ++j) {
    render_v3_r1_message(out, variant, messages, j);
    append_span(out, spans);
  }
  // The spans finished before the failure are dropped with it: a caller gets the whole
  // conversation or the error.
  if (!out.ok()) return std::unexpected(*out.error());
  return spans;
}

// System messages are left out because render_v31_system has already written all their text at the
// front.
bool in_v31_history(const Message& message) {
  return message.author.kind != AuthorKind::kSystem && !skipped_in_history(message);
}

// The V3.1 system text: every System message's text joined by blank lines.
void render_v31_system(PieceWriter& out, Messages messages) {
  std::string system_text;
  bool any_system = false;
  // Reads the whole list, so a System message late in the conversation also moves to the front.
  for (const Message& message : messages) {
    if (message.author.kind != AuthorKind::kSystem) continue;
    const auto* text = message.content_if<chat::Text>();
    if (!text) {
      out.fail(unsupported_content(message.content.get()));
      return;
    }
    // Tested by flag and not by whether system_text is empty, so an empty first text still gets
    // its separator: "" and "b" give two line feeds and then "b".
    if (any_system) system_text += "\n\n";
    system_text += text->text;
    any_system = true;
  }
  if (any_system) out.text(system_text);
}

// Message j of `messages` in the V3.1 layout (one that is in the history);
// `previous` is the author of the history message before it.
void render_v31_message(PieceWriter& out, Messages messages, size_t j, std::optional<AuthorKind> previous) {
  const Message& message = messages[j];
  const Content& content = message.content.get();
  const auto* text = std::get_if<chat::Text>(&content);
  switch (message.author.kind) {
    case AuthorKind::kTool:
      if (!text) {
        out.fail(unsupported_content(content));
        break;
      }
      // Each result stands by itself: this layout writes no group tokens around a run of results
      // and nothing between them.
      out.special("tool_output_begin");
      out.text(text->text);
      out.special("tool_output_end");
      break;
    case AuthorKind::kUser:
      // Written before the content is checked. If the check then fails, this piece reaches no
      // caller, since both render loops return the error in place of the ids.
      out.special("User");
      if (!text) {
        out.fail(unsupported_content(content));
        break;
      }
      out.text(text->text);
      break;
    case AuthorKind::kModel:
      // The turn's opening is written directly after a User message. After a Tool or another Model
      // message, or with no message before it, the Model's content follows without one.
      if (previous == AuthorKind::kUser) {
        out.special("Assistant");
        out.special("</think>");
      }
      if (text) {
        out.text(text->text);
        out.special("end_of_sentence");
      } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
        render_v31_tool_call(out, *call, first_of_calls(messages, j), last_of_calls(messages, j));
      } else {
        out.fail(unsupported_content(content));
      }
      break;
    // Not reached from the render loops, where in_v31_history filters System messages out.
    case AuthorKind::kSystem:
      break;
  }
}

chat::RenderResult<SpanList> render_v31(PieceWriter& out, Messages messages) {
  SpanList spans;
  render_v31_system(out, messages);
  if (!out.ok()) return std::unexpected(*out.error());
  append_span(out, spans);
  std::optional<AuthorKind> prev_author;
  for (size_t j = 0; j < messages.size() && out.ok(); ++j) {
    const Message& message = messages[j];
    // A message passed over leaves prev_author as it was. In User, Thinking, Text the text still
    // sees kUser and so writes the opening of the turn.
    if (!in_v31_history(message)) continue;
    render_v31_message(out, messages, j, prev_author);
    prev_author = message.author.kind;
    append_span(out, spans);
  }
  if (!out.ok()) return std::unexpected(*out.error());
  return spans::coalesce_token_spans(std::move(spans));
}

}  // namespace

RenderError unsupported_content(const Content& content) {
  return RenderError::unsupported_content_type("unsupported content type: " + chat::content_debug_text(content));
}

// The values go in unchecked, so both call renderers run refuse_non_json_arguments first. A call
// without arguments gives an empty string, which becomes {} inside the braces they add.
std::string tool_arguments_text(const chat::InvokeTool& call) {
  std::string text;
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i > 0) text += ", ";
    write_json_string(text, call.args[i].name);
    text += ": ";
    text += call.args[i].value;
  }
  return text;
}

void render_think_block(PieceWriter& out, std::string_view thinking, bool opening_emitted) {
  // One of the two tokens is not enough: both tags then go out as text, so that a block is not
  // opened in one form and closed in the other. The V3 parser looks for the text form in
  // flush_v3_content.
  const bool has_tokens =
      out.tokenizer().encode_special("<think>").has_value() && out.tokenizer().encode_special("</think>").has_value();
  if (has_tokens) {
    if (!opening_emitted) out.special("<think>");
    out.text(thinking);
    out.special("</think>");
    return;
  }
  std::string text = opening_emitted ? std::string() : std::string("<think>");
  text += thinking;
  text += "</think>";
  out.text(text);
}

// V3 and R1 write the function name as text before a line feed, where their
// parser ends it; the arguments are JSON.
constexpr std::string_view kV3NameEnds[] = {"\n"};
constexpr chat::NameReading kV3ToolNames{.ends = kV3NameEnds};

void render_v3_tool_call(PieceWriter& out, const chat::InvokeTool& call, bool first, bool last) {
  // The first check that fails decides the error, and the || keeps the later ones from running
  // after it.
  if (refuse_text_form(out, call) || refuse_deep_arguments(out, call)) return;
  // The parser cuts the name at the first line feed, so a name holding one would come back
  // shortened, with its rest taken for arguments.
  if (auto named = chat::check_tool_name("DeepSeek", call.name, kV3ToolNames); !named) {
    out.fail(std::move(named.error()));
    return;
  }
  if (refuse_non_json_arguments(out, call)) return;
  if (first) {
    out.special("tool_calls_begin");
  } else {
    // The parser accepts exactly one line feed, or nothing, between two calls; other text there is
    // refused.
    out.text("\n");
  }
  out.special("tool_call_begin");
  out.text("function");
  out.special("tool_sep");
  // The fence must match kFenceOpen and kFenceClose in the parser character for character. A call
  // f with x = 1 gives the line f, the opening fence line, the line {"x": 1} and the closing
  // fence, with no line feed after it.
  out.text(call.name + "\n```json\n{" + tool_arguments_text(call) + "}\n```");
  out.special("tool_call_end");
  // The last call closes the group and the sentence together. An earlier call must leave both
  // open, or the next one would stand outside the group.
  if (last) {
    out.special("tool_calls_end");
    out.special("end_of_sentence");
  }
}

void render_v31_tool_call(PieceWriter& out, const chat::InvokeTool& call, bool first, bool last) {
  if (refuse_text_form(out, call) || refuse_deep_arguments(out, call) || refuse_non_json_arguments(out, call)) {
    return;
  }
  if (first) out.special("tool_calls_begin");
  out.special("tool_call_begin");
  // The name ends at the tool_sep token here, not at a character of the text, and no "function"
  // type is written ahead of it.
  out.text(call.name);
  out.special("tool_sep");
  // The bare object without a fence. Nothing separates two calls in this layout.
  out.text('{' + tool_arguments_text(call) + '}');
  out.special("tool_call_end");
  if (last) {
    out.special("tool_calls_end");
    out.special("end_of_sentence");
  }
}

// In Text, InvokeTool, InvokeTool, Text the first call is first and the second is last; a lone
// call is both. A caller that renders part of a conversation must still pass the whole list, or a
// call at the cut would look like the edge of its group.
bool first_of_calls(Messages messages, size_t j) { return j == 0 || !holds_call(messages[j - 1]); }

bool last_of_calls(Messages messages, size_t j) { return j + 1 >= messages.size() || !holds_call(messages[j + 1]); }

namespace {

// The text of a plain message: null where there is nothing to write (the end
// of sampling, reasoning) and where the content is no text, which fails `out`.
const chat::Text* plain_text(PieceWriter& out, const Content& content) {
  if (std::holds_alternative<chat::ModelEndSampling>(content) || std::holds_alternative<chat::Thinking>(content)) {
    return nullptr;
  }
  const auto* text = std::get_if<chat::Text>(&content);
  if (!text) out.fail(unsupported_content(content));
  return text;
}

}  // namespace

void render_v3_plain_message(PieceWriter& out, AuthorKind author, const Content& content, bool header_open) {
  const chat::Text* text = plain_text(out, content);
  // Null stands both for nothing to write and for a failure; callers tell the two apart by
  // out.ok().
  if (!text) return;
  switch (author) {
    case AuthorKind::kUser:
      out.special("User");
      out.text(text->text);
      break;
    case AuthorKind::kModel:
      if (!header_open) out.special("Assistant");
      out.text(text->text);
      out.special("end_of_sentence");
      break;
    case AuthorKind::kSystem:
      out.text(text->text);
      break;
    case AuthorKind::kTool:
      // Tool results are laid out by render_v3_messages; no caller passes one.
      out.fail(RenderError::other("tool results are handled by render_v3_messages"));
      break;
  }
}

void render_v2_message(PieceWriter& out, const Message& message, bool continuation) {
  const chat::Text* text = plain_text(out, message.content.get());
  if (!text) return;
  switch (message.author.kind) {
    case AuthorKind::kUser:
      out.text("User: " + text->text + "\n\n");
      break;
    case AuthorKind::kSystem:
      out.text(text->text + "\n\n");
      break;
    case AuthorKind::kModel:
      // assistant_opening ends V2 with "Assistant:" and no blank, so a continuation brings the
      // blank itself. "Assistant:" and then " Hi" reads the same as "Assistant: Hi" in the
      // history.
      out.text((continuation ? std::string(" ") : std::string("Assistant: ")) + text->text);
      out.special("end_of_sentence");
      break;
    case AuthorKind::kTool:
      out.fail(RenderError::other("DeepSeek V2 does not support tool results"));
      break;
  }
}

// Must agree with the state in which the parser starts. The openings of kR1 and kV31Thinking end
// inside a think block, and for these two the parser begins with in_think_ set; for the others it
// begins in the answer.
void assistant_opening(PieceWriter& out, DeepSeekVariant variant) {
  switch (variant) {
    case DeepSeekVariant::kV2:
      out.text("Assistant:");
      break;
    case DeepSeekVariant::kV3:
      out.special("Assistant");
      break;
    case DeepSeekVariant::kR1:
      out.special("Assistant");
      out.special("<think>");
      out.text("\n");
      break;
    case DeepSeekVariant::kV31:
      out.special("Assistant");
      out.special("</think>");
      break;
    case DeepSeekVariant::kV31Thinking:
      out.special("Assistant");
      out.special("<think>");
      break;
  }
}

std::optional<AuthorKind> last_relevant_author(Messages first, Messages second) {
  // Searched from the back: `second` follows `first` in the conversation, so it is looked through
  // first. For User, Thinking, System the result is kUser.
  for (Messages part : {second, first}) {
    for (size_t i = part.size(); i-- > 0;) {
      const Message& message = part[i];
      if (message.author.kind != AuthorKind::kSystem && !skipped_in_history(message)) return message.author.kind;
    }
  }
  return std::nullopt;
}

chat::RenderResult<SpanList> render_v3_messages(const tokenizers::ChatTokenizer& tokenizer, DeepSeekVariant variant,
                                                Messages messages) {
  PieceWriter out(tokenizer);
  if (is_v31(variant)) return render_v31(out, messages);
  if (variant != DeepSeekVariant::kV2) return render_v3_r1(out, variant, messages);
  SpanList spans;
  for (const Message& message : messages) {
    render_v2_message(out, message, false);
    append_span(out, spans);
    if (!out.ok()) return std::unexpected(*out.error());
  }
  return spans;
}

chat::RenderResult<spans::TokenIds> render_v3_leading_ids(const tokenizers::ChatTokenizer& tokenizer,
                                                         DeepSeekVariant variant, Messages messages) {
  PieceWriter out(tokenizer);
  // The other variants write System messages in their place in the list, so for them the writer is
  // still empty and the result has no ids.
  if (is_v31(variant)) render_v31_system(out, messages);
  if (!out.ok()) return std::unexpected(*out.error());
  return spans::TokenIds(out.take());
}

chat::RenderResult<SpanList> render_v3_message_spans(const tokenizers::ChatTokenizer& tokenizer,
                                                     DeepSeekVariant variant, Messages messages, size_t from) {
  PieceWriter out(tokenizer);
  SpanList spans;
  // `from` may lie past the end. With 3 messages and from = 5 this reserves 3 - 3 = 0, where 3 - 5
  // would wrap to a huge size; the loop below then does not run.
  spans.reserve(messages.size() - std::min(from, messages.size()));
  std::optional<AuthorKind> previous;
  // Gives the first message rendered the same predecessor it would have in a rendering from the
  // start, so it writes the turn's opening in the same cases.
  if (is_v31(variant)) previous = last_relevant_author(messages.first(std::min(from, messages.size())));
  for (size_t j = from; j < messages.size(); ++j) {
    if (variant == DeepSeekVariant::kV2) {
      render_v2_message(out, messages[j], false);
    } else if (!is_v31(variant)) {
      render_v3_r1_message(out, variant, messages, j);
    } else if (in_v31_history(messages[j])) {
      render_v31_message(out, messages, j, previous);
      previous = messages[j].author.kind;
    }
    if (!out.ok()) return std::unexpected(*out.error());
    // Unlike append_span this adds a span for an empty message too, so that span k belongs to
    // message from + k.
    spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
  }
  return spans;
}

}  // namespace wkz::deepseek
