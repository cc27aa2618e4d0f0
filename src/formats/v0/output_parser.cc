/*
 * Turns sampled token ids into message updates with a state machine kept in state_: Idle waits for
 * an opening special token, Header gathers the ids of an author name, Body gathers content until
 * end_message. push_token sorts each id by state and passes framing tokens to on_special_token,
 * which makes the transitions. decoder_ may hold the bytes of an unfinished character between
 * pushes, so it is flushed before a body is closed. finish belongs after the last id and reports a
 * body still open as a failure.
 */
#include "formats/v0/output_parser.h"

#include <utility>

#include "chat/message.h"
#include "formats/v0/tool_json.h"
#include "render/unfinished_message.h"

namespace wkz::v0 {
namespace {

constexpr std::string_view kContentPrefix = "content_";
constexpr std::string_view kMessagePrefix = "message_";

chat::AuthorKind author_from_token_rest(std::string_view rest) {
  if (rest == "system") return chat::AuthorKind::kSystem;
  if (rest == "model") return chat::AuthorKind::kModel;
  if (rest == "tool") return chat::AuthorKind::kTool;
  return chat::AuthorKind::kUser;
}

chat::Message finished_message(chat::Author author, chat::Content content) {
  return chat::Message(chat::ContentBox(std::move(content)), std::move(author), std::string(),
                       chat::MessageChannel::kMain);
}

}  // namespace

// The kind is the content token's name without "content_". Only these five kinds are read back:
// "xml", which the renderer writes for tool declarations, ends in UnknownContentType. A raw-text
// call sets only `text`, while a JSON call can fail with its own parser's error.
std::expected<chat::Content, ParseFailure> v0_content_from_text(std::string_view kind, std::string text) {
  if (kind == "text") return chat::Content(chat::Text{std::move(text)});
  if (kind == "thinking") return chat::Content(chat::Thinking{std::move(text)});
  if (kind == "tool_error") return chat::Content(chat::ToolError{std::move(text)});
  if (kind == "invoke_tool_text") {
    chat::InvokeTool call;
    call.text = std::move(text);
    return chat::Content(std::move(call));
  }
  if (kind == "invoke_tool_json") {
    auto call = parse_invoke_tool_json(text);
    if (!call) return std::unexpected(std::move(call.error()));
    return chat::Content(std::move(*call));
  }
  return std::unexpected(
      ParseFailure::content(ContentFailure{ContentFailure::UnknownContentType{std::string(kind)}}));
}

V0Parser::V0Parser(tokenizers::ChatTokenizerHandle tokenizer)
    : tokenizer_(std::move(tokenizer)), bytes_(*tokenizer_) {}

bool V0Parser::is_complete() const { return std::holds_alternative<Idle>(state_) && decoder_.is_clean(); }

void V0Parser::reset() noexcept {
  state_ = Idle{};
  decoder_.reset();
}

render::ParseStep V0Parser::flush_decoder() {
  auto flushed = decoder_.finish_message();
  if (flushed) return {};
  std::vector<uint32_t> ids = std::move(flushed.error().sampled_tokens);
  ParseFailure failure = ParseFailure::structure(StructureFailure{StructureFailure::InternalState{
      "Incomplete UTF-8 sequence at end of message: " + std::to_string(ids.size()) + " tokens remaining"}});
  return std::unexpected(std::move(failure).with_sampled_tokens(std::move(ids)));
}

render::ParseStep V0Parser::push_token(uint32_t id, render::ParseUpdates& out) {
  std::optional<std::string> special = tokenizer_->decode_special(id);
  // Inside a body only end_message is framing. Another special token goes to the decoder like an
  // ordinary id, so it cannot open a message or change the kind.
  if (Body* body = std::get_if<Body>(&state_)) {
    if (special && *special == "end_message") return on_special_token(*special, out);
    body->ids.push_back(id);
    auto piece = decoder_.push_token(bytes_, id);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return {};
    // Append before the moves below, which give the piece away. Kinds other than text and thinking
    // send no update here and surface only in the completed message.
    body->text += **piece;
    if (body->kind == "text") {
      out.push_back(chat::ParseUpdate::append_content(chat::StreamingContent{0, chat::Text{std::move(**piece)}}));
    } else if (body->kind == "thinking") {
      out.push_back(chat::ParseUpdate::append_content(chat::StreamingContent{0, chat::Thinking{std::move(**piece)}}));
    }
    return {};
  }
  if (!special) {
    if (Header* header = std::get_if<Header>(&state_)) header->ids.push_back(id);
    return {};
  }
  return on_special_token(*special, out);
}

render::ParseStep V0Parser::on_special_token(const std::string& name, render::ParseUpdates& out) {
  if (Header* header = std::get_if<Header>(&state_)) {
    std::optional<std::string> author_name;
    // Without ids the name stays nullopt, not an empty string; finish relies on this to recognise
    // an unnamed author.
    if (!header->ids.empty()) {
      auto decoded = decode_content_text(bytes_, header->ids);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      author_name = std::move(*decoded);
    }
    std::string_view view(name);
    // "content_text" gives kind "text". A name without the prefix is kept whole and is judged only
    // when the body ends.
    if (view.starts_with(kContentPrefix)) view.remove_prefix(kContentPrefix.size());
    const chat::AuthorKind author_kind = header->author_kind;
    out.push_back(chat::ParseUpdate::new_message(
        chat::StreamingMessageHeader{chat::Author{author_kind, author_name}, std::nullopt}));
    state_ = Body{std::string(view), {}, {}, std::move(author_name), author_kind};
    return {};
  }
  if (std::holds_alternative<Body>(state_)) {
    // Flush before taking the state: if it fails, the body stays in place. After the exchange the
    // parser is Idle, even when the content below cannot be built, and `finished` still holds the
    // ids for that failure.
    if (auto flushed = flush_decoder(); !flushed) return flushed;
    Body finished = std::get<Body>(std::exchange(state_, Idle{}));
    auto content = v0_content_from_text(finished.kind, std::move(finished.text));
    if (!content) return std::unexpected(std::move(content.error()).with_sampled_tokens(std::move(finished.ids)));
    out.push_back(chat::ParseUpdate::complete(finished_message(
        chat::Author{finished.author_kind, std::move(finished.author_name)}, std::move(*content))));
    return {};
  }
  // Idle.
  if (name == "end_message") return {};
  // This token is a whole message by itself with no end_message to wait for, so it completes at
  // once and the state stays Idle.
  if (name == "content_model_end_sampling") {
    out.push_back(chat::ParseUpdate::complete(
        finished_message(chat::Author{chat::AuthorKind::kModel, std::nullopt}, chat::Content(chat::ModelEndSampling{}))));
    return {};
  }
  std::string_view view(name);
  if (view.size() < 8) return {};
  if (view.starts_with(kMessagePrefix)) {
    state_ = Header{{}, author_from_token_rest(view.substr(kMessagePrefix.size()))};
    return {};
  }
  if (view.starts_with(kContentPrefix)) {
    // A content token with no message token before it opens a body of an unnamed model. The
    // renderer writes this form for a headerless tool call.
    out.push_back(chat::ParseUpdate::new_message(
        chat::StreamingMessageHeader{chat::Author{chat::AuthorKind::kModel, std::nullopt}, std::nullopt}));
    state_ = Body{std::string(view.substr(kContentPrefix.size())), {}, {}, std::nullopt, chat::AuthorKind::kModel};
  }
  return {};
}

render::ParseStep V0Parser::finish(render::ParseUpdates& out) {
  const Body* body = std::get_if<Body>(&state_);
  if (!body) return flush_decoder();
  // Only an unnamed model's text or thinking with some decoded text is handed back as a partial
  // message. For a tool call, a named author or an empty body the failure carries no message.
  if (body->author_kind == chat::AuthorKind::kModel && !body->author_name &&
      (body->kind == "text" || body->kind == "thinking") && !body->text.empty()) {
    chat::Content content = body->kind == "text" ? chat::Content(chat::Text{body->text})
                                                 : chat::Content(chat::Thinking{body->text});
    auto failure = render::unterminated_with_message(
        finished_message(chat::Author{chat::AuthorKind::kModel, std::nullopt}, std::move(content)));
    if (!failure) {
      return std::unexpected(ParseFailure::structure(
          StructureFailure{StructureFailure::InternalState{"WKZv0 parser constructed an invalid unfinished message"}}));
    }
    return std::unexpected(std::move(*failure));
  }
  return std::unexpected(ParseFailure::unterminated_content());
}

}  // namespace wkz::v0
