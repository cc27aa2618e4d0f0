// PieceWriter: the token ids of one rendered message, built piece by piece.
// A special piece is the one id of a bare special-token name; a text piece is
// one string encoded on its own, so tokens never merge across two pieces. The
// first failure is kept and every later piece is ignored, so a layout step
// writes its pieces and its caller checks once.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "chat/render_error.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::deepseek {

class PieceWriter {
 public:
  explicit PieceWriter(const tokenizers::ChatTokenizer& tokenizer) : tokenizer_(tokenizer) {}

  void special(std::string_view name);
  void text(std::string_view text);
  // Records `error` unless an earlier one is kept.
  void fail(chat::RenderError error);

  const tokenizers::ChatTokenizer& tokenizer() const { return tokenizer_; }
  bool ok() const { return !error_.has_value(); }
  const std::optional<chat::RenderError>& error() const { return error_; }
  bool empty() const { return ids_.empty(); }
  // The ids written since the last take.
  tokenizers::TokenIds take() { return std::exchange(ids_, {}); }

 private:
  const tokenizers::ChatTokenizer& tokenizer_;
  tokenizers::TokenIds ids_;
  std::optional<chat::RenderError> error_;
};

}  // namespace wkz::deepseek
