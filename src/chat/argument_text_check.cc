#include "chat/argument_text_check.h"

#include "core/debug_text.h"

namespace wkz::chat {

RenderResultVoid check_argument_text(std::string_view format, std::string_view tool, std::string_view argument,
                                     std::string_view written, std::span<const ArgumentEnd> ends) {
  const ArgumentEnd* first = nullptr;
  size_t first_at = std::string_view::npos;
  for (const ArgumentEnd& end : ends) {
    const size_t at = written.find(end.text);
    if (at < first_at) {
      first_at = at;
      first = &end;
    }
  }
  if (!first) return {};
  std::string text(format);
  text += " tool call " + debug_quoted(tool) + " argument " + debug_quoted(argument) + " holds " +
          debug_quoted(first->text) + ", which this format cannot carry: its parser ends " + std::string(first->ends) +
          " there";
  return std::unexpected(RenderError::other(std::move(text)));
}

bool may_hold_argument_end(std::string_view value, std::span<const ArgumentEnd> ends) {
  if (value.find('\\') != std::string_view::npos) return true;
  for (const ArgumentEnd& end : ends) {
    if (value.find(end.text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace wkz::chat
