/*
 * Turns a conversation into token spans for sampling or into one weighted training example, and
 * supplies the parser and stop ids that go with the sampled output. Sampling and training both
 * start from the parts that layout() yields. Sampling drops their weights, encodes them together
 * and appends the generation prefix, while training encodes them one by one so that each weight
 * can be repeated per token. Errors from a step are passed back to the caller at once, so no
 * partial result is returned.
 */
#include "formats/glm/renderer.h"

#include <utility>

#include "chat/tool_specs.h"
#include "chat/validation.h"
#include "formats/glm/output_parser.h"
#include "formats/glm/turns.h"
#include "spans/message_weights.h"
#include "spans/rendered_part_encoder.h"
#include "spans/span_list.h"

namespace wkz::glm {
namespace {

using chat::RenderedPart;
using chat::RenderError;
using chat::RenderResult;

// The position here is the slot in stop_ids_, so the length must match that array in the header; a
// longer list would make the constructor write past its end.
constexpr std::array<std::string_view, 3> kStopNames = {"endoftext", "user", "observation"};

size_t span_token_count(const spans::TokenSpan& span) {
  return spans::total_token_count(std::span<const spans::TokenSpan>(&span, 1));
}

}  // namespace

// The views point at string literals, so the options can keep one without owning any text.
std::string_view glm_effort_line(GlmVariant variant, uint8_t effort_index) {
  if (variant == GlmVariant::kGlm52) {
    return effort_index % 2 == 1 ? "Reasoning Effort: Max" : "Reasoning Effort: High";
  }
  switch (effort_index) {
    case 0:
      return "Reasoning Effort: Low";
    case 1:
      return "Reasoning Effort: High";
    default:
      return "Reasoning Effort: Max";
  }
}

GlmRenderer::GlmRenderer(tokenizers::ChatTokenizerHandle tokenizer, GlmVariant variant, uint8_t effort_index,
                         bool clear_thinking)
    : tokenizer_(std::move(tokenizer)),
      options_{glm_effort_line(variant, effort_index), clear_thinking, variant == GlmVariant::kGlm53Flash} {
  // A name the tokenizer does not know leaves its slot empty instead of failing construction; the
  // two stop-token methods treat such a slot differently.
  for (size_t i = 0; i < kStopNames.size(); ++i) {
    if (auto id = tokenizer_->encode_special(kStopNames[i])) stop_ids_[i] = *id;
  }
}

// Ignores the layout's pending weight, so a conversation that still awaits its closing token is
// rendered without one, unlike in render_for_sft.
RenderResult<render::SpanList> GlmRenderer::render_conversation(render::Messages messages) const {
  auto laid_out = layout(messages);
  if (!laid_out) return std::unexpected(std::move(laid_out.error()));
  std::vector<RenderedPart> parts;
  parts.reserve(laid_out->parts.size());
  for (WeightedPart& part : laid_out->parts) parts.push_back(std::move(part.part));
  return chat::encode_coalesced_parts(tokenizer_, nullptr, nullptr, parts);
}

RenderResult<render::SpanList> GlmRenderer::generation_prefix() const {
  const RenderedPart parts[] = {chat::SpecialTokenPart{"assistant"}, chat::SpecialTokenPart{"<think>"}};
  return chat::encode_coalesced_parts(tokenizer_, nullptr, nullptr, parts);
}

RenderResult<render::SpanList> GlmRenderer::render_for_completion(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  // These turns serve only to detect errors and an empty conversation; render_conversation
  // receives the original messages, not this result.
  auto turns = prepare_glm_turns(messages, options_.clear_thinking, options_.text_only);
  if (!turns) return std::unexpected(std::move(turns.error()));
  if (turns->empty()) return render::SpanList{};
  auto spans = render_conversation(messages);
  if (!spans) return spans;
  auto prefix = generation_prefix();
  if (!prefix) return prefix;
  spans->insert(spans->end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  // The conversation and the prefix were coalesced separately, so the seam between them needs
  // another pass.
  return spans::coalesce_token_spans(std::move(*spans));
}

RenderResult<std::vector<spans::TrainingExample>> GlmRenderer::render_for_sft(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  auto laid_out = layout(messages);
  if (!laid_out) return std::unexpected(std::move(laid_out.error()));
  // A pending weight means the last turn still lacks its closing token, so "endoftext" is added
  // with that weight before anything is encoded.
  if (laid_out->pending) {
    push_weighted_part(laid_out->parts, chat::SpecialTokenPart{"endoftext"}, laid_out->pending_weight);
  }
  spans::TrainingExample example;
  example.input_token_spans.reserve(laid_out->parts.size());
  for (const WeightedPart& part : laid_out->parts) {
    auto span = chat::encode_rendered_part(tokenizer_, nullptr, nullptr, part.part);
    if (!span) return std::unexpected(std::move(span.error()));
    // Repeats the part's weight once per token: a part of 5 tokens with weight 1.0 appends five
    // 1.0 entries. The count must be taken before the span is moved away below.
    example.per_token_loss_weight_unshifted.insert(example.per_token_loss_weight_unshifted.end(),
                                                   span_token_count(*span), part.weight);
    example.input_token_spans.push_back(std::move(*span));
  }
  // Joining spans is left until now because the weights are counted per part, and those boundaries
  // disappear here.
  example.input_token_spans = spans::coalesce_token_spans(std::move(example.input_token_spans));
  std::vector<spans::TrainingExample> examples;
  examples.push_back(std::move(example));
  return examples;
}

RenderResult<render::ParseSession> GlmRenderer::new_parser() const {
  return GlmOutputParser::new_session(tokenizer_);
}

RenderResult<render::ParseSession> GlmRenderer::new_parser_for(render::Messages messages) const {
  std::vector<ToolParametersText> tools = chat::collect_tool_specs(messages);
  // Empty parameters text declares a tool without parameters, as the tools
  // prompt renders it ({}); the schema reading would refuse it as JSON and fail
  // every completion that declares such a tool.
  for (ToolParametersText& tool : tools) {
    if (tool.parameters.empty()) tool.parameters = "{}";
  }
  auto param_kinds = read_declared_param_kinds(tools, false);
  if (!param_kinds) return std::unexpected(chat::tool_schema_render_error(std::move(param_kinds.error())));
  return GlmOutputParser::with_tool_schemas(tokenizer_, std::move(*param_kinds), messages);
}

render::StopCondition GlmRenderer::stop_tokens() const {
  render::StopTokenIds stop;
  // Empty slots are skipped, so the result can hold fewer than three ids.
  for (const std::optional<uint32_t>& id : stop_ids_) {
    if (id) stop.ids.push_back(*id);
  }
  return stop;
}

// The phase is ignored. Once the loop passes, every slot is filled and stop_tokens() returns all
// three ids.
RenderResult<render::StopCondition> GlmRenderer::stop_tokens_for_phase(std::optional<std::string_view>) const {
  for (const std::optional<uint32_t>& id : stop_ids_) {
    if (!id) return std::unexpected(RenderError::other("GLM token exists"));
  }
  return stop_tokens();
}

bool GlmRenderer::is_trainable(const chat::Message& message) const { return spans::model_rule_trainable(message); }

}  // namespace wkz::glm
