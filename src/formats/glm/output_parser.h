// GlmOutputParser: reads the ids a GLM model samples after the generation
// prefix ("<|assistant|>" and "<think>"), so every completion starts inside
// the reasoning. While ids arrive it streams text before "</think>" as
// thinking and text after it as answer text, without reading tool-call markup.
// At the end of the stream it reads the whole completion again and emits the
// reasoning, the answer, one message per tool call written in GLM's tag markup
// and the end-of-sampling marker.
//
// Markup is recognised by special-token identity only; plain text spelling a
// tag is ordinary text. The completion ends at the first "<|endoftext|>",
// "<|user|>", "<|observation|>" or "<|assistant|>"; a completion cut off
// before one gets a synthetic end-of-sampling marker (weight 0.0) instead of
// a failure. Malformed tool-call markup is never a failure: an unaccepted
// block stays in the answer text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/parse/streaming_utf8_decoder.h"
#include "core/tool_param_kinds.h"
#include "render/output_parser.h"
#include "render/parse_session.h"
#include "render/tokenizer_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::glm {

class GlmOutputParser final : public render::OutputParser {
 public:
  // A session around a parser without tool schemas: every argument value is
  // read as JSON where it is JSON.
  static render::ParseSession new_session(tokenizers::ChatTokenizerHandle tokenizer);
  // A session around a parser that reads each argument value by the kinds
  // its parameter admits, its tool-call id registry seeded from `messages`.
  static render::ParseSession with_tool_schemas(tokenizers::ChatTokenizerHandle tokenizer,
                                                DeclaredParamKinds param_kinds,
                                                std::span<const chat::Message> messages);

  GlmOutputParser(tokenizers::ChatTokenizerHandle tokenizer, DeclaredParamKinds param_kinds);

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override { return phase_ == Phase::kEnded || tokens_.empty(); }
  void reset() noexcept override;

  // Tries of "<tool_call>" openers allowed in one finish; once spent, the rest
  // of the answer is text.
  static constexpr size_t kToolCallAttemptBudget = 1024;

 private:
  enum class Phase : uint8_t { kStart, kReasoning, kAnswer, kEnded };
  enum class Tag : uint8_t {
    kNone,
    kEnd,  // endoftext, user, observation, assistant
    kThinkOpen,
    kThinkClose,
    kToolCallOpen,
    kToolCallClose,
    kArgKeyOpen,
    kArgKeyClose,
    kArgValueOpen,
    kArgValueClose,
  };
  enum class TryOutcome : uint8_t { kParsed, kDropOpener, kTryNext };
  struct ParsedCall {
    std::string name;
    std::vector<chat::ToolArg> args;
    // Argument name to position, built once a call has many arguments.
    boost::unordered_flat_map<std::string, size_t> index;

    // A repeated key takes the later value in the first key's place.
    void set(std::string key, std::string value);
  };
  // Where an opener's reading of its block stands between tries.
  struct OpenerScan {
    enum class Stage : uint8_t { kName, kArgs, kValue };
    size_t opener = 0;  // index of "<tool_call>" in the answer
    size_t pos = 0;     // the next index to read
    Stage stage = Stage::kName;
    // A try failed on ids inside the block, so every later try fails too.
    bool dead = false;
    std::string key;  // kValue: the key whose value comes next
    ParsedCall call;
  };
  // Keys that ran over markup and decoded, by the index of their
  // "</arg_key>": the earliest start whose span decoded. Many openers can
  // reach one "</arg_key>" through keys that hold later openers; the first
  // such key decodes, and the rest are suffixes of it.
  using DecodedKeys = boost::unordered_flat_map<size_t, size_t>;
  // For each index, the next index holding a markup token of a kind.
  class NextTags {
   public:
    explicit NextTags(std::span<const Tag> tags);
    // The first index >= from holding `tag` (any markup token for kNone), or
    // the size of the answer.
    size_t next(size_t from, Tag tag) const;

   private:
    static constexpr size_t kKindCount = 5;
    size_t size_;
    std::vector<uint32_t> next_[kKindCount];
  };

  Tag classify(uint32_t id) const;
  ParseFailure with_all_tokens(ParseFailure failure) const;
  ParseFailure from_first_streamed_id(ParseFailure failure) const;
  render::ParseStep stream_text(uint32_t id, bool thinking, render::ParseUpdates& out);
  std::expected<TryOutcome, ParseFailure> read_tool_call(std::span<const uint32_t> answer, std::span<const Tag> tags,
                                                         const NextTags& next, size_t closer, OpenerScan& scan,
                                                         DecodedKeys& decoded_keys) const;
  std::expected<bool, ParseFailure> is_blank(uint32_t id) const;
  std::expected<std::string, ParseFailure> decode(std::span<const uint32_t> ids) const;

  tokenizers::ChatTokenizerHandle tokenizer_;
  render::TokenizerBytesSource source_;
  // Empty for a parser without tool schemas: every parameter admits every kind.
  DeclaredParamKinds param_kinds_;

  std::vector<uint32_t> tokens_;
  StreamingUtf8Decoder decoder_;
  bool header_sent_ = false;
  Phase phase_ = Phase::kStart;
};

}  // namespace wkz::glm
