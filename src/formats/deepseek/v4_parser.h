// DeepSeekV4OutputParser: reads a DeepSeek V4 or V4.1 answer. It stores every
// id until "end_of_sentence", decodes the whole completion once and reads it
// strictly: the reasoning up to "</think>" (thinking mode), the answer text,
// then at most one DSML tool-call block right before "end_of_sentence". When
// that reading fails it asks the recovery for one salvaged tool call. All
// messages of an answer are emitted together, as complete messages, by the
// push of "end_of_sentence".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/message.h"
#include "core/parse/parse_failure.h"
#include "formats/deepseek/v4_dsml.h"
#include "formats/deepseek/v4_recovery.h"
#include "render/output_parser.h"
#include "render/parse_session.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::deepseek {

inline constexpr std::string_view kV4MalformedToolCall =
    "the DeepSeek V4 tool call was malformed and could not be parsed; re-emit it using the declared tool-call format";

// Whether a text carries any trace of tool-call markup: the DSML token
// followed by the calls or invoke word, or "<invoke".
bool has_tool_call_markup(std::string_view text, DsmlDialect dialect);

struct V4ParsedCompletion {
  std::string thinking;
  std::string answer;
  std::vector<chat::InvokeTool> calls;
};

// The strict reading of the content text (after "</think>", before
// "end_of_sentence"); the failure text is for diagnostics only.
std::expected<V4ParsedCompletion, std::string> read_v4_content_strictly(std::string_view content,
                                                                       const DsmlMarkup& markup,
                                                                       DsmlDialect dialect);

class DeepSeekV4OutputParser final : public render::OutputParser {
 public:
  // Fails (Other, the tokenizer's text) when the tokenizer has no
  // "end_of_sentence".
  static std::expected<std::unique_ptr<DeepSeekV4OutputParser>, ParseFailure> create(
      tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect, bool thinking,
      std::optional<std::vector<DeclaredTool>> declared_tools);
  // recovery_tools_ reads declared_tools_ where they lie, so a copy would
  // read the original's.
  DeepSeekV4OutputParser(const DeepSeekV4OutputParser&) = delete;
  DeepSeekV4OutputParser& operator=(const DeepSeekV4OutputParser&) = delete;

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return complete_; }
  void reset() noexcept override;

 private:
  DeepSeekV4OutputParser(tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect, bool thinking,
                         std::optional<std::vector<DeclaredTool>> declared_tools, uint32_t eos_id);
  std::expected<V4ParsedCompletion, ParseFailure> read_completion() const;
  std::expected<V4ParsedCompletion, ParseFailure> read_strictly(std::span<const uint32_t> body) const;

  DsmlMarkup markup_;
  std::vector<uint32_t> tokens_;
  std::optional<std::vector<DeclaredTool>> declared_tools_;
  // Indexed on the first recovery, then kept: the declarations do not change.
  mutable std::optional<RecoveryTools> recovery_tools_;
  tokenizers::ChatTokenizerHandle tokenizer_;
  uint32_t eos_id_;
  DsmlDialect dialect_;
  bool thinking_;
  bool eos_seen_ = false;
  bool complete_ = false;
};

// A session around the parser whose tool-call ids are seeded (trimmed,
// non-empty) from the calls and metadata of `messages`.
render::ParseSession new_v4_parse_session(std::unique_ptr<DeepSeekV4OutputParser> parser,
                                          std::span<const chat::Message> messages);

}  // namespace wkz::deepseek
