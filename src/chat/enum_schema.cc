/*
 * Implements the parts of the enum operations that do not depend on the enum type, so the header's
 * templates only convert between indexes and enumerators. Name lookup lower-cases the input and
 * scans the keys; the hash works from the id alone.
 */
#include "chat/enum_schema.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <bit>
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
  // Plain ASCII needs no case map, so the usual short names never reach ICU.
  if (is_ascii(text)) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: language-neutral full case mapping.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  // When ICU fails, here or below, the text is returned with its case unchanged.
  if (U_FAILURE(status)) return out;
  // Lower-casing can grow UTF-8 text by at most a factor of three (İ -> i̇).
  std::string lowered(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), lowered.data(), static_cast<int32_t>(lowered.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  // On overflow ICU still returns the full length needed, so a second call with that size fits.
  // The status must be reset first, because ICU functions do nothing when handed a failure code.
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

// Only the name is lowered; the keys are compared as they stand and must already be lower case. An
// equal key later in the list is not reached.
std::optional<size_t> match_lowercase_key(std::span<const std::string_view> keys, std::string_view name) {
  const std::string lowered = unicode_lower(name);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == lowered) return i;
  }
  return std::nullopt;
}

int64_t enum_variant_hash(uint32_t id) {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  // Four bytes make no full block: the final block holds the length in its top
  // byte and the id in its low bytes.
  const uint64_t last = (uint64_t{4} << 56) | id;
  // The block is mixed in before and after one round, and three more rounds follow the 0xff step;
  // changing either count changes every hash.
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  const auto hash = static_cast<int64_t>(v0 ^ v1 ^ v2 ^ v3);
  // CPython reserves -1 as the error result of a hash function, so it cannot be returned as a
  // value.
  return hash == -1 ? -2 : hash;
}

std::string no_enum_matching_text(int64_t id) { return "No enum matching " + std::to_string(id); }

Status no_enum_name_status(std::string_view name) {
  std::string message = "No value in enum with name matching ";
  message.append(name);
  return Status(CanonicalCode::kInvalidArgument, std::move(message));
}

}  // namespace wkz::chat
