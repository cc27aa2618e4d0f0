/*
 * Visits the variant so that the debug text comes from whichever record type the content currently
 * holds.
 */
#include "chat/content_debug_text.h"

#include <variant>

#include "chat/records.h"
#include "serde/debug_text.h"

namespace wkz::chat {

std::string content_debug_text(const Content& content) {
  std::string out(content_variant_name(content));
  out += "(";
  std::visit([&](const auto& record) { out += serde::debug_text(record); }, content);
  out += ")";
  return out;
}

}  // namespace wkz::chat
