/*
 * Writes messages as token spans in the framing V0Parser reads: author token, optional name,
 * content token, body, end_message. render_conversation joins the results of render_message, which
 * takes the body from render_content; that asks v0_content_parts for parts that need no tokenizer
 * yet and encodes them in order. The first error ends the work and is returned in place of the
 * spans. Other functions serve sampling and training: stop tokens, a parser for the reply, a
 * thinking-effort message placed in the prompt, and a loss weight per token.
 */
#include "formats/v0/renderer.h"

#include <cctype>

#include "chat/validation.h"
#include "core/debug_text.h"
#include "formats/v0/output_parser.h"
#include "formats/v0/tool_json.h"
#include "spans/rendered_part_encoder.h"
#include "spans/span_list.h"

namespace wkz::v0 {
namespace {

using chat::RenderError;
using chat::RenderResult;

// author_from_token_rest in the parser undoes this mapping, so a new author kind needs a token
// here and a case there; otherwise it is read back as a user.
std::string_view author_token(chat::AuthorKind kind) {
  switch (kind) {
    case chat::AuthorKind::kUser:
      return "message_user";
    case chat::AuthorKind::kModel:
      return "message_model";
    case chat::AuthorKind::kTool:
      return "message_tool";
    case chat::AuthorKind::kSystem:
      return "message_system";
  }
  return "message_user";
}

// The content token of a content that is framed (every kind but
// ModelEndSampling).
std::string_view content_token(const chat::Content& content) {
  switch (chat::content_kind(content)) {
    case chat::ContentKind::kText:
    // An effort setting shares the text token, so the parser gives it back as Text and not as
    // ThinkingEffort.
    case chat::ContentKind::kThinkingEffort:
      return "content_text";
    case chat::ContentKind::kAudioPointer:
      return "content_audio_input";
    case chat::ContentKind::kImagePointer:
      return "content_image";
    case chat::ContentKind::kModelEndSampling:
      return "content_model_end_sampling";
    case chat::ContentKind::kThinking:
      return "content_thinking";
    case chat::ContentKind::kToolError:
      return "content_tool_error";
    case chat::ContentKind::kInvokeTool:
      // This must use the same test of `text` as v0_content_parts, which writes raw text or JSON
      // by it; otherwise the parser would read the body in the wrong form.
      return std::get<chat::InvokeTool>(content).text ? "content_invoke_tool_text" : "content_invoke_tool_json";
    case chat::ContentKind::kToolDeclareJson:
      return "content_xml";
  }
  return "content_text";
}

RenderResult<void> append_special(SpanList& out, const tokenizers::ChatTokenizer& tokenizer, std::string_view name) {
  auto span = chat::encode_special_token_span(tokenizer, name);
  if (!span) return std::unexpected(std::move(span.error()));
  out.emplace_back(std::move(*span));
  return {};
}

// The debug form of a tokenizer error: the variant name, then the quoted
// payload in parentheses for the kinds that carry one.
std::string tokenizer_error_debug(const tokenizers::TokenizerError& error) {
  using Kind = tokenizers::TokenizerError::Kind;
  switch (error.kind()) {
    case Kind::kEncodingError:
      return "EncodingError(" + debug_quoted(error.payload()) + ")";
    case Kind::kDecodingError:
      return "DecodingError(" + debug_quoted(error.payload()) + ")";
    case Kind::kInvalidUtf8:
      return "InvalidUtf8";
    case Kind::kDecodeBytesUnsupported:
      return "DecodeBytesUnsupported";
    case Kind::kSpecialTokenNotFound:
      return "SpecialTokenNotFound(" + debug_quoted(error.payload()) + ")";
  }
  return "EncodingError(" + debug_quoted(error.payload()) + ")";
}

}  // namespace

// The stop id is looked up once and kept as a result without being unwrapped. A tokenizer that
// lacks the token can still build a renderer; the failure shows later, in stop_tokens as an empty
// list and in stop_tokens_for_phase as an error.
V0Renderer::V0Renderer(tokenizers::ChatTokenizerHandle tokenizer)
    : tokenizer_(std::move(tokenizer)),
      thinking_effort_prefix_(std::string(chat::kThinkingEffortPrefix)),
      truncation_strategy_(std::make_shared<const spans::TruncateFromEnd>()),
      end_sampling_id_(tokenizer_->encode_special("content_model_end_sampling")) {}

V0Renderer V0Renderer::with_audio_tokenizer(chat::AudioTokenizerHandle audio_tokenizer) && {
  audio_tokenizer_ = std::move(audio_tokenizer);
  return std::move(*this);
}

V0Renderer V0Renderer::with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) && {
  image_tokenizer_ = std::move(image_tokenizer);
  return std::move(*this);
}

