/*
 * Turns a chat message list into token spans for prompting, continuing or training. Messages are
 * normalized for the dialect, grouped into turns of one author kind, laid out as text and
 * special-token parts, then encoded by append, which keeps one weight per token beside the spans.
 * render_turns is the shared core: the prompt paths drop its weights and add a generation prefix,
 * while the training path keeps them. Prompt and training renders check messages before laying
 * anything out, and turn indices count folded turns, so folding has to come before an index is
 * chosen.
 */
#include "formats/qwen/renderer.h"

#include <cmath>

#include <limits>
#include <utility>

#include "chat/tool_specs.h"
#include "chat/validation.h"
#include "core/tool_param_kinds.h"
#include "formats/qwen/model_turns.h"
#include "formats/qwen/output_parser.h"
#include "formats/qwen/text_trim.h"
#include "formats/qwen/tool_protocols.h"
#include "spans/message_weights.h"
#include "spans/rendered_part_encoder.h"
#include "spans/span_list.h"

namespace wkz::qwen {
namespace {

using chat::AuthorKind;
using chat::ContentKind;
using chat::Message;
using chat::RenderedPart;
using chat::RenderError;
using chat::RenderResult;
using chat::SpecialTokenPart;
using chat::TextPart;

constexpr std::string_view kUnframable =
    "thinking is disabled for this renderer, but a produced turn with no user message cannot be framed consistently";

RenderedPart special(std::string_view name) { return SpecialTokenPart{std::string(name)}; }
RenderedPart text(std::string value) { return TextPart{std::move(value)}; }

Message system_text_message(std::string text) {
  return Message(chat::ContentBox(chat::Text{std::move(text)}), chat::Author::of(AuthorKind::kSystem));
}

// The turn must hold at least one message; group_turns never makes an empty one.
AuthorKind first_author(const Turn& turn) { return turn.front().author.kind; }

// An empty turn would count as all declarations, so this too relies on turns being non-empty.
bool all_tool_declarations(const Turn& turn) {
  for (const Message& message : turn) {
    if (message.content_kind() != ContentKind::kToolDeclareJson) return false;
  }
  return true;
}

// Tool results are framed under the user role; their tool_response markers tell them apart from
// what a user wrote. The return after the switch covers a value outside the enumerators.
std::string_view role_line(AuthorKind kind) {
  switch (kind) {
    case AuthorKind::kModel:
      return "assistant\n";
    case AuthorKind::kSystem:
      return "system\n";
    case AuthorKind::kUser:
    case AuthorKind::kTool:
      return "user\n";
  }
  return "user\n";
}

// Largest weight, at least 0; NaN is ignored.
float max_weight(float a, float b) { return b > a ? b : a; }

}  // namespace

// Each message is compared with the last one of the open turn. Model text, ModelEndSampling, model
// text therefore gives two turns: the second text has the same author but follows an end of
// sampling.
std::vector<Turn> group_turns(std::span<const Message> messages) {
  std::vector<Turn> turns;
  for (const Message& message : messages) {
    if (!turns.empty()) {
      const Message& last = turns.back().back();
      if (last.author.kind == message.author.kind && last.content_kind() != ContentKind::kModelEndSampling) {
        turns.back().push_back(message);
        continue;
      }
    }
    turns.push_back(Turn{message});
  }
  return turns;
}

// Several declaration turns in a row all join the same system turn, because the joined turn still
// opens with its system message. A declaration turn at the very start has nothing to join and
// stays. Message order is kept, but later turns move to lower indices.
std::vector<Turn> fold_tool_declaration_turns(std::vector<Turn> turns) {
  std::vector<Turn> folded;
  folded.reserve(turns.size());
  for (Turn& turn : turns) {
    if (!folded.empty() && all_tool_declarations(turn) && first_author(folded.back()) == AuthorKind::kSystem) {
      folded.back().insert(folded.back().end(), std::make_move_iterator(turn.begin()),
                           std::make_move_iterator(turn.end()));
    } else {
      folded.push_back(std::move(turn));
    }
  }
  return folded;
}

// The im_end lookup goes through tokenizer_, not the parameter, which has been moved from by then;
// this depends on tokenizer_ being declared before im_end_id_ in the class. A failed lookup is
// stored rather than raised and surfaces in the stop token methods.
QwenRenderer::QwenRenderer(tokenizers::ChatTokenizerHandle tokenizer, QwenRendererOptions options)
    : tokenizer_(std::move(tokenizer)),
      options_(std::move(options)),
      im_end_id_(tokenizer_->encode_special("im_end")) {}

// Callable on an expiring renderer: the object is moved out whole, so options and the im_end
// lookup carry over without being made again.
QwenRenderer QwenRenderer::with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) && {
  image_tokenizer_ = std::move(image_tokenizer);
  return std::move(*this);
}

