// The layout steps of the V3-family formats (V2, V3, R1, V3.1), shared by the
// inference rendering (renderer.cc) and the training form (training.cc). Each
// step writes pieces into a PieceWriter; errors stay in the writer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "formats/deepseek/piece_writer.h"
#include "formats/deepseek/variant.h"
#include "spans/token_span.h"

namespace wkz::deepseek {

using Messages = std::span<const chat::Message>;
using SpanList = std::vector<spans::TokenSpan>;

// The arguments of a call as the inside of a JSON object: each name as a JSON
// string, ": ", the value text exactly as stored; joined with ", ".
std::string tool_arguments_text(const chat::InvokeTool& call);

// "<think>" (unless opening_emitted), the thinking text, "</think>": special
// tokens when the vocabulary has both, else one text piece.
void render_think_block(PieceWriter& out, std::string_view thinking, bool opening_emitted);

// A call in the V3 and R1 layout (type "function", name and fenced JSON).
void render_v3_tool_call(PieceWriter& out, const chat::InvokeTool& call, bool first, bool last);
// A call in the V3.1 layout (name, then the raw JSON object).
void render_v31_tool_call(PieceWriter& out, const chat::InvokeTool& call, bool first, bool last);

// Whether message j of `messages` opens / closes a run of tool calls: its
// neighbour in the list, whatever its author, holds no InvokeTool.
bool first_of_calls(Messages messages, size_t j);
bool last_of_calls(Messages messages, size_t j);

// A User, Model or System message of V3 and R1 that is neither a tool call
// nor a tool result. With header_open the Model text gets no "Assistant".
void render_v3_plain_message(PieceWriter& out, chat::AuthorKind author, const chat::Content& content,
                             bool header_open);

// One message of the V2 text form; with `continuation` a Model text follows
// "Assistant:" with a single blank.
void render_v2_message(PieceWriter& out, const chat::Message& message, bool continuation);

// The pieces that open the model's turn.
void assistant_opening(PieceWriter& out, DeepSeekVariant variant);

// The author of the last message of `first` followed by `second` that is not
// System-authored and holds neither ModelEndSampling nor Thinking.
std::optional<chat::AuthorKind> last_relevant_author(Messages first, Messages second = {});

// The conversation in the variant's layout: one span per message that
// produced tokens (V2, V3, R1), one coalesced span (V3.1).
chat::RenderResult<SpanList> render_v3_messages(const tokenizers::ChatTokenizer& tokenizer, DeepSeekVariant variant,
                                                Messages messages);

// What render_v3_messages writes ahead of the messages: the V3.1 system text,
// nothing for the other variants.
chat::RenderResult<spans::TokenIds> render_v3_leading_ids(const tokenizers::ChatTokenizer& tokenizer,
                                                         DeepSeekVariant variant, Messages messages);

// Messages [from, end) of `messages` in the variant's layout, each read in
// the context of the whole list: one span per message, empty where a message
// writes nothing. After render_v3_leading_ids they give the ids of
// render_v3_messages.
chat::RenderResult<SpanList> render_v3_message_spans(const tokenizers::ChatTokenizer& tokenizer,
                                                     DeepSeekVariant variant, Messages messages, size_t from);

// "unsupported content type: <debug text>".
chat::RenderError unsupported_content(const chat::Content& content);

}  // namespace wkz::deepseek
