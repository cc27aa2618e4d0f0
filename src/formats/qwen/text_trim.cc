/*
 * Trims views without copying, by whole code points at the front or by line feeds at both ends.
 */
#include "formats/qwen/text_trim.h"

#include "core/utf8.h"

namespace wkz::qwen {

std::string_view trim_white_space_start(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = utf8_sequence_length(static_cast<unsigned char>(text[start]));
    // A sequence cut off by the end of the text stops the trim before it is decoded.
    if (start + length > text.size() || !is_white_space(decode_utf8_sequence(text.substr(start), length))) break;
    start += length;
  }
  return text.substr(start);
}

std::string_view trim_line_feeds(std::string_view text) {
  const size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of('\n');
  return text.substr(start, end - start + 1);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace wkz::qwen