// Qwen38 puts the reasoning effort text at the head of the first system text, and the Nemotron
// dialects make sure a system message comes first. With effort "E", a system text " hi " becomes
// "E", a blank line, then "hi". The other two dialects pass through unchanged.
std::vector<Message> QwenRenderer::normalize_messages(render::Messages messages) const {
  std::vector<Message> out(messages.begin(), messages.end());
  switch (options_.dialect) {
    case QwenDialect::kQwen38: {
      const std::string effort = options_.reasoning_effort_text.value_or(std::string());
      // A system message that is not text, such as a tool declaration, cannot take the effort as a
      // prefix, so the effort becomes a system message of its own before it. Both then fall into
      // one turn when grouped.
      if (out.empty() || out.front().author.kind != AuthorKind::kSystem ||
          out.front().content_kind() != ContentKind::kText) {
        if (!effort.empty()) out.insert(out.begin(), system_text_message(effort));
        break;
      }
      // This views the text of the message replaced below, so each branch builds its own string
      // before assigning. If neither effort nor text is left, the message goes away instead of
      // framing an empty turn.
      const std::string_view trimmed = trim_white_space(out.front().content_if<chat::Text>()->text);
      if (effort.empty() && trimmed.empty()) {
        out.erase(out.begin());
      } else if (effort.empty() || trimmed.starts_with(effort)) {
        out.front() = out.front().with_content(chat::Text{std::string(trimmed)});
      } else if (trimmed.empty()) {
        out.front() = out.front().with_content(chat::Text{effort});
      } else {
        out.front() = out.front().with_content(chat::Text{effort + "\n\n" + std::string(trimmed)});
      }
      break;
    }
    case QwenDialect::kNemotron3:
    case QwenDialect::kNemotron3Ultra:
      if (out.empty() || out.front().author.kind != AuthorKind::kSystem) {
        // The empty text still produces a framed system turn, so a Nemotron render opens with one
        // even when the caller gave none.
        out.insert(out.begin(), system_text_message(std::string()));
      }
      break;
    case QwenDialect::kQwen3:
    case QwenDialect::kQwen35:
      break;
  }
  return out;
}

RenderResult<render::SpanList> QwenRenderer::encode(std::span<const RenderedPart> parts) const {
  return chat::encode_rendered_parts(tokenizer_, image_tokenizer_.get(), audio_tokenizer_.get(), parts);
}

// Encoding comes before any change to out, so a failure leaves it as it was. Spans and weights
// grow together: at weight 1, a text span of three tokens followed by an image span of two adds 1,
// 1, 1, 0, 0.
chat::RenderResultVoid QwenRenderer::append(WeightedSpans& out, std::span<const RenderedPart> parts,
                                            float weight) const {
  auto spans = encode(parts);
  if (!spans) return std::unexpected(std::move(spans.error()));
  // A NaN message weight means "not trained", as in every other family;
  // passed through it would poison the caller's loss.
  const float trained_weight = std::isnan(weight) ? 0.0f : weight;
  for (spans::TokenSpan& span : *spans) {
    // Image tokens are never trained on, whatever the weight of the segment around them.
    const float span_weight =
        std::holds_alternative<spans::ImageAssetPointerTokenSpan>(span) ? 0.0f : trained_weight;
    // The count has to be taken before the span is moved on the next line.
    out.weights.insert(out.weights.end(), spans::token_count(span), span_weight);
    out.spans.push_back(std::move(span));
  }
  return {};
}

