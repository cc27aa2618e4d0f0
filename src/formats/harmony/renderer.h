// GptOssRenderer: the harmony chat format. Every message is a run of special
// tokens and text naming a role, optionally a recipient and a channel, and the
// body. The conversation opens with a system message built from the renderer's
// settings and, when the conversation carries instructions or tools, a
// developer message declaring the tools as a TypeScript namespace. Model turns
// are split into channel messages (analysis, final, commentary), and thinking
// of earlier turns is dropped once a later answer exists.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/rendered_part.h"
#include "formats/harmony/reasoning_effort.h"
#include "formats/harmony/turns.h"
#include "render/chat_renderer.h"

namespace wkz::harmony {

inline constexpr std::string_view kDefaultModelIdentity = "You are ChatGPT, a large language model trained by OpenAI.";
inline constexpr std::string_view kKnowledgeCutoff = "2024-06";
inline constexpr std::string_view kChannelRule =
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
inline constexpr std::string_view kToolChannelRule =
    "\nCalls to these tools must go to the commentary channel: 'functions'.";

// The last model turn that calls no tool.
std::optional<size_t> last_plain_answer(std::span<const HarmonyTurn> turns);

class GptOssRenderer final : public render::ChatRenderer {
 public:
  // Fails with Other "Harmony current_date must not be empty" for an empty
  // date, and with EncodingError when the tokenizer lacks one of the stop
  // tokens (it is not a harmony tokenizer).
  static chat::RenderResult<std::unique_ptr<GptOssRenderer>> create(tokenizers::ChatTokenizerHandle tokenizer,
                                                                    HarmonyReasoningEffort reasoning_effort,
                                                                    std::string current_date,
                                                                    std::optional<std::string> model_identity);

  // With `continuation` off the whole conversation with its system (and
  // developer) message. With it on, messages that continue an assistant header
  // already in the token stream: no system block, the first model part opens
  // without "start" and "assistant", and the last model turn keeps its
  // thinking and closes with "return" (or "call").
  chat::RenderResult<std::vector<chat::RenderedPart>> render_messages(render::Messages messages,
                                                                      bool continuation) const;

  // The pieces of a prompt, for prompts of a conversation's leading parts that
  // share them: the system (and developer) message of `messages`, grouped as
  // `conversation`; and turn i as a prompt renders it when its last plain
  // answer is turn `last_answer`.
  chat::RenderResult<std::vector<chat::RenderedPart>> prompt_header_parts(
      render::Messages messages, const HarmonyConversation& conversation) const;
  std::vector<chat::RenderedPart> prompt_turn_parts(std::span<const HarmonyTurn> turns, size_t i,
                                                    std::optional<size_t> last_answer) const;
  // Whether prompt_turn_parts of this turn can change with `last_answer`: a
  // tool-calling model turn with thinking, which is kept after the last plain
  // answer and dropped up to it. Every other turn renders the same for any.
  static bool prompt_turn_follows_answer(const HarmonyTurn& turn);

  // The system message text, without tools or with the tool-channel rule.
  std::string system_text(bool has_tools) const;

  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  render::StopCondition stop_tokens() const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  // "start" and "assistant": the model writes the rest of the header.
  chat::RenderResult<render::SpanList> generation_prefix() const override;
  bool is_trainable(const chat::Message& message) const override;
  std::string_view renderer_type_name() const override { return "wkz_harmony::renderer::GptOssRenderer"; }

  HarmonyReasoningEffort reasoning_effort() const { return reasoning_effort_; }
  const std::string& current_date() const { return current_date_; }
  const std::optional<std::string>& model_identity() const { return model_identity_; }
  // The ids of "return", "call" and "endoftext".
  const std::array<uint32_t, 3>& stop_token_ids() const { return stop_ids_; }

  // Parts encoded with the tokenizer alone (no media) and coalesced.
  chat::RenderResult<render::SpanList> encode_parts(std::span<const chat::RenderedPart> parts) const;

 private:
  GptOssRenderer(tokenizers::ChatTokenizerHandle tokenizer, HarmonyReasoningEffort reasoning_effort,
                 std::string current_date, std::optional<std::string> model_identity,
                 std::array<uint32_t, 3> stop_ids)
      : tokenizer_(std::move(tokenizer)),
        reasoning_effort_(reasoning_effort),
        current_date_(std::move(current_date)),
        model_identity_(std::move(model_identity)),
        stop_ids_(stop_ids) {}

  tokenizers::ChatTokenizerHandle tokenizer_;
  HarmonyReasoningEffort reasoning_effort_;
  std::string current_date_;
  std::optional<std::string> model_identity_;
  std::array<uint32_t, 3> stop_ids_;
};

}  // namespace wkz::harmony