RenderResult<std::vector<chat::RenderedPart>> v0_content_parts(const chat::Content& content,
                                                               const std::optional<std::string>& prefix) {
  using Parts = std::vector<chat::RenderedPart>;
  return std::visit(
      [&](const auto& value) -> RenderResult<Parts> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, chat::Text> || std::is_same_v<T, chat::Thinking> ||
                      std::is_same_v<T, chat::ToolError>) {
          return Parts{chat::TextPart{value.text}};
        } else if constexpr (std::is_same_v<T, chat::ImagePointer>) {
          return Parts{value};
        } else if constexpr (std::is_same_v<T, chat::AudioPointer>) {
          return Parts{value, chat::SpecialTokenPart{"audio_end"}};
        } else if constexpr (std::is_same_v<T, chat::ModelEndSampling>) {
          return Parts{chat::SpecialTokenPart{"content_model_end_sampling"}};
        } else if constexpr (std::is_same_v<T, chat::ThinkingEffort>) {
          // V0Renderer sets a prefix in its constructor, but a direct caller may pass none, and
          // then there is no wording to write the effort with.
          if (!prefix) {
            return std::unexpected(
                RenderError::unsupported_content_type("ThinkingEffort: renderer has no thinking_effort_prefix configured"));
          }
          return Parts{chat::TextPart{chat::thinking_effort_text(value.millieffort, *prefix)}};
        } else if constexpr (std::is_same_v<T, chat::InvokeTool>) {
          if (auto valid = chat::InvokeTool::validate(value); !valid) {
            return std::unexpected(RenderError::from_status(valid.error()));
          }
          if (value.text) return Parts{chat::TextPart{*value.text}};
          auto body = v0_tool_call_json(value);
          if (!body) return std::unexpected(std::move(body.error()));
          return Parts{chat::TextPart{std::move(*body)}};
        } else {
          // A content type added to the variant without a branch of its own lands here and stops
          // the build.
          static_assert(std::is_same_v<T, chat::ToolDeclareJson>);
          auto body = v0_tool_declaration_json(value.tool_specs);
          if (!body) return std::unexpected(std::move(body.error()));
          return Parts{chat::TextPart{std::move(*body)}};
        }
      },
      content);
}

RenderResult<SpanList> V0Renderer::render_content(const chat::Content& content) const {
  auto parts = v0_content_parts(content, thinking_effort_prefix_);
  if (!parts) return std::unexpected(std::move(parts.error()));
  SpanList out;
  out.reserve(parts->size());
  for (const chat::RenderedPart& part : *parts) {
    auto span = chat::encode_rendered_part(tokenizer_, image_tokenizer_.get(), audio_tokenizer_.get(), part);
    if (!span) return std::unexpected(std::move(span.error()));
    out.push_back(std::move(*span));
  }
  return out;
}