// Lays out each turn as header, body and im_end. Turns that are not trained get weight 0
// throughout; a trained turn takes its weights from the segments of render_model_turn. A target
// index refers to the list after folding.
RenderResult<WeightedSpans> QwenRenderer::render_turns(std::span<const Turn> turn_list, std::optional<size_t> target,
                                                       bool training) const {
  std::vector<Turn> folded;
  bool fold = false;
  for (const Turn& turn : turn_list) fold = fold || all_tool_declarations(turn);
  // The turns are copied only when there is something to fold. The span is then pointed at the
  // local vector, which must stay alive and unchanged for the rest of the call.
  if (fold) {
    folded = fold_tool_declaration_turns(std::vector<Turn>(turn_list.begin(), turn_list.end()));
    turn_list = folded;
  }
  const QwenDialect dialect = options_.dialect;

  std::optional<size_t> last_user;
  for (size_t i = 0; i < turn_list.size(); ++i) {
    if (first_author(turn_list[i]) == AuthorKind::kUser) last_user = i;
  }
  // Model turns from this index on count as current. Qwen3 takes the unbroken run of model turns
  // at the end; the others take everything after the last user turn, so tool results do not end
  // it. For user, model, tool, model the boundary is 3 in Qwen3 and 1 elsewhere. It stays 0 when
  // no turn sets it.
  size_t boundary = 0;
  if (dialect == QwenDialect::kQwen3) {
    for (size_t i = turn_list.size(); i-- > 0;) {
      if (first_author(turn_list[i]) != AuthorKind::kModel) {
        boundary = i + 1;
        break;
      }
    }
  } else {
    boundary = last_user ? *last_user + 1 : 0;
  }

  WeightedSpans out;
  for (size_t i = 0; i < turn_list.size(); ++i) {
    const Turn& turn = turn_list[i];
    // In grouped turns an end of sampling at the front stands alone, since whatever follows it
    // opens a new turn. It writes nothing, not even a separator.
    if (turn.front().content_kind() == ContentKind::kModelEndSampling) continue;
    const AuthorKind author = first_author(turn);
    for (const Message& message : turn) {
      if (message.author.kind != author) {
        return std::unexpected(RenderError::other("a Qwen turn cannot contain multiple author kinds"));
      }
    }
    // The test is on what has been written, not on i, because the leading turns may have been
    // skipped. The line feed belongs to neither turn and is not trained.
    if (!out.spans.empty()) {
      const RenderedPart separator[] = {text("\n")};
      if (auto step = append(out, separator, 0.0f); !step) return std::unexpected(std::move(step.error()));
    }
    std::vector<RenderedPart> header{special("im_start"), text(std::string(role_line(author)))};
    // Parts encoded in separate calls cannot share a token, so this choice can change the token
    // sequence and not merely the grouping of spans.
    const bool split_header = dialect == QwenDialect::kQwen3;
    // A turn with no trained part: its body closed by im_end, after its
    // header (encoded apart from the body in Qwen3, with it in the others).
    const auto append_untrained = [&](std::vector<RenderedPart> body) -> chat::RenderResultVoid {
      body.push_back(special("im_end"));
      if (split_header) {
        if (auto step = append(out, header, 0.0f); !step) return step;
      } else {
        body.insert(body.begin(), header.begin(), header.end());
      }
      return append(out, body, 0.0f);
    };

    if (author != AuthorKind::kModel) {
      std::vector<RenderedPart> body;
      if (author == AuthorKind::kTool) {
        // Each result gets its own pair of markers. Nemotron ends every block with a line feed,
        // the last included; the others put one between blocks only.
        for (size_t m = 0; m < turn.size(); ++m) {
          if (!is_nemotron(dialect) && m > 0) body.push_back(text("\n"));
          auto parts = render_content(dialect, options_.thinking_mode, turn[m].content.get());
          if (!parts) return std::unexpected(std::move(parts.error()));
          body.push_back(special("<tool_response>"));
          body.push_back(text("\n"));
          body.insert(body.end(), std::make_move_iterator(parts->begin()), std::make_move_iterator(parts->end()));
          body.push_back(text("\n"));
          body.push_back(special("</tool_response>"));
          if (is_nemotron(dialect)) body.push_back(text("\n"));
        }
      } else {
        for (size_t m = 0; m < turn.size(); ++m) {
          const bool declares = turn[m].content_kind() == ContentKind::kToolDeclareJson;
          // A blank line comes before a declaration in every dialect, but after one only in
          // Qwen38. Text, declaration, text thus gets two breaks there and one elsewhere, where
          // the second text follows the declaration directly.
          const bool after_declaration = dialect == QwenDialect::kQwen38 && m > 0 &&
                                         turn[m - 1].content_kind() == ContentKind::kToolDeclareJson;
          if ((declares || after_declaration) && !body.empty()) body.push_back(text("\n\n"));
          auto parts = render_content(dialect, options_.thinking_mode, turn[m].content.get());
          if (!parts) return std::unexpected(std::move(parts.error()));
          body.insert(body.end(), std::make_move_iterator(parts->begin()), std::make_move_iterator(parts->end()));
        }
        // Nemotron carries the effort at the end of the last user turn, inside its frame. With no
        // user turn, last_user is empty and equals no index.
        if (is_nemotron(dialect) && last_user == i && options_.reasoning_effort_text) {
          body.push_back(text(*options_.reasoning_effort_text));
        }
      }
      if (auto step = append_untrained(std::move(body)); !step) return std::unexpected(std::move(step.error()));
      continue;
    }

    const bool current = i >= boundary;
    // In Qwen3 a current turn without any user turn counts as produced only when training with
    // opened thinking; check_qwen3_framing refuses the conflicting case for empty blocks.
    const bool produced = current && (dialect != QwenDialect::kQwen3 || last_user.has_value() ||
                                      (training && options_.thinking_mode == QwenThinkingMode::kOpened));
    const bool is_target = !target || *target == i;
    // Qwen38 and Nemotron3 refuse forbidden reasoning only in the turn being
    // trained; the other dialects in every turn of a training render.
    const bool strict =
        training && ((dialect != QwenDialect::kQwen38 && dialect != QwenDialect::kNemotron3) || is_target);
    auto segments = render_model_turn(options_, turn, produced, strict);
    if (!segments) return std::unexpected(std::move(segments.error()));

    // Header, segments and im_end are appended one by one because each may carry a different
    // weight. The header is never trained: at generation time it is part of the prompt.
    if (training && is_target) {
      if (auto step = append(out, header, 0.0f); !step) return std::unexpected(std::move(step.error()));
      for (const RenderedSegment& segment : *segments) {
        if (auto step = append(out, segment.parts, segment.weight); !step) {
          return std::unexpected(std::move(step.error()));
        }
      }
      float turn_weight = 0.0f;
      for (const Message& message : turn) turn_weight = max_weight(turn_weight, spans::message_loss_weight(message));
      float end_weight = turn_weight;
      // The end of sampling can lower the weight of im_end but not raise it: turn 1 with end 0
      // gives 0, turn 0.5 with end 1 gives 0.5. A NaN end weight fails the comparison and leaves
      // the turn's weight.
      if (std::optional<float> end_sampling = spans::model_end_sampling_weight(&turn.back());
          end_sampling && *end_sampling < turn_weight) {
        end_weight = *end_sampling;
      }
      const RenderedPart end[] = {special("im_end")};
      if (auto step = append(out, end, end_weight); !step) return std::unexpected(std::move(step.error()));
      continue;
    }
    // Here the segment weights are dropped and the parts joined into one body, so history is
    // encoded the same way in prompts and in training.
    std::vector<RenderedPart> body;
    for (RenderedSegment& segment : *segments) {
      body.insert(body.end(), std::make_move_iterator(segment.parts.begin()),
                  std::make_move_iterator(segment.parts.end()));
    }
    if (auto step = append_untrained(std::move(body)); !step) return std::unexpected(std::move(step.error()));
  }
  // Weights are counted per token and not per span, so joining neighbouring spans leaves them in
  // step.
  out.spans = spans::coalesce_token_spans(std::move(out.spans));
  return out;
}

