// ParseSession: one family OutputParser with the bookkeeping of a response
// stream: the ids consumed since the last reset, the order check of the
// updates (ResponseProgress) and the tool-call ids of the conversation
// (ToolCallIdRegistry). Every failure resets the session, so it is always
// ready for a new stream.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "chat/message.h"
#include "core/parse/parse_failure.h"
#include "core/parse/response_progress.h"
#include "core/parse/tool_call_id_registry.h"
#include "render/output_parser.h"
#include "spans/token_span.h"

namespace wkz::render {

class ParseSession {
 public:
  // No ids consumed, progress at zero, an empty tool-call id registry.
  explicit ParseSession(std::unique_ptr<OutputParser> parser);

  ParseSession(ParseSession&&) noexcept = default;
  ParseSession& operator=(ParseSession&&) noexcept = default;
  ParseSession(const ParseSession&) = delete;
  ParseSession& operator=(const ParseSession&) = delete;

  // The three operations below append their updates to `out`. On failure
  // `out` is left as it was on entry, the failure carries sampled tokens (the
  // family parser's own, else every id consumed since the last reset, the
  // failing one included) and the session has been reset. The same holds
  // when one of them runs out of memory: `out` as on entry and the session
  // reset while std::bad_alloc passes on to the caller.

  // Encoded text pushes its ids; any other span kind is refused (Other,
  // "Parser only supports text tokens, got <span debug text>").
  ParseStep push_span(const spans::TokenSpan& span, ParseUpdates& out);
  ParseStep push_tokens(std::span<const uint32_t> ids, ParseUpdates& out);
  // Ends the stream. With no id consumed since the last reset it does nothing;
  // otherwise it finishes the family parser, requires a complete structure and
  // some content, and resets the session.
  ParseStep finish(ParseUpdates& out);
  // Back to the state after seeding: the registry returns to its seed.
  // Allocates nothing (the family parsers' reset only clears and assigns).
  void reset() noexcept;

  // Installs the registry seeded from the conversation (its seed is kept for
  // the life of the session).
  void replace_tool_call_ids(ToolCallIdRegistry registry) { tool_call_ids_ = std::move(registry); }

  std::span<const uint32_t> consumed_ids() const { return consumed_; }
  const ResponseProgress& progress() const { return progress_; }
  const OutputParser& parser() const { return *parser_; }
  const ToolCallIdRegistry& tool_call_ids() const { return tool_call_ids_; }

 private:
  class ResetOnUnwind;

  // Registry assignment and order check over out[first..].
  ParseStep post_process(ParseUpdates& out, size_t first);
  ParseFailure fail(ParseFailure failure, ParseUpdates& out, size_t entry_size);

  std::vector<uint32_t> consumed_;
  ResponseProgress progress_;
  std::unique_ptr<OutputParser> parser_;
  ToolCallIdRegistry tool_call_ids_;
};

// One complete stream: pushes every id, finishes, and keeps the messages of
// the Complete updates in order.
std::expected<std::vector<chat::Message>, ParseFailure> parse_completed_messages(ParseSession& session,
                                                                                std::span<const uint32_t> ids);
std::expected<std::vector<chat::Message>, ParseFailure> parse_completed_messages(
    ParseSession& session, std::span<const spans::TokenSpan> spans);

// Every Complete message with InvokeTool content gets tool_call_id =
// registry.unique_id(name, the id the model gave); the content is copied
// before the change (boxes are shared).
void assign_tool_call_ids(ToolCallIdRegistry& registry, std::span<ParseUpdate> updates);

// The registry the default new_parser_for seeds: the non-blank ids of the
// conversation's tool calls and message metadata, and the count of its tool
// calls (with or without an id).
ToolCallIdRegistry seed_tool_call_ids(std::span<const chat::Message> messages);

}  // namespace wkz::render
