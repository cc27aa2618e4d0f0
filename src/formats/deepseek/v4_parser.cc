/*
 * Collects the sampled token ids and reads the completion as a whole once the end-of-sentence
 * token arrives; no message is given out before that. A strict reading comes first, and if it
 * fails the text goes to the more lenient recovery. The result is emitted as thinking, answer,
 * calls and an end-of-sampling mark. After the end token further tokens are refused until reset().
 * new_v4_parse_session wraps a parser in a session that starts with the tool call ids already used
 * in the conversation.
 */
#include "formats/deepseek/v4_parser.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "core/white_space.h"

namespace wkz::deepseek {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::ParseUpdate;

// The first two separators are the same bytes as kToolNameEnd and kArgumentNameEnd in v4_dsml.cc.
// The sides must change together, or written calls no longer read back.
constexpr std::string_view kNameSeparator = "\">\n";
constexpr std::string_view kFlagSeparator = "\" string=\"";
constexpr std::string_view kValueSeparator = "\">";
constexpr std::string_view kMissingThinkClose = "DeepSeek V4 thinking completion is missing </think>";

ParseUpdate v4_complete_message(chat::Content content, std::optional<std::string> author_name) {
  Author author =
      author_name ? Author::named(AuthorKind::kModel, std::move(*author_name)) : Author::of(AuthorKind::kModel);
  return ParseUpdate::complete(
      chat::Message(chat::ContentBox(std::move(content)), std::move(author), "main", chat::MessageChannel::kMain));
}

// The text of `rest` up to `separator`, which is consumed too.
std::optional<std::string_view> take_until(std::string_view& rest, std::string_view separator) {
  // The first occurrence counts. When there is none, rest is left unchanged. The result is a view
  // into the same buffer, so it lasts as long as the decoded text does.
  const size_t at = rest.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = rest.substr(0, at);
  rest.remove_prefix(at + separator.size());
  return before;
}

bool take_prefix(std::string_view& rest, std::string_view prefix) {
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

std::unexpected<std::string> refuse(std::string_view why) { return std::unexpected(std::string(why)); }

// Moves body forward past one parameter element. For an element with name x, flag false and value
// 12, the three cuts yield "x", "false" and "12". After a failure body may be partly consumed, and
// the caller gives up the whole block.
std::expected<chat::ToolArg, std::string> read_parameter(std::string_view& body, const DsmlMarkup& markup) {
  if (!take_prefix(body, markup.parameter_open)) return refuse("expected a parameter");
  auto name = take_until(body, kFlagSeparator);
  if (!name) return refuse("parameter without string flag");
  auto flag = take_until(body, kValueSeparator);
  if (!flag) return refuse("parameter flag not closed");
  auto value = take_until(body, markup.parameter_close);
  if (!value) return refuse("parameter not closed");
  chat::ToolArg arg{std::string(*name), {}};
  if (*flag == "true") {
    // The characters between the tags become a quoted JSON string, so arg.value holds JSON text in
    // both branches: hi is stored with quotes, 12 without.
    write_json_string(arg.value, *value);
  } else if (*flag == "false") {
    // The parse is used just as a check; what gets stored is the stable form of the source text.
    if (!parse_json(*value, kKeepLossyNumberText)) return refuse("parameter value is not one JSON value");
    arg.value = format_stable_json(*value);
  } else {
    return refuse("string flag is neither true nor false");
  }
  // The line feed between parameters is optional. After the last one there is none left, because
  // it belongs to the invoke close that was already cut off.
  take_prefix(body, "\n");
  return arg;
}

}  // namespace

bool has_tool_call_markup(std::string_view text, DsmlDialect dialect) {
  std::string calls(kDsmlToken);
  calls += dsml_calls_word(dialect);
  std::string invoke(kDsmlToken);
  invoke += dsml_invoke_word(dialect);
  return text.find(calls) != std::string_view::npos || text.find(invoke) != std::string_view::npos ||
         text.find("<invoke") != std::string_view::npos;
}

std::expected<V4ParsedCompletion, std::string> read_v4_content_strictly(std::string_view content,
                                                                       const DsmlMarkup& markup,
                                                                       DsmlDialect dialect) {
  V4ParsedCompletion parsed;
  // The first opening tag divides the content, and all before it is the answer. The two line feeds
  // that start the tag are not part of that answer.
  const size_t open = content.find(markup.calls_open);
  if (open == std::string_view::npos) {
    // Without this test a call written with a broken or absent calls tag would be returned to the
    // user as answer text.
    if (has_tool_call_markup(content, dialect)) return refuse("tool-call markup outside a calls block");
    parsed.answer = std::string(content);
    return parsed;
  }
  parsed.answer = std::string(content.substr(0, open));
  std::string_view body = content.substr(open + markup.calls_open.size());
  // Text after the block, even a single line feed, makes the strict reading fail. A block with
  // nothing between its tags is accepted and gives no calls.
  if (!body.ends_with(markup.calls_close)) return refuse("the calls block is not closed at the end");
  body.remove_suffix(markup.calls_close.size());
  while (!body.empty()) {
    if (!take_prefix(body, markup.invoke_open)) return refuse("expected an invoke element");
    auto name = take_until(body, kNameSeparator);
    if (!name) return refuse("invoke name not closed");
    // The body is cut at the first invoke close before its arguments are read, so an unclosed
    // parameter cannot run on into the next call.
    auto invoke_body = take_until(body, markup.invoke_close);
    if (!invoke_body) return refuse("invoke element not closed");
    // A call without a name, or naming one argument twice, would be a tool
    // call no renderer accepts back; such a block is left to the recovery.
    if (name->empty()) return refuse("invoke without a tool name");
    chat::InvokeTool call;
    call.name = std::string(*name);
    // Each round either consumes at least a parameter's opening tag or returns an error, so the
    // loop ends.
    while (!invoke_body->empty()) {
      auto arg = read_parameter(*invoke_body, markup);
      if (!arg) return std::unexpected(std::move(arg.error()));
      call.args.push_back(std::move(*arg));
    }
    if (chat::first_duplicate_argument(call.args)) return refuse("an argument is given twice");
    parsed.calls.push_back(std::move(call));
    take_prefix(body, "\n");
  }
  return parsed;
}

std::expected<std::unique_ptr<DeepSeekV4OutputParser>, ParseFailure> DeepSeekV4OutputParser::create(
    tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect, bool thinking,
    std::optional<std::vector<DeclaredTool>> declared_tools) {
  // The id is looked up before the tokenizer is moved into the parser, and here a failed lookup
  // can be returned as an error, which a constructor could not do.
  auto eos = tokenizer->encode_special("end_of_sentence");
  if (!eos) return std::unexpected(ParseFailure::other(eos.error().to_string()));
  return std::unique_ptr<DeepSeekV4OutputParser>(
      new DeepSeekV4OutputParser(std::move(tokenizer), dialect, thinking, std::move(declared_tools), *eos));
}

DeepSeekV4OutputParser::DeepSeekV4OutputParser(tokenizers::ChatTokenizerHandle tokenizer, DsmlDialect dialect,
                                               bool thinking, std::optional<std::vector<DeclaredTool>> declared_tools,
                                               uint32_t eos_id)
    : markup_(DsmlMarkup::for_dialect(dialect)),
      declared_tools_(std::move(declared_tools)),
      tokenizer_(std::move(tokenizer)),
      eos_id_(eos_id),
      dialect_(dialect),
      thinking_(thinking) {}

// The tokenizer, the declared tools and the prepared recovery tools are kept, so the parser can
// read another completion.
void DeepSeekV4OutputParser::reset() noexcept {
  tokens_.clear();
  eos_seen_ = false;
  complete_ = false;
}

// An end without tokens counts as complete. Tokens without the end token are an error and are not
// parsed. After the end token there is nothing left to do, since push_token has already emitted
// the messages.
render::ParseStep DeepSeekV4OutputParser::finish(render::ParseUpdates&) {
  if (tokens_.empty()) {
    complete_ = true;
    return {};
  }
  if (!eos_seen_) return std::unexpected(ParseFailure::unterminated_content());
  return {};
}

// body must not include the end token. read_completion treats a failure here as a reason to try
// recovery, not yet as the final result.
std::expected<V4ParsedCompletion, ParseFailure> DeepSeekV4OutputParser::read_strictly(
    std::span<const uint32_t> body) const {
  auto fail = [](std::string text) { return std::unexpected(ParseFailure::other(std::move(text))); };
  V4ParsedCompletion parsed;
  std::span<const uint32_t> content_ids = body;
  if (thinking_) {
    auto close = tokenizer_->encode_special("</think>");
    if (!close) return fail(close.error().to_string());
    size_t at = 0;
    while (at < body.size() && body[at] != *close) ++at;
    // The close is searched for by id, so the same characters spelled by ordinary tokens do not
    // end the thinking. A close at index 0 is valid and gives empty thinking.
    if (at == body.size()) return fail(std::string(kMissingThinkClose));
    auto thinking = tokenizer_->decode_strict(body.first(at));
    if (!thinking) return fail(thinking.error().to_string());
    parsed.thinking = std::move(*thinking);
    // Skips the close token itself: with five ids and the close at index 2, ids 0 and 1 are
    // thinking and ids 3 and 4 are content.
    content_ids = body.subspan(at + 1);
  }
  auto content = tokenizer_->decode_strict(content_ids);
  if (!content) return fail(content.error().to_string());
  auto read = read_v4_content_strictly(*content, markup_, dialect_);
  if (!read) return fail("DeepSeek V4 tool-call block does not parse: " + read.error());
  // The content reader fills in the answer and calls alone, so the thinking is added afterwards.
  read->thinking = std::move(parsed.thinking);
  return std::move(*read);
}

// Called from push_token after the end token is stored, so tokens_ is not empty and dropping its
// last id is valid. The strict reading needs that token gone because the calls close must come
// last; recovery receives the text with it included.
std::expected<V4ParsedCompletion, ParseFailure> DeepSeekV4OutputParser::read_completion() const {
  auto full = tokenizer_->decode_strict(tokens_);
  if (!full) return std::unexpected(ParseFailure::other(full.error().to_string()).with_sampled_tokens(tokens_));
  auto strict = read_strictly(std::span<const uint32_t>(tokens_).first(tokens_.size() - 1));
  if (strict) return strict;
  // Built the first time a strict reading fails and then reused. Without declared tools recovery
  // is given a null pointer.
  if (declared_tools_ && !recovery_tools_) recovery_tools_.emplace(*declared_tools_);
  auto recovered = recover_v4_tool_call(*full, dialect_, thinking_, recovery_tools_ ? &*recovery_tools_ : nullptr);
  if (!recovered) {
    // When recovery fails too, text with tool-call markup gets the fixed malformed-call message,
    // and other text gets the error of the strict reading.
    if (has_tool_call_markup(*full, dialect_)) {
      return std::unexpected(ParseFailure::other(std::string(kV4MalformedToolCall)));
    }
    return std::unexpected(std::move(strict.error()));
  }
  V4ParsedCompletion parsed;
  parsed.thinking = std::move(recovered->thinking);
  parsed.answer = std::move(recovered->content);
  for (const RecoveryToolCall& call : recovered->tool_calls) {
    chat::InvokeTool invoke;
    invoke.name = call.name;
    for (const RecoveryParameter& parameter : call.parameters) invoke.args.push_back(parameter_value_json(parameter));
    parsed.calls.push_back(std::move(invoke));
  }
  return parsed;
}

render::ParseStep DeepSeekV4OutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  if (eos_seen_) return std::unexpected(ParseFailure::other("DeepSeek V4 parser received tokens after EOS"));
  tokens_.push_back(id);
  complete_ = false;
  if (id != eos_id_) return {};
  // Set before parsing, so tokens that follow a failed reading are refused as well.
  eos_seen_ = true;
  complete_ = true;
  auto parsed = read_completion();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Empty thinking and empty answers produce no message, so a completion that holds just the end
  // token emits nothing.
  if (!parsed->thinking.empty()) out.push_back(v4_complete_message(chat::Thinking{std::move(parsed->thinking)}, {}));
  if (!parsed->answer.empty()) out.push_back(v4_complete_message(chat::Text{std::move(parsed->answer)}, {}));
  for (chat::InvokeTool& call : parsed->calls) {
    // Copied first because the call is moved in the same argument list, where the order of
    // evaluation is not fixed.
    std::string name = call.name;
    out.push_back(v4_complete_message(std::move(call), std::move(name)));
  }
  // Follows the calls, and is left out when the completion has none.
  if (!parsed->calls.empty()) out.push_back(v4_complete_message(chat::ModelEndSampling{}, {}));
  return {};
}

render::ParseSession new_v4_parse_session(std::unique_ptr<DeepSeekV4OutputParser> parser,
                                          std::span<const chat::Message> messages) {
  render::ParseSession session(std::move(parser));
  boost::unordered_flat_set<std::string> ids;
  // Ids are trimmed and blank ones skipped. The set keeps one entry when a call and its result
  // carry the same id.
  auto add = [&](const std::string& id) {
    std::string_view trimmed = trim_white_space(id);
    if (!trimmed.empty()) ids.emplace(trimmed);
  };
  for (const chat::Message& message : messages) {
    if (const auto* call = message.content_if<chat::InvokeTool>(); call && call->tool_call_id) add(*call->tool_call_id);
  }
  for (const chat::Message& message : messages) {
    if (message.message_metadata && message.message_metadata->tool_call_id) {
      add(*message.message_metadata->tool_call_id);
    }
  }
  session.replace_tool_call_ids(ToolCallIdRegistry(std::move(ids), 0));
  return session;
}

}  // namespace wkz::deepseek