RenderResult<render::SpanList> QwenRenderer::render_conversation(render::Messages messages) const {
  std::vector<Message> normalized = normalize_messages(messages);
  auto rendered = render_turns(group_turns(normalized), std::nullopt, false);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return std::move(rendered->spans);
}

// Opened thinking leaves the block unclosed, so the model's first tokens are reasoning;
// new_parser_for starts the parser inside the block to match. An empty block is written closed,
// and the model goes straight to its answer. Any other mode gives the bare header.
std::vector<RenderedPart> QwenRenderer::generation_prefix_parts() const {
  std::vector<RenderedPart> parts{special("im_start"), text("assistant\n")};
  if (options_.thinking_mode == QwenThinkingMode::kOpened) {
    parts.push_back(special("<think>"));
    parts.push_back(text("\n"));
  } else if (options_.thinking_mode == QwenThinkingMode::kEmptyBlock) {
    for (RenderedPart& part : render_empty_thinking(options_.dialect, true)) parts.push_back(std::move(part));
  }
  return parts;
}

RenderResult<render::SpanList> QwenRenderer::generation_prefix() const {
  auto spans = encode(generation_prefix_parts());
  if (!spans) return spans;
  return spans::coalesce_token_spans(std::move(*spans));
}

// With empty blocks, the prefix writes one before the model's answer, but render_turns would not
// count a Qwen3 model turn without a user turn as produced. The two framings would differ, so the
// conversation is refused.
chat::RenderResultVoid QwenRenderer::check_qwen3_framing(std::span<const Turn> turns) const {
  if (options_.dialect != QwenDialect::kQwen3 || options_.thinking_mode != QwenThinkingMode::kEmptyBlock) return {};
  bool model = false;
  bool user = false;
  for (const Turn& turn : turns) {
    model = model || first_author(turn) == AuthorKind::kModel;
    user = user || first_author(turn) == AuthorKind::kUser;
  }
  if (model && !user) return std::unexpected(RenderError::other(std::string(kUnframable)));
  return {};
}

