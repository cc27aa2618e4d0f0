#include "render/parse_session.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

#include "render/span_debug_text.h"

namespace wkz::render {
namespace {

bool content_is_empty(const chat::Content& content) {
  if (const auto* text = std::get_if<chat::Text>(&content)) return text->text.empty();
  if (const auto* thinking = std::get_if<chat::Thinking>(&content)) return thinking->text.empty();
  if (const auto* error = std::get_if<chat::ToolError>(&content)) return error->text.empty();
  if (const auto* call = std::get_if<chat::InvokeTool>(&content)) return call->text && call->text->empty();
  return false;
}

ProgressUpdate progress_view(const ParseUpdate& update) {
  if (update.as_new_message()) return ProgressUpdate::new_message();
  if (const auto* piece = update.as_append_content()) {
    bool empty = std::visit([](const auto& part) { return part.text.empty(); }, piece->content);
    return ProgressUpdate::append_content(empty);
  }
  const chat::Message& message = *update.as_complete();
  if (message.content_kind() == chat::ContentKind::kModelEndSampling) {
    return ProgressUpdate::complete(ProgressUpdate::Completed::kEndOfSampling);
  }
  return ProgressUpdate::complete(content_is_empty(message.content.get()) ? ProgressUpdate::Completed::kEmptyContent
                                                                          : ProgressUpdate::Completed::kContent);
}

}  // namespace

// Running out of memory in the middle of a step unwinds (std::bad_alloc) to
// the Python entry point. The step's updates are dropped and the session is
// reset on the way, as after a failure, so the next stream starts clean
// rather than from the half-consumed one.
class ParseSession::ResetOnUnwind {
 public:
  ResetOnUnwind(ParseSession& session, ParseUpdates& out)
      : session_(session), out_(out), entry_size_(out.size()), exceptions_(std::uncaught_exceptions()) {}
  ResetOnUnwind(const ResetOnUnwind&) = delete;
  ResetOnUnwind& operator=(const ResetOnUnwind&) = delete;
  ~ResetOnUnwind() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(std::min(entry_size_, out_.size())), out_.end());
    session_.reset();
  }

 private:
  ParseSession& session_;
  ParseUpdates& out_;
  size_t entry_size_;
  int exceptions_;
};

ParseSession::ParseSession(std::unique_ptr<OutputParser> parser) : parser_(std::move(parser)) {}

void ParseSession::reset() noexcept {
  parser_->reset();
  consumed_.clear();
  progress_.reset();
  tool_call_ids_.reset();
}

ParseFailure ParseSession::fail(ParseFailure failure, ParseUpdates& out, size_t entry_size) {
  if (failure.sampled_tokens.empty()) failure.sampled_tokens = consumed_;
  out.resize(entry_size);
  reset();
  return failure;
}

ParseStep ParseSession::post_process(ParseUpdates& out, size_t first) {
  if (first == out.size()) return {};
  std::span<ParseUpdate> fresh(out.data() + first, out.size() - first);
  assign_tool_call_ids(tool_call_ids_, fresh);
  // Most calls bring one or two updates; a small inline buffer avoids a heap
  // allocation per token.
  ProgressUpdate views[8];
  for (size_t start = 0; start < fresh.size(); start += std::size(views)) {
    size_t count = std::min(std::size(views), fresh.size() - start);
    for (size_t i = 0; i < count; ++i) views[i] = progress_view(fresh[start + i]);
    if (auto checked = progress_.check_updates(std::span(views, count)); !checked) return checked;
  }
  return {};
}

ParseStep ParseSession::push_tokens(std::span<const uint32_t> ids, ParseUpdates& out) {
  ResetOnUnwind on_unwind(*this, out);
  const size_t entry_size = out.size();
  for (uint32_t id : ids) {
    consumed_.push_back(id);
    progress_.note_token();
    const size_t first = out.size();
    ParseStep step = parser_->push_token(id, out);
    if (step) step = post_process(out, first);
    if (!step) return std::unexpected(fail(std::move(step.error()), out, entry_size));
  }
  return {};
}

ParseStep ParseSession::push_span(const spans::TokenSpan& span, ParseUpdates& out) {
  if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) return push_tokens(text->tokens, out);
  ResetOnUnwind on_unwind(*this, out);
  ParseFailure failure = ParseFailure::other("Parser only supports text tokens, got " + token_span_debug_text(span));
  return std::unexpected(fail(std::move(failure), out, out.size()));
}

