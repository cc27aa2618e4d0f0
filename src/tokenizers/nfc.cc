#include "tokenizers/nfc.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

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

// The code points that never keep a text from being in NFC: quick check
// "yes" and combining class 0. A text of these alone is in NFC, and a text
// cut just before one of them is in NFC exactly when both sides are (such a
// code point neither composes with nor reorders around what precedes it).
// A flat bitmap of the Basic Multilingual Plane (8 KB) and, above it, a block
// number per 256 code points with one 256-bit row per distinct block.
class StableCodePoints {
 public:
  // Null when ICU cannot give the sets (the caller then asks ICU per text).
  static std::unique_ptr<const StableCodePoints> build() {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet stable;
    stable.applyIntPropertyValue(UCHAR_NFC_QUICK_CHECK, UNORM_YES, status);
    icu::UnicodeSet starters;
    starters.applyIntPropertyValue(UCHAR_CANONICAL_COMBINING_CLASS, 0, status);
    if (U_FAILURE(status)) return nullptr;
    stable.retainAll(starters);

    std::vector<uint64_t> bits(0x110000 / 64, 0);
    for (int32_t r = 0; r < stable.getRangeCount(); ++r) {
      for (UChar32 c = stable.getRangeStart(r); c <= stable.getRangeEnd(r); ++c) {
        bits[static_cast<size_t>(c) >> 6] |= uint64_t{1} << (c & 63);
      }
    }
    auto table = std::unique_ptr<StableCodePoints>(new StableCodePoints());
    std::copy(bits.begin(), bits.begin() + kBmpWords, table->bmp_.begin());
    std::map<Row, uint16_t> row_numbers;
    for (size_t block = 0; block < kSupplementaryBlocks; ++block) {
      Row row;
      std::copy_n(bits.begin() + kBmpWords + block * 4, 4, row.begin());
      auto [it, inserted] = row_numbers.try_emplace(row, static_cast<uint16_t>(table->rows_.size()));
      if (inserted) table->rows_.push_back(row);
      table->blocks_[block] = it->second;
    }
    return table;
  }

  bool contains_bmp(uint32_t c) const { return (bmp_[c >> 6] >> (c & 63)) & 1; }
  const uint64_t* bmp_bits() const { return bmp_.data(); }
  bool contains(uint32_t c) const {
    if (c < 0x10000) return contains_bmp(c);
    const uint32_t s = c - 0x10000;
    return (rows_[blocks_[s >> 8]][(s & 0xFF) >> 6] >> (s & 63)) & 1;
  }

 private:
  static constexpr size_t kBmpWords = 0x10000 / 64;
  static constexpr size_t kSupplementaryBlocks = (0x110000 - 0x10000) >> 8;
  using Row = std::array<uint64_t, 4>;
  StableCodePoints() = default;

  std::array<uint64_t, kBmpWords> bmp_{};
  std::array<uint16_t, kSupplementaryBlocks> blocks_{};
  std::vector<Row> rows_;
};

const StableCodePoints* stable_code_points() {
  static const std::unique_ptr<const StableCodePoints> table = StableCodePoints::build();
  return table.get();
}

uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The length of the text's leading ASCII, eight bytes at a time.
size_t ascii_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t pos = 0;
  while (pos + 8 <= n && (load8(p + pos) & 0x8080808080808080ULL) == 0) pos += 8;
  while (pos < n && p[pos] < 0x80) ++pos;
  return pos;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the well-formed UTF-8 sequence at `pos` into `c` and returns its
// length; 0 when the bytes there are ill-formed.
size_t decode(std::string_view text, size_t pos, uint32_t& c) {
  const size_t length = utf8_sequence_length_at(text, pos);
  if (length != 0) c = decode_utf8_sequence(text.substr(pos), length);
  return length;
}

enum class NfcCheck : uint8_t { kNfc, kNotNfc, kUndecided };

// Whether well-formed `text` is in NFC, sweeping it once from `pos` (the
// bytes before it are ASCII): runs of stable code
// points (ASCII eight bytes at a time) pass with a table lookup each; only a
// stretch around code points outside the table (combining marks, conjoining
// jamo, singletons), from the stable code point before it to the next one
// after it, goes to ICU's check. Ill-formed text is undecided.
NfcCheck check_nfc(std::string_view text, size_t pos, const StableCodePoints& stable, const icu::Normalizer2& nfc) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t last_stable = 0;  // start of the last stable code point before `pos` (0 at the start)
  while (true) {
    pos += ascii_prefix(text.substr(pos));
    if (pos >= n) return NfcCheck::kNfc;
    // Three-byte forms (most scripts of the plane: CJK, Hangul, Indic, Thai)
    // inline; everything else through the general decoder.
    const unsigned char b = p[pos];
    if (b >= 0xE0 && b < 0xF0 && pos + 2 < n && continuation(p[pos + 1]) && continuation(p[pos + 2])) {
      const uint32_t c = (uint32_t{b} & 0x0F) << 12 | uint32_t{p[pos + 1] & 0x3Fu} << 6 | (p[pos + 2] & 0x3F);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF) && stable.contains_bmp(c)) {
        last_stable = pos;
        pos += 3;
        continue;
      }
    }
    uint32_t c = 0;
    size_t length = decode(text, pos, c);
    if (length == 0) return NfcCheck::kUndecided;
    if (stable.contains(c)) {
      last_stable = pos;
      pos += length;
      continue;
    }
    // An ASCII byte just before is a stable code point the loops above passed.
    if (pos > 0 && p[pos - 1] < 0x80) last_stable = pos - 1;
    size_t end = pos + length;
    while (end < n) {
      length = decode(text, end, c);
      if (length == 0) return NfcCheck::kUndecided;
      if (stable.contains(c)) break;
      end += length;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece stretch(text.data() + last_stable, static_cast<int32_t>(end - last_stable));
    const bool normalized = nfc.isNormalizedUTF8(stretch, status);
    if (U_FAILURE(status)) return NfcCheck::kUndecided;
    if (!normalized) return NfcCheck::kNotNfc;
    pos = end;
  }
}

}  // namespace

const uint64_t* nfc_stable_bmp_bits() {
  const StableCodePoints* stable = stable_code_points();
  return stable != nullptr ? stable->bmp_bits() : nullptr;
}

std::string_view normalize_nfc(std::string_view text, std::string& storage) {
  const size_t ascii = ascii_prefix(text);
  if (ascii == text.size()) return text;
  const icu::Normalizer2* nfc = nfc_instance();
  if (nfc == nullptr) return text;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  const StableCodePoints* stable = stable_code_points();
  const NfcCheck check = stable != nullptr ? check_nfc(text, ascii, *stable, *nfc) : NfcCheck::kUndecided;
  if (check == NfcCheck::kNfc) return text;
  if (check == NfcCheck::kUndecided) {
    // isNormalizedUTF8 is the quick check with its "maybe" answers resolved;
    // it reads ill-formed input safely, so only text it would change is
    // checked for UTF-8 (ill-formed text stays as it is).
    UErrorCode status = U_ZERO_ERROR;
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
  }
  if (!is_valid_utf8(text)) return text;
  storage.clear();
  storage.reserve(text.size() + text.size() / 4);
  icu::StringByteSink<std::string> sink(&storage);
  UErrorCode status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return storage;
}

}  // namespace wkz::tokenizers
