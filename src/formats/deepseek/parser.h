// DeepSeekV3OutputParser: reads the ids a V3-family model samples after the
// renderer's generation prefix and turns them into complete messages:
// reasoning, answer text and tool calls. Nothing is streamed: content ids are
// buffered, and each structural special token decodes the buffer as a whole
// into one complete message. R1 and V3.1-thinking completions begin inside
// the reasoning; V3 reads "<think>" blocks from the decoded text; a V2
// message carries a text prefix that is checked and removed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/message.h"
#include "core/parse/parse_failure.h"
#include "formats/deepseek/variant.h"
#include "render/output_parser.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::deepseek {

enum class DeepSeekParseMode : uint8_t {
  kOutside,        // message content, outside any tool-call group
  kBetweenCalls,   // inside a group, between calls
  kCallHeader,     // after "tool_call_begin", before "tool_sep"
  kCallArguments,  // after "tool_sep", before "tool_call_end"
};

class DeepSeekV3OutputParser final : public render::OutputParser {
 public:
  // Fails (Other, the tokenizer's text) when the tokenizer lacks
  // "end_of_sentence"; the other structural tokens are optional and an absent
  // one never matches.
  static std::expected<std::unique_ptr<DeepSeekV3OutputParser>, ParseFailure> create(
      tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant);

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return complete_ && buffer_.empty(); }
  void reset() noexcept override;

  DeepSeekParseMode mode() const { return mode_; }
  bool in_think() const { return in_think_; }

 private:
  enum Optional : uint8_t { kThink, kEndThink, kAssistant, kCallsBegin, kCallsEnd, kCallBegin, kCallEnd, kSep, kCount };

  DeepSeekV3OutputParser(tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant, uint32_t eos_id);

  bool is(uint32_t id, Optional token) const { return special_[token] == id; }
  std::expected<std::string, ParseFailure> decode_buffer();
  render::ParseStep flush_content(render::ParseUpdates& out);
  render::ParseStep flush_v3_content(render::ParseUpdates& out);
  render::ParseStep push_outside(uint32_t id, render::ParseUpdates& out);
  render::ParseStep push_between_calls(uint32_t id);
  render::ParseStep push_call_header(uint32_t id);
  render::ParseStep read_call(render::ParseUpdates& out);

  tokenizers::ChatTokenizerHandle tokenizer_;
  DeepSeekVariant variant_;
  uint32_t eos_id_;
  std::optional<uint32_t> special_[kCount];
  bool think_at_start_;

  std::vector<uint32_t> buffer_;
  std::optional<std::string> pending_tool_name_;
  DeepSeekParseMode mode_ = DeepSeekParseMode::kOutside;
  bool in_think_;
  bool eos_seen_ = false;
  bool complete_ = false;
  bool at_start_ = true;
  bool group_closed_ = false;
  bool any_token_ = false;
};

}  // namespace wkz::deepseek
