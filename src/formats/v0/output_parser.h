// V0Parser: reads sampled ids of the v0 format back into messages. It follows
// the framing by special-token name, streams the text of "text" and "thinking"
// bodies as it is decoded, and completes one message per end_message.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chat/author.h"
#include "chat/content.h"
#include "core/parse/streaming_utf8_decoder.h"
#include "render/output_parser.h"
#include "render/tokenizer_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::v0 {

class V0Parser final : public render::OutputParser {
 public:
  explicit V0Parser(tokenizers::ChatTokenizerHandle tokenizer);

  render::ParseStep push_token(uint32_t id, render::ParseUpdates& out) override;
  render::ParseStep finish(render::ParseUpdates& out) override;
  bool is_complete() const override;
  void reset() noexcept override;

 private:
  struct Idle {};
  struct Header {
    std::vector<uint32_t> ids;
    chat::AuthorKind author_kind = chat::AuthorKind::kUser;
  };
  struct Body {
    std::string kind;
    std::string text;
    std::vector<uint32_t> ids;
    std::optional<std::string> author_name;
    chat::AuthorKind author_kind = chat::AuthorKind::kModel;
  };
  using State = std::variant<Idle, Header, Body>;

  render::ParseStep on_special_token(const std::string& name, render::ParseUpdates& out);
  render::ParseStep flush_decoder();

  State state_;
  StreamingUtf8Decoder decoder_;
  tokenizers::ChatTokenizerHandle tokenizer_;
  render::TokenizerBytesSource bytes_;
};

// The content of a finished body of `kind`.
std::expected<chat::Content, ParseFailure> v0_content_from_text(std::string_view kind, std::string text);

}  // namespace wkz::v0
