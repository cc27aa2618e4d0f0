#include "chat/enum_schema.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace wkz::chat {
namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out(text);
  if (is_ascii(text)) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: language-neutral full case mapping.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return out;
  // Lower-casing can grow UTF-8 text by at most a factor of three (İ -> i̇).
  std::string lowered(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return out;
  lowered.resize(static_cast<size_t>(length));
  return lowered;
}

std::optional<size_t> match_lowercase_key(std::span<const std::string_view> keys, std::string_view name) {
  const std::string lowered = unicode_lower(name);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == lowered) return i;
  }
  return std::nullopt;
}

std::string no_enum_matching_text(int64_t id) { return "No enum matching " + std::to_string(id); }

Status no_enum_name_status(std::string_view name) {
  std::string message = "No value in enum with name matching ";
  message.append(name);
  return Status(CanonicalCode::kInvalidArgument, std::move(message));
}

}  // namespace wkz::chat
