#include "tokenizers/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace wkz::tokenizers {
namespace {

const icu::Normalizer2* nfc_instance() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<uint8_t>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view normalize_nfc(std::string_view text, std::string& storage) {
  if (text.empty() || is_ascii(text)) return text;
  const icu::Normalizer2* nfc = nfc_instance();
  if (nfc == nullptr) return text;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // isNormalizedUTF8 is the quick check with its "maybe" answers resolved;
  // it reads ill-formed input safely, so only text it would change is
  // checked for UTF-8 (ill-formed text stays as it is).
  UErrorCode status = U_ZERO_ERROR;
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
  if (!is_valid_utf8(text)) return text;
  storage.clear();
  storage.reserve(text.size() + text.size() / 4);
  icu::StringByteSink<std::string> sink(&storage);
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return storage;
}

}  // namespace wkz::tokenizers
