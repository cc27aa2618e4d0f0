// KimiOutputParser: reads the ids a Kimi model samples after the generation
// prefix and turns each assistant message back into messages: thinking, text,
// one InvokeTool per tool call and the end-of-sampling marker. Thinking and
// visible text are streamed as they arrive; once "tool_calls_section_begin"
// is seen nothing more is streamed, and the complete messages are assembled
// at "im_end" (or at the end of the stream, with a synthetic zero-weight end
// marker).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/parse/streaming_utf8_decoder.h"
#include "render/output_parser.h"
#include "render/tokenizer_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::kimi {

enum class KimiParsePhase : uint8_t { kInThinking = 0, kInContent = 1, kInToolSection = 2 };

class KimiOutputParser final : public render::OutputParser {
 public:
  // With `thinking_enabled` the message opens inside a think block (K2, and
  // K2.5 with thinking on); otherwise "<think>" and "</think>" are text.
  KimiOutputParser(tokenizers::ChatTokenizerHandle tokenizer, bool thinking_enabled);

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return idle_ && token_ids_.empty(); }
  void reset() noexcept override;

  KimiParsePhase phase() const { return phase_; }

 private:
  enum class Special : uint8_t {
    kNone,
    kImEnd,
    kThink,
    kEndThink,
    kSectionBegin,
    kSectionEnd,
    kCallBegin,
    kArgumentBegin,
    kCallEnd,
  };

  Special classify(uint32_t id) const;
  KimiParsePhase initial_phase() const {
    return thinking_enabled_ ? KimiParsePhase::kInThinking : KimiParsePhase::kInContent;
  }
  render::ParseStep stream(uint32_t id, bool thinking, render::ParseUpdates& out);
  // The stored ids as messages, the end marker last.
  render::ParseStep assemble(bool final, render::ParseUpdates& out) const;
  render::ParseStep assemble_tool_section(std::span<const uint32_t> body, render::ParseUpdates& out) const;

  tokenizers::ChatTokenizerHandle tokenizer_;
  render::TokenizerBytesSource source_;
  // Ids of im_end, <think>, </think>, the section and call delimiters, in the
  // order of Special (absent when the tokenizer lacks the name).
  std::array<std::optional<uint32_t>, 8> special_ids_;
  bool thinking_enabled_;

  std::vector<uint32_t> token_ids_;
  StreamingUtf8Decoder decoder_;
  bool header_sent_ = false;
  bool idle_ = true;
  KimiParsePhase phase_;
};

}  // namespace wkz::kimi
