// GlmRenderer: the GLM 5.x chat format behind Glm52, Glm53 and Glm53Flash. A
// conversation opens with "[gMASK]<sop><|system|>" and the reasoning-effort
// line, then the tools prompt when tools are declared; turns follow as
// "<|system|>", "<|user|>", "<|observation|>" with tool responses, and
// "<|assistant|><think>thinking</think>answer" with XML-style tool calls.
// Training examples come from the renderer's own weighted layout: exactly one
// example per conversation, never merged or truncated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/glm/layout.h"
#include "render/chat_renderer.h"

namespace wkz::glm {

enum class GlmVariant : uint8_t { kGlm52 = 0, kGlm53 = 1, kGlm53Flash = 2 };

// The effort line of a variant and effort index: GLM-5.2 0 High, 1 Max (odd
// indices Max, even High); GLM-5.3 0 Low, 1 High, 2 Max (other indices Max).
std::string_view glm_effort_line(GlmVariant variant, uint8_t effort_index);

class GlmRenderer final : public render::ChatRenderer {
 public:
  GlmRenderer(tokenizers::ChatTokenizerHandle tokenizer, GlmVariant variant, uint8_t effort_index,
              bool clear_thinking);

  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // The parser reads each argument by what its declared parameter admits
  // (core/bare_text_argument.h); a text shared by an admitted string and
  // another admitted value stays the string.
  chat::RenderResult<render::ParseSession> new_parser_for(render::Messages messages) const override;
  // "<|endoftext|>", "<|user|>", "<|observation|>".
  render::StopCondition stop_tokens() const override;
  // Fails with Other "GLM token exists" when the tokenizer lacks a stop token
  // (only a tokenizer other than the GLM one can).
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  // Empty when the conversation has no turn at all (nothing but tool
  // declarations): no envelope and no generation prefix.
  chat::RenderResult<render::SpanList> render_for_completion(render::Messages messages) const override;
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  // "<|assistant|>" and "<think>".
  chat::RenderResult<render::SpanList> generation_prefix() const override;
  // Model-authored, not an end-of-sampling marker, and a weight that stays
  // positive as a 32-bit float.
  bool is_trainable(const chat::Message& message) const override;
  std::string_view renderer_type_name() const override { return "wkz_glm::renderer::GlmRenderer"; }

  std::string_view effort_line() const { return options_.effort_line; }
  bool clear_thinking() const { return options_.clear_thinking; }
  bool text_only() const { return options_.text_only; }

  chat::RenderResult<GlmLayout> layout(render::Messages messages) const {
    return render_glm_layout(messages, options_);
  }

 private:
  tokenizers::ChatTokenizerHandle tokenizer_;
  GlmLayoutOptions options_;
  std::array<std::optional<uint32_t>, 3> stop_ids_;
};

}  // namespace wkz::glm
