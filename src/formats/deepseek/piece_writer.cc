/*
 * Encodes pieces through the tokenizer onto one id vector, and turns a tokenizer failure into an
 * encoding error that latches the writer.
 */
#include "formats/deepseek/piece_writer.h"

namespace wkz::deepseek {

void PieceWriter::special(std::string_view name) {
  if (error_) return;
  auto id = tokenizer_.encode_special(name);
  if (!id) {
    error_ = chat::RenderError::encoding_error(id.error().to_string());
    return;
  }
  ids_.push_back(*id);
}

void PieceWriter::text(std::string_view text) {
  if (error_) return;
  auto ids = tokenizer_.encode_ordinary(text);
  // Ids written before the failure stay in ids_, so check ok() before take().
  if (!ids) {
    error_ = chat::RenderError::encoding_error(ids.error().to_string());
    return;
  }
  ids_.insert(ids_.end(), ids->begin(), ids->end());
}

void PieceWriter::fail(chat::RenderError error) {
  if (!error_) error_ = std::move(error);
}

}  // namespace wkz::deepseek