RenderResult<render::SpanList> QwenRenderer::render_with_generation_prefix(std::vector<Turn> turns) const {
  if (auto framed = check_qwen3_framing(turns); !framed) return std::unexpected(std::move(framed.error()));
  auto rendered = render_turns(turns, std::nullopt, false);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  render::SpanList spans = std::move(rendered->spans);
  // The separator closes the last turn's line. With nothing rendered, the prompt starts directly
  // at the prefix.
  if (!spans.empty()) {
    const RenderedPart separator[] = {text("\n")};
    auto newline = encode(separator);
    if (!newline) return newline;
    spans.insert(spans.end(), std::make_move_iterator(newline->begin()), std::make_move_iterator(newline->end()));
  }
  auto prefix = encode(generation_prefix_parts());
  if (!prefix) return prefix;
  spans.insert(spans.end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  return spans::coalesce_token_spans(std::move(spans));
}

RenderResult<render::SpanList> QwenRenderer::render_for_completion(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  if (auto carried = check_tool_arguments(options_.dialect, messages); !carried) {
    return std::unexpected(std::move(carried.error()));
  }
  std::vector<Message> normalized = normalize_messages(messages);
  return render_with_generation_prefix(group_turns(normalized));
}

// Renders what follows a history that is already in tokens: the history is checked but not
// rendered, and the leading line feed is the separator after its final im_end. The new messages
// are not normalized, since that could put a second system message in mid-conversation.
RenderResult<render::SpanList> QwenRenderer::render_next_message(render::Messages history,
                                                                 render::Messages new_messages) const {
  if (auto valid = chat::validate_conversation(history, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  for (render::Messages messages : {history, new_messages}) {
    if (auto carried = check_tool_arguments(options_.dialect, messages); !carried) {
      return std::unexpected(std::move(carried.error()));
    }
  }
  const RenderedPart separator[] = {text("\n")};
  auto spans = encode(separator);
  if (!spans) return spans;
  auto rest = render_with_generation_prefix(group_turns(new_messages));
  if (!rest) return rest;
  spans->insert(spans->end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  return spans::coalesce_token_spans(std::move(*spans));
}

RenderResult<std::vector<spans::TrainingExample>> QwenRenderer::render_for_sft(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  if (auto carried = check_tool_arguments(options_.dialect, messages); !carried) {
    return std::unexpected(std::move(carried.error()));
  }
  std::vector<Message> normalized = normalize_messages(messages);
  // Folding happens here so that t below indexes the same list render_turns works on; folding
  // again inside it finds nothing more to join.
  std::vector<Turn> turns = fold_tool_declaration_turns(group_turns(normalized));
  if (auto framed = check_qwen3_framing(turns); !framed) return std::unexpected(std::move(framed.error()));

  std::vector<spans::TrainingExample> examples;
  const auto example = [](WeightedSpans rendered) {
    return spans::TrainingExample{std::move(rendered.spans), std::move(rendered.weights)};
  };
  // When how a turn is written depends on whether it is the one trained or lies in history, one
  // sequence cannot serve every model turn, so each gets its own example.
  const bool per_target = options_.strip_thinking_from_history ||
                          ((options_.dialect == QwenDialect::kQwen38 || options_.dialect == QwenDialect::kNemotron3) &&
                           options_.thinking_mode == QwenThinkingMode::kOpened);
  if (!per_target) {
    auto rendered = render_turns(turns, std::nullopt, true);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    examples.push_back(example(std::move(*rendered)));
    return examples;
  }
  // Each example stops at its target. With user, model, user, model and both model turns weighted,
  // the examples hold two and four turns. A turn with no positive weight gives none, so the result
  // may be empty.
  for (size_t t = 0; t < turns.size(); ++t) {
    if (first_author(turns[t]) != AuthorKind::kModel) continue;
    bool weighted = false;
    for (const Message& message : turns[t]) weighted = weighted || spans::message_loss_weight(message) > 0.0f;
    if (!weighted) continue;
    auto rendered = render_turns(std::span<const Turn>(turns).first(t + 1), t, true);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    examples.push_back(example(std::move(*rendered)));
  }
  return examples;
}

RenderResult<render::ParseSession> QwenRenderer::new_parser() const { return new_parser_for({}); }

RenderResult<render::ParseSession> QwenRenderer::new_parser_for(render::Messages messages) const {
  auto params = declared_params(options_.dialect, chat::collect_tool_specs(messages));
  if (!params) return std::unexpected(chat::tool_schema_render_error(std::move(params.error())));
  auto parser = QwenOutputParser::initial_state(tokenizer_, options_.thinking_mode == QwenThinkingMode::kOpened,
                                                options_.dialect, std::move(*params));
  if (!parser) return std::unexpected(RenderError::encoding_error(parser.error().display()));
  return QwenOutputParser::into_session(std::move(*parser), messages);
}

render::StopCondition QwenRenderer::stop_tokens() const {
  if (!im_end_id_) return render::StopTokenIds{};
  return render::StopTokenIds{{*im_end_id_}};
}

// The phase is ignored, as im_end ends each one. Unlike stop_tokens, this reports a tokenizer
// without im_end instead of returning an empty set.
RenderResult<render::StopCondition> QwenRenderer::stop_tokens_for_phase(std::optional<std::string_view>) const {
  if (!im_end_id_) {
    return std::unexpected(
        RenderError::encoding_error("Qwen tokenizer must contain im_end: " + im_end_id_.error().to_string()));
  }
  return stop_tokens();
}

}  // namespace wkz::qwen
