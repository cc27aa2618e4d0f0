/*
 * Turns the messages of one model turn into weighted segments of text and special tokens.
 * render_model_turn chooses the path: a history turn normally goes through render_model_segments
 * and may get an empty thinking block in front, while a produced turn goes through
 * render_produced_model_segments, which builds the reasoning block for the thinking mode and
 * appends the remaining content to it. Both paths put tool calls after all other content, and the
 * first error from rendering a message ends the turn.
 */
#include "formats/qwen/model_turns.h"

#include <limits>
#include <utility>

#include "formats/qwen/text_trim.h"
#include "formats/qwen/tool_protocols.h"
#include "spans/message_weights.h"

namespace wkz::qwen {
namespace {

using chat::Message;
using chat::RenderedPart;
using chat::RenderError;
using chat::RenderResult;
using chat::SpecialTokenPart;
using chat::TextPart;

constexpr std::string_view kReasoningRefused =
    "thinking is disabled for this renderer, but the turn being produced carries reasoning";

RenderedPart special(std::string_view spelling) { return SpecialTokenPart{std::string(spelling)}; }
RenderedPart text(std::string value) { return TextPart{std::move(value)}; }

bool has_kind(std::span<const Message> messages, chat::ContentKind kind) {
  for (const Message& message : messages) {
    if (message.content_kind() == kind) return true;
  }
  return false;
}

// Some Text message whose text satisfies `keep`.
template <class Pred>
bool has_text(std::span<const Message> messages, Pred keep) {
  for (const Message& message : messages) {
    if (const auto* t = message.content_if<chat::Text>(); t && keep(t->text)) return true;
  }
  return false;
}

// The empty block put in front of a history turn, when the dialect asks for one.
std::optional<RenderedSegment> history_prefix(const QwenRendererOptions& options, std::span<const Message> messages) {
  const bool has_thinking = has_kind(messages, chat::ContentKind::kThinking);
  bool wanted = false;
  switch (options.dialect) {
    case QwenDialect::kQwen3:
    case QwenDialect::kQwen35:
      wanted = false;
      break;
    case QwenDialect::kQwen38:
      wanted = !has_thinking && !options.strip_thinking_from_history;
      break;
    case QwenDialect::kNemotron3:
    case QwenDialect::kNemotron3Ultra:
      wanted = !has_thinking || options.strip_thinking_from_history;
      break;
  }
  if (!wanted) return std::nullopt;
  RenderedSegment prefix{render_empty_thinking(options.dialect, true), 0.0f};
  // For kNemotron3, has_thinking here implies that reasoning is being stripped, since the switch
  // wants no prefix otherwise. The extra newline is added only when the turn also makes no tool
  // call.
  if (options.dialect == QwenDialect::kNemotron3 && has_thinking &&
      !has_kind(messages, chat::ContentKind::kInvokeTool)) {
    prefix.parts.push_back(text("\n"));
  }
  return prefix;
}

}  // namespace

RenderResult<std::vector<RenderedPart>> render_content(QwenDialect dialect, QwenThinkingMode mode,
                                                       const chat::Content& content) {
  using Parts = std::vector<RenderedPart>;
  return std::visit(
      [&](const auto& c) -> RenderResult<Parts> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, chat::Text>) {
          return Parts{text(render_text_content(dialect, c.text))};
        } else if constexpr (std::is_same_v<C, chat::AudioPointer>) {
          return Parts{RenderedPart(c), special("audio_end")};
        } else if constexpr (std::is_same_v<C, chat::ImagePointer>) {
          return Parts{special("vision_start"), RenderedPart(c), special("vision_end")};
        } else if constexpr (std::is_same_v<C, chat::ModelEndSampling>) {
          // An end-of-sampling marker yields no parts rather than an error, so callers may pass it
          // through.
          return Parts{};
        } else if constexpr (std::is_same_v<C, chat::Thinking>) {
          return render_thinking(dialect, c.text, mode != QwenThinkingMode::kDisabled);
        } else if constexpr (std::is_same_v<C, chat::ToolError>) {
          return Parts{text(c.text)};
        } else if constexpr (std::is_same_v<C, chat::InvokeTool>) {
          return render_tool_call(dialect, c);
        } else if constexpr (std::is_same_v<C, chat::ToolDeclareJson>) {
          return render_tool_declarations(dialect, c.tool_specs);
        } else {
          return std::unexpected(RenderError::other("Qwen does not implement scalar ThinkingEffort control"));
        }
      },
      content);
}

