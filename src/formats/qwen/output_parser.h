// QwenOutputParser: reads the ids a model samples after the Qwen generation
// prefix and emits parse updates. The markers "<think>", "</think>",
// "<tool_call>" and "</tool_call>" are recognised by their special-token ids and
// "im_end" ends the turn; every other id is decoded as text. A tool-call body is
// collected whole and read in the dialect's protocol when it closes. Line feeds
// right after an opening "<think>" or a closing "</think>" and at the end of
// reasoning are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/parse/streaming_utf8_decoder.h"
#include "formats/qwen/options.h"
#include "formats/qwen/tool_protocols.h"
#include "render/output_parser.h"
#include "render/parse_session.h"
#include "render/tokenizer_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::qwen {

class QwenOutputParser final : public render::OutputParser {
 public:
  enum class Block : uint8_t { kText = 0, kThinking = 1, kToolCall = 2, kIdle = 3 };

  // Fails (kind Other, the tokenizer's text) when the tokenizer has no im_end;
  // a missing marker is simply never recognised.
  static std::expected<QwenOutputParser, ParseFailure> initial_state(tokenizers::ChatTokenizerHandle tokenizer,
                                                                     bool starts_in_thinking, QwenDialect dialect,
                                                                     DeclaredParams params);
  // The parser inside a session whose tool-call ids are seeded from `messages`.
  static render::ParseSession into_session(QwenOutputParser parser, std::span<const chat::Message> messages);

  QwenOutputParser(QwenOutputParser&&) noexcept = default;

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return complete_; }
  void reset() noexcept override;

 private:
  enum class Marker : uint8_t { kNone, kThinkOpen, kThinkClose, kToolOpen, kToolClose, kImEnd };

  QwenOutputParser(tokenizers::ChatTokenizerHandle tokenizer, bool starts_in_thinking, QwenDialect dialect,
                   DeclaredParams params, uint32_t im_end_id);

  Marker classify(uint32_t id) const;
  void flush(render::ParseUpdates& out);
  render::ParseStep text_id(uint32_t id, render::ParseUpdates& out);

  tokenizers::ChatTokenizerHandle tokenizer_;
  render::TokenizerBytesSource source_;
  DeclaredParams params_;
  std::optional<uint32_t> think_open_id_;
  std::optional<uint32_t> think_close_id_;
  std::optional<uint32_t> tool_call_open_id_;
  std::optional<uint32_t> tool_call_close_id_;
  uint32_t im_end_id_;
  QwenDialect dialect_;
  bool starts_in_thinking_;

  std::string block_text_;
  // Line feeds at the end of the reasoning so far, not yet given out.
  size_t held_line_feeds_ = 0;
  StreamingUtf8Decoder decoder_;
  uint32_t content_index_ = 0;
  bool strip_leading_newlines_ = false;
  bool im_end_seen_ = false;
  bool complete_ = false;
  bool header_pending_ = false;
  bool received_token_ = false;
  Block block_ = Block::kIdle;
};

}  // namespace wkz::qwen