// A tool named "search" that answers with the text "ok" gives message_tool, "search",
// content_text, "ok", end_message.
RenderResult<SpanList> V0Renderer::render_message(const chat::Message& message) const {
  const chat::Content& content = message.content.get();
  const chat::ContentKind kind = chat::content_kind(content);
  // Returned without a frame, since the parser completes this token on sight in Idle. After an
  // author token it would open a body of kind "model_end_sampling", which v0_content_from_text
  // does not know.
  if (kind == chat::ContentKind::kModelEndSampling) return render_content(content);
  if (kind == chat::ContentKind::kAudioPointer && message.author.kind != chat::AuthorKind::kUser) {
    return std::unexpected(
        RenderError::unsupported_content_type("AudioPointer only renders as user input audio in wkz-v0"));
  }
  SpanList out;
  const auto* call = std::get_if<chat::InvokeTool>(&content);
  // A headerless call starts at its content token and drops author kind and name alike; the parser
  // reads it back as coming from an unnamed model.
  if (!(call && call->headerless)) {
    if (auto added = append_special(out, *tokenizer_, author_token(message.author.kind)); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (message.author.name) {
      // The parser takes all plain ids between the author token and the content token as the name,
      // so no other text may be written between them.
      auto name = chat::encode_text_span(*tokenizer_, *message.author.name);
      if (!name) return std::unexpected(std::move(name.error()));
      out.emplace_back(std::move(*name));
    }
  }
  if (auto added = append_special(out, *tokenizer_, content_token(content)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto body = render_content(content);
  if (!body) return std::unexpected(std::move(body.error()));
  for (spans::TokenSpan& span : *body) out.push_back(std::move(span));
  if (auto added = append_special(out, *tokenizer_, "end_message"); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return out;
}

RenderResult<SpanList> V0Renderer::render_conversation(Messages messages) const {
  SpanList out;
  for (const chat::Message& message : messages) {
    auto spans = render_message(message);
    if (!spans) return std::unexpected(std::move(spans.error()));
    out.insert(out.end(), std::make_move_iterator(spans->begin()), std::make_move_iterator(spans->end()));
  }
  return out;
}

RenderResult<render::ParseSession> V0Renderer::new_parser() const {
  return render::ParseSession(std::make_unique<V0Parser>(tokenizer_));
}

render::StopCondition V0Renderer::stop_tokens() const {
  // Without a stop id the list is empty and no token halts sampling; stop_tokens_for_phase turns
  // the same case into an error.
  if (!end_sampling_id_) return render::StopTokenIds{};
  return render::StopTokenIds{{*end_sampling_id_}};
}

// The phase is ignored, as the format stops on the same token in each of them.
RenderResult<render::StopCondition> V0Renderer::stop_tokens_for_phase(std::optional<std::string_view>) const {
  if (!end_sampling_id_) {
    return std::unexpected(RenderError::other("content_model_end_sampling is a required WKZv0 special token: " +
                                              tokenizer_error_debug(end_sampling_id_.error())));
  }
  return stop_tokens();
}

// Puts the effort message before the first message that is not from the system: [system, user,
// model] becomes [system, effort, user, model]. An empty list, or one of system messages only,
// gets it at the end, so a successful result is one message longer than the input.
std::expected<std::vector<chat::Message>, std::string> insert_thinking_effort_message(Messages messages,
                                                                                      chat::Message effort_message) {
  std::vector<chat::Message> out;
  out.reserve(messages.size() + 1);
  bool inserted = false;
  for (const chat::Message& message : messages) {
    // Checked for each message, also those after the insertion point, so the result holds no
    // effort setting besides the inserted one.
    if (message.content_kind() == chat::ContentKind::kThinkingEffort) {
      return std::unexpected(std::string(
          "render_for_completion_with_effort received messages that already contain ThinkingEffort; pass plain "
          "messages list to render with effort."));
    }
    if (!inserted && message.author.kind != chat::AuthorKind::kSystem) {
      out.push_back(effort_message);
      inserted = true;
    }
    out.push_back(message);
  }
  if (!inserted) out.push_back(std::move(effort_message));
  return out;
}

// Validates twice: first the caller's own list, then the list with the effort message, since the
// insertion changes the sequence. The model's turn is not opened here; the spans end with the last
// message. A reply may therefore begin with a message token or directly with a content token, and
// the parser accepts both in Idle.
RenderResult<SpanList> V0Renderer::render_for_completion_with_effort(Messages messages, double effort) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  auto effort_message = chat::thinking_effort_message(effort);
  if (!effort_message) return std::unexpected(RenderError::other(std::move(effort_message.error())));
  auto with_effort = insert_thinking_effort_message(messages, std::move(*effort_message));
  if (!with_effort) return std::unexpected(RenderError::other(std::move(with_effort.error())));
  if (auto valid = chat::validate_messages(*with_effort); !valid) return std::unexpected(std::move(valid.error()));
  auto spans = render_conversation(*with_effort);
  if (!spans) return spans;
  // Coalescing comes last because rendering message by message leaves separate spans for each
  // token, name and body part.
  return spans::coalesce_token_spans(std::move(*spans));
}

// Gives one weight per token: 1 for encoded text and padding, 0 for other kinds and for the span
// directly after a Dmel span. Text of 3 tokens, Dmel of 4, text of 1 and text of 2 give
// 1,1,1,0,0,0,0,0,1,1. The rule zeroes the whole following span, so merging spans beforehand can
// change the weights.
std::vector<float> V0Renderer::token_loss_weights(std::span<const spans::TokenSpan> spans) const {
  std::vector<float> weights;
  weights.reserve(spans::total_token_count(spans));
  bool after_dmel = false;
  for (const spans::TokenSpan& span : spans) {
    const spans::TokenSpanKind kind = spans::span_kind(span);
    const bool weighted = !after_dmel && (kind == spans::TokenSpanKind::kEncodedText ||
                                          kind == spans::TokenSpanKind::kPadding);
    weights.insert(weights.end(), spans::token_count(span), weighted ? 1.0f : 0.0f);
    after_dmel = kind == spans::TokenSpanKind::kDmel;
  }
  return weights;
}

}  // namespace wkz::v0