// Works in two passes, so calls land after text and reasoning wherever they stood among the
// messages; within each pass the given order holds. Each rendered message becomes one segment
// carrying its own weight.
RenderResult<Segments> render_model_segments(QwenDialect dialect, QwenThinkingMode mode,
                                             std::span<const Message> messages, bool include_reasoning) {
  Segments segments;
  for (const Message& message : messages) {
    const chat::ContentKind kind = message.content_kind();
    if (kind == chat::ContentKind::kModelEndSampling || kind == chat::ContentKind::kInvokeTool) continue;
    if (kind == chat::ContentKind::kThinking && !include_reasoning) continue;
    auto parts = render_content(dialect, mode, message.content.get());
    if (!parts) return std::unexpected(std::move(parts.error()));
    segments.push_back(RenderedSegment{std::move(*parts), spans::message_loss_weight(message)});
  }
  for (const Message& message : messages) {
    const auto* call = message.content_if<chat::InvokeTool>();
    if (!call) continue;
    auto parts = render_tool_call(dialect, *call);
    if (!parts) return std::unexpected(std::move(parts.error()));
    RenderedSegment segment{{}, spans::message_loss_weight(message)};
    if (is_nemotron(dialect)) {
      segment.parts = std::move(*parts);
      segment.parts.push_back(text("\n"));
    } else {
      // Nemotron ends each call with a newline; the other dialects put one before each call,
      // except when the call opens the turn. A text and two calls thus give text, "\n" call, "\n"
      // call here, and text, call "\n", call "\n" for Nemotron. The test counts segments, so a
      // text message that rendered empty still brings the newline.
      if (!segments.empty()) segment.parts.push_back(text("\n"));
      segment.parts.insert(segment.parts.end(), std::make_move_iterator(parts->begin()),
                           std::make_move_iterator(parts->end()));
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

RenderResult<Segments> render_produced_model_segments(QwenDialect dialect, QwenThinkingMode mode,
                                                      std::span<const Message> messages, bool strict) {
  // With thinking disabled no block is built, and Thinking messages are rendered in place like
  // other content.
  if (mode == QwenThinkingMode::kDisabled) return render_model_segments(dialect, mode, messages, true);

  std::optional<std::string_view> reasoning;
  float reasoning_weight = 0.0f;
  for (const Message& message : messages) {
    if (const auto* thinking = message.content_if<chat::Thinking>()) {
      reasoning = thinking->text;
      reasoning_weight = spans::message_loss_weight(message);
      break;
    }
  }
  // Blank covers both missing reasoning and reasoning of whitespace; the cases below that must
  // tell them apart test `reasoning` itself.
  const bool blank = !reasoning || is_blank(*reasoning);
  // An empty block cannot hold real reasoning. kQwen3 refuses it always, the other dialects only
  // when strict; otherwise the full block is written further down.
  if (mode == QwenThinkingMode::kEmptyBlock && !blank && (dialect == QwenDialect::kQwen3 || strict)) {
    return std::unexpected(RenderError::other(std::string(kReasoningRefused)));
  }

  auto content = render_model_segments(dialect, mode, messages, false);
  if (!content) return content;
  // The reasoning block brings its own line breaks after </think>, so leading newlines of the
  // first text are dropped: "\n\nHi" becomes "Hi". Other leading whitespace stays, and a text of
  // newlines alone becomes empty.
  if (!content->empty() && !content->front().parts.empty()) {
    if (auto* first = std::get_if<TextPart>(&content->front().parts.front())) {
      const size_t start = first->text.find_first_not_of('\n');
      first->text.erase(0, start == std::string::npos ? first->text.size() : start);
    }
  }
  // The highest weight in the remaining content, at least 0. It weighs block tokens that have no
  // reasoning message to take a weight from.
  float max_weight = 0.0f;
  for (const RenderedSegment& segment : *content) {
    if (segment.weight > max_weight) max_weight = segment.weight;  // NaN never compares greater
  }

  const bool has_call = has_kind(messages, chat::ContentKind::kInvokeTool);
  const std::string reasoning_text = trim_thinking_text(dialect, reasoning.value_or(std::string_view()));

  // <think> "\n" p(R) ["\n"] </think> tail
  const auto full_block_rest = [&]() {
    // For reasoning "R", the Qwen dialects give "R\n", </think>, "\n\n"; kNemotron3Ultra gives
    // "R", </think> and nothing more. kNemotron3 follows </think> with one "\n", left out when the
    // turn has a call and no text but empty ones.
    std::vector<RenderedPart> parts;
    std::string body = reasoning_text;
    if (dialect != QwenDialect::kNemotron3Ultra) body += '\n';
    parts.push_back(text(std::move(body)));
    parts.push_back(special("</think>"));
    if (!is_nemotron(dialect)) {
      parts.push_back(text("\n\n"));
    } else if (dialect == QwenDialect::kNemotron3 &&
               (!has_call || has_text(messages, [](const std::string& t) { return !t.empty(); }))) {
      parts.push_back(text("\n"));
    }
    return parts;
  };
  const auto full_block = [&](float weight) {
    RenderedSegment segment{{special("<think>"), text("\n")}, weight};
    for (RenderedPart& part : full_block_rest()) segment.parts.push_back(std::move(part));
    return Segments{std::move(segment)};
  };
  const auto opener = [&]() { return RenderedSegment{{special("<think>"), text("\n")}, 0.0f}; };
  // Same tokens as full_block, but split in two: the opener gets weight 0 and only what follows it
  // carries the weight of the reasoning.
  const auto opened_with_reasoning = [&]() {
    return Segments{opener(), RenderedSegment{full_block_rest(), reasoning_weight}};
  };
  const auto opened_without_reasoning = [&]() {
    return Segments{opener(), RenderedSegment{{text("\n"), special("</think>"), text("\n\n")}, max_weight}};
  };
  const auto nemotron_opened_close = [&]() {
    RenderedSegment close{{special("</think>")}, max_weight};
    if (dialect == QwenDialect::kNemotron3) close.parts.push_back(text("\n"));
    return Segments{opener(), std::move(close)};
  };
  const auto empty_block = [&]() { return Segments{RenderedSegment{render_empty_thinking(dialect, true), 0.0f}}; };
  const auto nemotron_empty_block = [&]() {
    RenderedSegment segment{{special("<think>"), special("</think>")}, 0.0f};
    // The newline appears only for a turn with a call and no text beyond whitespace, nearly the
    // reverse of the condition in full_block_rest.
    if (has_call && !has_text(messages, [](const std::string& t) { return !is_blank(t); })) {
      segment.parts.push_back(text("\n"));
    }
    return Segments{std::move(segment)};
  };

  Segments reasoning_segments;
  switch (mode) {
    // Not reached: this mode returned at the top of the function.
    case QwenThinkingMode::kDisabled:
      break;
    case QwenThinkingMode::kEnabled:
      reasoning_segments = full_block(reasoning ? reasoning_weight : max_weight);
      break;
    case QwenThinkingMode::kOpened:
      if (!blank) {
        reasoning_segments = opened_with_reasoning();
      } else if (dialect == QwenDialect::kNemotron3) {
        // For blank reasoning, kNemotron3 writes a closed block of weight 0 unless strict. When
        // strict, the opener stays apart and the close is weighted, with its line breaks depending
        // on whether a Thinking message was present at all.
        if (!strict) {
          reasoning_segments = nemotron_empty_block();
        } else {
          reasoning_segments = reasoning ? opened_without_reasoning() : nemotron_opened_close();
        }
      } else if (dialect == QwenDialect::kNemotron3Ultra && !reasoning) {
        reasoning_segments = nemotron_opened_close();
      } else {
        reasoning_segments = opened_without_reasoning();
      }
      break;
    case QwenThinkingMode::kEmptyBlock:
      if (!blank) {
        // Reached only for dialects other than kQwen3 with strict off, since the check above has
        // refused the rest.
        reasoning_segments = full_block(reasoning_weight);
      } else if (dialect == QwenDialect::kNemotron3 && !strict) {
        reasoning_segments = nemotron_empty_block();
      } else {
        reasoning_segments = empty_block();
      }
      break;
  }
  reasoning_segments.insert(reasoning_segments.end(), std::make_move_iterator(content->begin()),
                            std::make_move_iterator(content->end()));
  return reasoning_segments;
}

RenderResult<Segments> render_model_turn(const QwenRendererOptions& options, std::span<const Message> messages,
                                         bool produced, bool strict) {
  // When kQwen38 keeps its history, a turn with real reasoning takes the produced path even if it
  // is history, so its block is laid out as for a produced turn. Strict is forced off for history,
  // so kEmptyBlock does not refuse old reasoning there.
  if (options.dialect == QwenDialect::kQwen38 && !options.strip_thinking_from_history) {
    for (const Message& message : messages) {
      const auto* thinking = message.content_if<chat::Thinking>();
      if (thinking && !is_blank(thinking->text)) {
        return render_produced_model_segments(options.dialect, options.thinking_mode, messages,
                                              produced ? strict : false);
      }
    }
  }
  if (produced) return render_produced_model_segments(options.dialect, options.thinking_mode, messages, strict);
  auto segments = render_model_segments(options.dialect, options.thinking_mode, messages,
                                        !options.strip_thinking_from_history);
  if (!segments) return segments;
  // The prefix is decided from the messages, not from the rendered segments, so reasoning stripped
  // just above still counts as present.
  if (auto prefix = history_prefix(options, messages)) segments->insert(segments->begin(), std::move(*prefix));
  return segments;
}

}  // namespace wkz::qwen