ParseStep ParseSession::finish(ParseUpdates& out) {
  if (consumed_.empty()) return {};
  ResetOnUnwind on_unwind(*this, out);
  const size_t entry_size = out.size();
  ParseStep step = parser_->finish(out);
  if (step) step = post_process(out, entry_size);
  if (step && !parser_->is_complete()) {
    step = std::unexpected(ParseFailure::structure(StructureFailure{StructureFailure::UnterminatedStructure{}}));
  }
  if (step) step = progress_.finish();
  if (!step) return std::unexpected(fail(std::move(step.error()), out, entry_size));
  reset();
  return {};
}

namespace {

// Drives one stream for callers that want only the finished messages. Ids go
// through the session in runs of kRunIds and after each run only the Complete
// updates are kept: a streaming parser emits about one update per id, and
// holding all of them until the end made a 100k-id answer cost 1.8x more per
// id than a 1k-id one (the vector outgrew the caches and was page-faulted in
// afresh on every call). The run length is irrelevant to the result: the
// session pushes one id at a time either way.
// Running out of memory anywhere in the stream, between the session's steps as
// well as inside them, resets the session on the way out, so the next stream
// starts clean.
class CompletedMessages {
 public:
  explicit CompletedMessages(ParseSession& session)
      : session_(session), exceptions_(std::uncaught_exceptions()) {}
  CompletedMessages(const CompletedMessages&) = delete;
  CompletedMessages& operator=(const CompletedMessages&) = delete;
  ~CompletedMessages() {
    if (std::uncaught_exceptions() > exceptions_) session_.reset();
  }

  ParseStep push_tokens(std::span<const uint32_t> ids) {
    for (size_t start = 0; start < ids.size(); start += kRunIds) {
      auto run = ids.subspan(start, std::min(kRunIds, ids.size() - start));
      if (auto pushed = session_.push_tokens(run, scratch_); !pushed) return pushed;
      keep_completed();
    }
    return {};
  }

  ParseStep push_span(const spans::TokenSpan& span) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) return push_tokens(text->tokens);
    return session_.push_span(span, scratch_);  // refused, with the session's failure
  }

  std::expected<std::vector<chat::Message>, ParseFailure> finish() && {
    if (auto finished = session_.finish(scratch_); !finished) return std::unexpected(std::move(finished.error()));
    keep_completed();
    return std::move(messages_);
  }

 private:
  static constexpr size_t kRunIds = 256;

  void keep_completed() {
    for (ParseUpdate& update : scratch_) {
      if (auto* message = std::get_if<chat::Message>(&update.update)) messages_.push_back(std::move(*message));
    }
    scratch_.clear();  // keeps its capacity for the next run
  }

  ParseSession& session_;
  int exceptions_;
  ParseUpdates scratch_;
  std::vector<chat::Message> messages_;
};

}  // namespace

std::expected<std::vector<chat::Message>, ParseFailure> parse_completed_messages(ParseSession& session,
                                                                                std::span<const uint32_t> ids) {
  CompletedMessages stream(session);
  if (auto pushed = stream.push_tokens(ids); !pushed) return std::unexpected(std::move(pushed.error()));
  return std::move(stream).finish();
}

std::expected<std::vector<chat::Message>, ParseFailure> parse_completed_messages(
    ParseSession& session, std::span<const spans::TokenSpan> spans) {
  CompletedMessages stream(session);
  for (const spans::TokenSpan& span : spans) {
    if (auto pushed = stream.push_span(span); !pushed) return std::unexpected(std::move(pushed.error()));
  }
  return std::move(stream).finish();
}

void assign_tool_call_ids(ToolCallIdRegistry& registry, std::span<ParseUpdate> updates) {
  for (ParseUpdate& update : updates) {
    auto* message = std::get_if<chat::Message>(&update.update);
    if (!message) continue;
    const auto* call = message->content_if<chat::InvokeTool>();
    if (!call) continue;
    chat::InvokeTool assigned = *call;
    std::optional<std::string_view> given;
    if (call->tool_call_id) given = *call->tool_call_id;
    assigned.tool_call_id = registry.unique_id(call->name, given);
    message->content = chat::ContentBox(chat::Content(std::move(assigned)));
  }
}

ToolCallIdRegistry seed_tool_call_ids(std::span<const chat::Message> messages) {
  boost::unordered_flat_set<std::string> ids;
  uint64_t counter = 0;
  for (const chat::Message& message : messages) {
    const auto* call = message.content_if<chat::InvokeTool>();
    if (!call) continue;
    ++counter;
    if (call->tool_call_id && has_non_white_space(*call->tool_call_id)) ids.insert(*call->tool_call_id);
  }
  for (const chat::Message& message : messages) {
    if (message.message_metadata && message.message_metadata->tool_call_id &&
        has_non_white_space(*message.message_metadata->tool_call_id)) {
      ids.insert(*message.message_metadata->tool_call_id);
    }
  }
  return ToolCallIdRegistry(std::move(ids), counter);
}

}  // namespace wkz::render
