// HarmonyOutputParser: reads the ids a model samples after the generation
// prefix ("start" and "assistant"), one at a time, and emits parse updates: a
// header when a message body begins, streamed text or thinking while it grows,
// the completed message when it ends. The channel word decides the content
// ("analysis" is thinking, "commentary" with a recipient a tool call, anything
// else text); a recipient "to=functions.<name>" in the header or the channel
// makes the body a tool call on any channel.
//
// A turn ends at "return" or "endoftext", which yield an end-of-sampling
// message with an empty channel. Any other stream end is completed by finish:
// a body cut by the sampler becomes a message as it stands (or fails on
// incomplete JSON or UTF-8), and an end-of-sampling message with the channel
// "main" follows, marked synthetic unless the last id was "call" (a call is a
// proper place for the model to stop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/parse/streaming_utf8_decoder.h"
#include "render/output_parser.h"
#include "render/tokenizer_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::harmony {

class HarmonyOutputParser final : public render::OutputParser {
 public:
  explicit HarmonyOutputParser(tokenizers::ChatTokenizerHandle tokenizer);

  // A "start" that interrupts an open body fails (structure kind
  // UnterminatedStructure) instead of dropping the message: its header has
  // already been emitted, and a call or text would otherwise vanish from an
  // answer reported as parsed. A "start" inside a header or channel, where
  // nothing was emitted yet, begins the next message.
  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return complete_; }
  void reset() noexcept override;

 private:
  enum class Phase : uint8_t { kHeader, kChannel, kBody, kDone };
  enum class BodyKind : uint8_t { kText, kThinking, kInvokeToolJson };
  enum class Special : uint8_t { kNone, kStart, kChannel, kMessage, kEnd, kCall, kReturn, kEndOfText };

  Special classify(uint32_t id) const;
  render::ParseStep push(uint32_t id, render::ParseUpdates& out);
  render::ParseStep ordinary_id(uint32_t id, render::ParseUpdates& out);
  render::ParseStep open_body(render::ParseUpdates& out);
  render::ParseStep close_message(bool terminal, render::ParseUpdates& out);
  render::ParseStep complete_body(render::ParseUpdates& out);
  std::expected<std::optional<std::string>, ParseFailure> recipient_of(std::span<const uint32_t> ids) const;
  ParseFailure with_tokens(ParseFailure failure) const;
  void clear_message();

  tokenizers::ChatTokenizerHandle tokenizer_;
  render::TokenizerBytesSource source_;
  // Ids of start, channel, message, end, call, return, endoftext (absent when
  // the tokenizer lacks the name).
  std::optional<uint32_t> special_ids_[7];

  std::vector<uint32_t> tokens_;
  StreamingUtf8Decoder decoder_;
  Phase phase_ = Phase::kHeader;
  std::vector<uint32_t> header_ids_;
  std::vector<uint32_t> channel_ids_;
  std::vector<uint32_t> body_ids_;
  BodyKind body_kind_ = BodyKind::kText;
  std::optional<std::string> recipient_;
  bool complete_ = true;
};

}  // namespace wkz::harmony
