// DeepSeekV4Renderer: the DeepSeek V4 chat format and its V4.1 revision,
// behind DeepSeekV4 and DeepSeekV41. A conversation becomes token ids piece by
// piece (special tokens by bare name, texts encoded on their own), and every
// operation ends by re-encoding the text between two special tokens as one
// whole run, so the ids never depend on how the pieces were cut. Every
// rendering is one EncodedTextTokenSpan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/deepseek/v4_dsml.h"
#include "formats/deepseek/v4_effort.h"
#include "formats/deepseek/v4_turns.h"
#include "render/chat_renderer.h"

namespace wkz::deepseek {

// The call ids of an assistant turn's calls, "" for a call without one.
std::vector<std::string> v4_call_ids(const V4AssistantTurn& turn);

class DeepSeekV4Renderer final : public render::ChatRenderer {
 public:
  static std::unique_ptr<DeepSeekV4Renderer> with_dialect(tokenizers::ChatTokenizerHandle tokenizer,
                                                          DsmlDialect dialect, bool thinking, V4EffortSetting effort);
  // The V4 dialect.
  static std::unique_ptr<DeepSeekV4Renderer> create(tokenizers::ChatTokenizerHandle tokenizer, bool thinking,
                                                    V4EffortSetting effort);

  DeepSeekV4Renderer(tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect, bool thinking,
                     V4EffortSetting effort);

  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // The parser knows the declared tools (for its recovery of malformed calls)
  // and the session's tool-call ids are seeded from the messages.
  chat::RenderResult<render::ParseSession> new_parser_for(render::Messages messages) const override;
  // "end_of_sentence".
  render::StopCondition stop_tokens() const override;
  // Fails with Other "V4 tokenizer has EOS" for a tokenizer without it.
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  // "begin_of_sentence", in thinking mode the effort text (V4.1: after
  // "System"), the conversation and the generation prefix when the last turn
  // calls for one.
  chat::RenderResult<render::SpanList> render_for_completion(render::Messages messages) const override;
  // The new messages alone, with the generation prefix; the history is only
  // validated.
  chat::RenderResult<render::SpanList> render_next_message(render::Messages history,
                                                           render::Messages new_messages) const override;
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  std::string_view renderer_type_name() const override { return "wkz_deepseek::v4::DeepSeekV4Renderer"; }

  DsmlDialect dialect() const { return dialect_; }
  bool thinking() const { return thinking_; }
  const std::string& effort_prompt() const { return effort_prompt_; }
  const std::string& tool_format_block() const { return tool_format_block_; }

  // Appends the conversation's ids (not yet re-encoded in whole runs).
  // `system_opened`: the caller already wrote "System" ahead of it.
  chat::RenderResultVoid render_v4_messages(render::Messages messages, bool system_opened,
                                            std::vector<uint32_t>& ids) const;
  // render_v4_messages and the generation prefix.
  chat::RenderResultVoid render_v4_prompt(render::Messages messages, bool system_opened,
                                          std::vector<uint32_t>& ids) const;
  // The pieces of a prompt, for prompts of a conversation's leading parts
  // that share them. write_v4_turns writes `turns`, the last turns of a
  // grouped conversation that begins `base` turns earlier; positions
  // (first_system, last_user) count from the conversation's start, and
  // `call_ids` are those of the last assistant turn with calls before
  // `turns` (V4.1 orders tool results by them). With tools_section_first the
  // tools section that opens a conversation without a system turn comes
  // first.
  // `turn_starts`, when given, receives the id count where each turn starts.
  chat::RenderResultVoid write_v4_turns(std::vector<uint32_t>& ids, std::span<V4Turn> turns, size_t base,
                                        const std::optional<std::vector<V4ToolSpec>>& tools,
                                        std::optional<size_t> first_system, std::optional<size_t> last_user,
                                        bool system_opened, bool tools_section_first,
                                        std::vector<std::string> call_ids, std::vector<size_t>* turn_starts) const;
  // "begin_of_sentence", in thinking mode the effort text (V4.1: after
  // "System").
  chat::RenderResultVoid write_prompt_opening(std::vector<uint32_t>& ids) const;
  bool prompt_system_opened() const { return thinking_ && dialect_ == DsmlDialect::kV41; }
  // Whether a conversation ending with `turns` gets the generation prefix,
  // and the prefix.
  bool wants_generation_prefix(std::span<const V4Turn> turns) const;
  chat::RenderResultVoid write_generation_prefix(std::vector<uint32_t>& ids) const;
  // The first system turn; whether turn i counts as the user's for thinking.
  std::optional<size_t> first_system_turn(std::span<const V4Turn> turns) const;
  bool is_user_turn(std::span<const V4Turn> turns, size_t i) const;

  // The ids with the text between two special tokens re-encoded as one run.
  chat::RenderResult<std::vector<uint32_t>> retokenize_text_runs(std::span<const uint32_t> ids) const;

 private:
  struct Rendered;
  chat::RenderResult<Rendered> render_turns(render::Messages messages, bool system_opened,
                                            std::vector<uint32_t>& ids) const;
  chat::RenderResult<render::SpanList> one_span(std::span<const uint32_t> ids) const;

  std::string effort_prompt_;
  std::string tool_format_block_;
  tokenizers::ChatTokenizerHandle tokenizer_;
  DsmlDialect dialect_;
  bool thinking_;
};

}  // namespace wkz::deepseek
