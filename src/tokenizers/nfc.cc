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
#include <new>
#include <span>
#include <vector>

#include "core/utf8.h"

namespace wkz::tokenizers {
namespace {

// ICU reports running out of memory as U_MEMORY_ALLOCATION_ERROR (a set that
// could not grow turns bogus instead); either is std::bad_alloc here, like
// every other allocation failure of the module. Any other failure keeps its
// fallback: the text is left as it is or checked another way.
void throw_if_out_of_memory(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
}
void throw_if_bogus(const icu::UnicodeSet& set) {
  if (set.isBogus()) throw std::bad_alloc();
}

// ICU's normalizer that `get` gives, or null where ICU cannot give it.
const icu::Normalizer2* normalizer_or_null(const icu::Normalizer2* (*get)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(status);
  throw_if_out_of_memory(status);
  return U_SUCCESS(status) ? n : nullptr;
}

// Function-local statics below are made by their first call; one that throws
// is made again by the next, so a transient shortage is not kept for good.
const icu::Normalizer2* nfc_instance() {
  static const icu::Normalizer2* const instance = normalizer_or_null(&icu::Normalizer2::getNFCInstance);
  return instance;
}

const icu::Normalizer2* nfd_instance() {
  static const icu::Normalizer2* const instance = normalizer_or_null(&icu::Normalizer2::getNFDInstance);
  return instance;
}

// The normalized text, appended to a std::string. A failed append is noted
// and thrown once ICU has returned, so that no exception unwinds through it.
class StringSink : public icu::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Append(const char* bytes, int32_t n) override {
    if (failed_) return;
    try {
      out_.append(bytes, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }
  void throw_if_failed() const {
    if (failed_) throw std::bad_alloc();
  }

 private:
  std::string& out_;
  bool failed_ = false;
};

// The code points that never keep a text from being in NFC: quick check
// "yes" and combining class 0. A text of these alone is in NFC, and a text
// cut just before one of them is in NFC exactly when both sides are (such a
// code point neither composes with nor reorders around what precedes it).
// On the Basic Multilingual Plane a flat table of 64 KB gives the combining
// class of every code point whose quick check answers "yes" (the stable ones
// are those of class 0); above it, a block number per 256 code points with
// one 256-bit row per distinct block.
class StableCodePoints {
 public:
  // Null when ICU cannot give the sets (the caller then asks ICU per text).
  static std::unique_ptr<const StableCodePoints> build() {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet quick_yes;
    quick_yes.applyIntPropertyValue(UCHAR_NFC_QUICK_CHECK, UNORM_YES, status);
    icu::UnicodeSet starters;
    starters.applyIntPropertyValue(UCHAR_CANONICAL_COMBINING_CLASS, 0, status);
    throw_if_out_of_memory(status);
    if (U_FAILURE(status)) return nullptr;
    throw_if_bogus(quick_yes);
    throw_if_bogus(starters);
    icu::UnicodeSet stable(quick_yes);
    stable.retainAll(starters);
    throw_if_bogus(stable);

    // Built on the first text that is not ASCII, so its time is that call's:
    // ranges are filled a word at a time and ICU is asked for each range's
    // ends once, not at every code point (2.7 ms -> 0.8 ms).
    std::vector<uint64_t> bits(0x110000 / 64, 0);
    for (int32_t r = 0; r < stable.getRangeCount(); ++r) {
      set_bits(bits, static_cast<uint32_t>(stable.getRangeStart(r)), static_cast<uint32_t>(stable.getRangeEnd(r)));
    }
    auto table = std::unique_ptr<StableCodePoints>(new StableCodePoints());
    table->yes_class_.fill(kNotYes);
    // Class 0 for every "yes", then the class of the few hundred marks
    // among them (asking ICU for each of the 60,000-odd code points took
    // most of the 0.9 ms the first text that is not ASCII waited on).
    auto each_bmp_range = [](const icu::UnicodeSet& set, auto&& fill) {
      for (int32_t r = 0; r < set.getRangeCount(); ++r) {
        const UChar32 first = set.getRangeStart(r);
        if (first > 0xFFFF) break;
        fill(first, std::min<UChar32>(set.getRangeEnd(r), 0xFFFF));
      }
    };
    each_bmp_range(quick_yes, [&](UChar32 first, UChar32 last) {
      std::fill(table->yes_class_.begin() + first, table->yes_class_.begin() + last + 1, uint8_t{0});
    });
    icu::UnicodeSet marks(quick_yes);
    marks.removeAll(starters);
    throw_if_bogus(marks);
    each_bmp_range(marks, [&](UChar32 first, UChar32 last) {
      for (UChar32 c = first; c <= last; ++c) {
        table->yes_class_[static_cast<size_t>(c)] = static_cast<uint8_t>(u_getCombiningClass(c));
      }
    });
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

  // The combining class of a code point of the Basic Multilingual Plane
  // whose quick check answers "yes", else kNotYes.
  static constexpr uint8_t kNotYes = kNfcNotYes;
  uint8_t yes_class_bmp(uint32_t c) const { return yes_class_[c]; }
  const uint8_t* yes_class_bmp_table() const { return yes_class_.data(); }
  bool contains(uint32_t c) const {
    if (c < 0x10000) return yes_class_[c] == 0;
    const uint32_t s = c - 0x10000;
    return (rows_[blocks_[s >> 8]][(s & 0xFF) >> 6] >> (s & 63)) & 1;
  }

 private:
  static constexpr size_t kBmpWords = 0x10000 / 64;
  static constexpr size_t kSupplementaryBlocks = (0x110000 - 0x10000) >> 8;
  using Row = std::array<uint64_t, 4>;
  StableCodePoints() = default;
  // Sets bits first..last (inclusive).
  static void set_bits(std::vector<uint64_t>& bits, uint32_t first, uint32_t last) {
    for (uint32_t c = first; c <= last;) {
      if ((c & 63) == 0 && last - c >= 63) {
        bits[c >> 6] = ~uint64_t{0};
        c += 64;
      } else {
        bits[c >> 6] |= uint64_t{1} << (c & 63);
        ++c;
      }
    }
  }

  std::array<uint8_t, 0x10000> yes_class_{};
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

// ICU puts each combining mark in its place by insertion, so one run of marks
// of mixed classes costs it time in the square of the run's length. It is
// given no long stretch between two stable code points (2 * kProbe bytes or
// more, as append_nfc finds them; kProbe or more in check_nfc): such a
// stretch goes through append_nfc_of_stretch instead.
constexpr size_t kProbe = 128;
// The pieces of a long stretch ICU decomposes one at a time.
constexpr size_t kDecomposedPiece = 128;

// The code point starting at `pos` of well-formed `text`, and its length.
size_t decode_well_formed(std::string_view text, size_t pos, uint32_t& c) {
  const size_t length = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
  c = decode_utf8_sequence(text.substr(pos), length);
  return length;
}

// Whether the code point starting at `pos` of well-formed `text` is stable,
// and its length.
bool stable_at(std::string_view text, size_t pos, const StableCodePoints& stable, size_t& length) {
  uint32_t c = 0;
  length = decode_well_formed(text, pos, c);
  return stable.contains(c);
}

// ICU's NFC of well-formed `text`, appended to `sink`; false where ICU fails.
bool append_icu_nfc(std::string_view text, const icu::Normalizer2& nfc, StringSink& sink) {
  if (text.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  nfc.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  throw_if_out_of_memory(status);
  return U_SUCCESS(status);
}

// Puts every run of combining marks of well-formed `text` (code points of
// nonzero combining class) in canonical order: a stable sort by class, by
// counting (a byte per mark and the run's bytes once more beside the text).
void order_marks(std::string& text) {
  std::vector<uint8_t> classes;  // of the marks of the run so far
  std::string ordered;
  size_t run_start = 0;
  bool in_order = true;
  auto order_run = [&](size_t run_end) {
    if (!in_order) {
      // place[c]: the bytes of the marks of classes below c, then where the
      // next mark of class c goes.
      std::array<size_t, 257> place{};
      size_t k = 0;
      for (size_t pos = run_start; pos < run_end; ++k) {
        uint32_t c = 0;
        const size_t length = decode_well_formed(text, pos, c);
        place[classes[k] + 1] += length;
        pos += length;
      }
      for (size_t i = 1; i < place.size(); ++i) place[i] += place[i - 1];
      ordered.resize(run_end - run_start);
      k = 0;
      for (size_t pos = run_start; pos < run_end; ++k) {
        uint32_t c = 0;
        const size_t length = decode_well_formed(text, pos, c);
        std::memcpy(ordered.data() + place[classes[k]], text.data() + pos, length);
        place[classes[k]] += length;
        pos += length;
      }
      std::memcpy(text.data() + run_start, ordered.data(), ordered.size());
    }
    classes.clear();
    in_order = true;
  };
  for (size_t pos = 0; pos < text.size();) {
    uint32_t c = 0;
    const size_t length = decode_well_formed(text, pos, c);
    const auto combining_class = static_cast<uint8_t>(u_getCombiningClass(static_cast<UChar32>(c)));
    if (combining_class == 0) {
      if (!classes.empty()) order_run(pos);
    } else {
      if (classes.empty()) {
        run_start = pos;
      } else if (combining_class < classes.back()) {
        in_order = false;
      }
      classes.push_back(combining_class);
    }
    pos += length;
  }
  if (!classes.empty()) order_run(text.size());
}

// ICU's NFC of well-formed `text`, appended to `sink`, in time linear in its
// length however long its runs of marks: the NFC of a canonically equivalent
// text, its canonical decomposition, in which every mark already stands in
// its place, so that ICU composes it without moving any. ICU decomposes it a
// short piece at a time (each code point decomposes alone, and a piece's
// marks come out in order within it), and the runs of marks, which may cross
// the pieces, are then put in order. False where ICU fails.
bool append_nfc_of_stretch(std::string_view text, const icu::Normalizer2& nfc, const icu::Normalizer2& nfd,
                           StringSink& sink) {
  std::string decomposed;
  decomposed.reserve(text.size() + text.size() / 2);
  StringSink decomposed_sink(decomposed);
  for (size_t begin = 0; begin < text.size();) {
    size_t end = std::min(begin + kDecomposedPiece, text.size());
    while (end < text.size() && continuation(static_cast<unsigned char>(text[end]))) ++end;
    UErrorCode status = U_ZERO_ERROR;
    nfd.normalizeUTF8(0, icu::StringPiece(text.data() + begin, static_cast<int32_t>(end - begin)), decomposed_sink,
                      nullptr, status);
    decomposed_sink.throw_if_failed();
    throw_if_out_of_memory(status);
    if (U_FAILURE(status)) return false;
    begin = end;
  }
  order_marks(decomposed);
  return append_icu_nfc(decomposed, nfc, sink);
}

// ICU's NFC of well-formed `text`, appended to `sink`; false where ICU
// fails. NFC never joins characters across a stable code point, so the text
// goes to ICU in pieces cut before the stable code points that begin and end
// each long stretch. Any stretch of 2 * kProbe bytes or more holds an offset
// that is a multiple of kProbe with at least kProbe bytes of the stretch
// after it, where a look ahead of kProbe bytes meets no stable code point:
// ordinary text costs one short look every kProbe bytes.
bool append_nfc(std::string_view text, const StableCodePoints& stable, const icu::Normalizer2& nfc,
                const icu::Normalizer2& nfd, StringSink& sink) {
  const size_t n = text.size();
  size_t pos = 0;  // what comes before is normalized; a stable code point, or the start
  size_t length = 0;
  for (size_t probe = kProbe; probe < n; probe += kProbe) {
    size_t at = probe;
    while (at > pos && continuation(static_cast<unsigned char>(text[at]))) --at;
    size_t end = at;
    while (end < n && end - at < kProbe && !stable_at(text, end, stable, length)) end += length;
    if (end >= n || end - at < kProbe) continue;
    // From the stable code point before the probe to the one after it.
    size_t begin = at;
    while (begin > pos) {
      --begin;
      while (begin > pos && continuation(static_cast<unsigned char>(text[begin]))) --begin;
      if (stable_at(text, begin, stable, length)) break;
    }
    while (end < n && !stable_at(text, end, stable, length)) end += length;
    if (!append_icu_nfc(text.substr(pos, begin - pos), nfc, sink) ||
        !append_nfc_of_stretch(text.substr(begin, end - begin), nfc, nfd, sink)) {
      return false;
    }
    pos = end;
    probe = end - end % kProbe;
  }
  return append_icu_nfc(text.substr(pos), nfc, sink);
}

enum class NfcCheck : uint8_t { kNfc, kNotNfc, kUndecided };

// Whether well-formed `text`, a stretch between two stable code points, is in
// NFC, in time linear in its length.
NfcCheck check_long_stretch(std::string_view text, const icu::Normalizer2& nfc) {
  const icu::Normalizer2* nfd = nfd_instance();
  if (nfd == nullptr) return NfcCheck::kUndecided;
  std::string normalized;
  StringSink sink(normalized);
  const bool done = append_nfc_of_stretch(text, nfc, *nfd, sink);
  sink.throw_if_failed();
  if (!done) return NfcCheck::kUndecided;
  return normalized == text ? NfcCheck::kNfc : NfcCheck::kNotNfc;
}

// Whether well-formed `text` is in NFC, sweeping it once from `pos` (the
// bytes before it are ASCII): runs of stable code points (ASCII eight bytes
// at a time) pass with a table lookup each, and so do the combining marks of
// the Basic Multilingual Plane whose quick check answers "yes" while their
// combining classes do not decrease (the quick check of the standard; the
// marks of Arabic, Hebrew, Thai and the virama of Indic scripts are such).
// Only a stretch around the other code points (marks that may compose,
// conjoining jamo, singletons), from the stable code point before it to the
// next one after it, goes to ICU's check. Ill-formed text is undecided.
NfcCheck check_nfc(std::string_view text, size_t pos, const StableCodePoints& stable, const icu::Normalizer2& nfc) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Start of the last stable code point before `pos` (the last byte of the
  // ASCII before the first `pos`; 0 at the start). Every stable code point
  // passed moves it, ASCII included: a stretch sent to ICU starts there, so
  // one that started further back would take the text checked before it
  // along again, at every mark that may compose.
  size_t last_stable = pos > 0 ? pos - 1 : 0;
  // The combining class of the code point before `pos`. What precedes a mark
  // the loop passes on its own is a stable code point (class 0) or such a
  // mark: a stretch sent to ICU runs on to the next stable code point.
  uint8_t last_class = 0;
  while (true) {
    if (const size_t ascii = ascii_prefix(text.substr(pos)); ascii != 0) {
      pos += ascii;
      last_stable = pos - 1;
      last_class = 0;
    }
    if (pos >= n) return NfcCheck::kNfc;
    // Two- and three-byte forms (the scripts of the Basic Multilingual Plane)
    // inline, against one table giving stable code points (class 0) and the
    // marks that compose with nothing (their class); everything else through
    // the general decoder.
    const unsigned char b = p[pos];
    uint32_t c = 0;
    size_t length = 0;
    if (b >= 0xC2 && b < 0xE0 && pos + 1 < n && continuation(p[pos + 1])) {
      c = (uint32_t{b} & 0x1F) << 6 | (p[pos + 1] & 0x3Fu);
      length = 2;
    } else if (b >= 0xE0 && b < 0xF0 && pos + 2 < n && continuation(p[pos + 1]) && continuation(p[pos + 2])) {
      c = (uint32_t{b} & 0x0F) << 12 | uint32_t{p[pos + 1] & 0x3Fu} << 6 | (p[pos + 2] & 0x3F);
      length = c >= 0x800 && (c < 0xD800 || c > 0xDFFF) ? 3 : 0;
    }
    if (length == 0) {
      length = decode(text, pos, c);
      if (length == 0) return NfcCheck::kUndecided;
    }
    if (c < 0x10000) {
      const uint8_t cc = stable.yes_class_bmp(c);
      if (cc == 0) {
        last_stable = pos;
        last_class = 0;
        pos += length;
        continue;
      }
      if (cc != StableCodePoints::kNotYes) {
        // A mark that composes with nothing before it.
        if (last_class > cc) return NfcCheck::kNotNfc;
        last_class = cc;
        pos += length;
        continue;
      }
    } else if (stable.contains(c)) {
      last_stable = pos;
      last_class = 0;
      pos += length;
      continue;
    }
    size_t end = pos + length;
    while (end < n) {
      length = decode(text, end, c);
      if (length == 0) return NfcCheck::kUndecided;
      if (stable.contains(c)) break;
      end += length;
    }
    if (end - last_stable >= kProbe) {
      if (const NfcCheck check = check_long_stretch(text.substr(last_stable, end - last_stable), nfc);
          check != NfcCheck::kNfc) {
        return check;
      }
      pos = end;
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece stretch(text.data() + last_stable, static_cast<int32_t>(end - last_stable));
    const bool normalized = nfc.isNormalizedUTF8(stretch, status);
    throw_if_out_of_memory(status);
    if (U_FAILURE(status)) return NfcCheck::kUndecided;
    if (!normalized) return NfcCheck::kNotNfc;
    pos = end;
  }
}

}  // namespace

bool nfc_holds_around(std::string_view text, std::span<const uint32_t> offsets) {
  const icu::Normalizer2* nfc = nfc_instance();
  const StableCodePoints* stable = stable_code_points();
  if (nfc == nullptr || stable == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto stable_at = [&](size_t pos, size_t& length) {
    uint32_t c = 0;
    length = decode(text, pos, c);
    return length != 0 && stable->contains(c);
  };
  // Offsets ascend; one inside the stretch checked last was checked with it
  // (a run of such code points is one stretch, checked once).
  size_t checked_end = 0;
  for (const uint32_t offset : offsets) {
    if (offset >= text.size()) return false;
    if (offset < checked_end) continue;
    // From the stable code point before it to the one after it.
    size_t begin = offset;
    while (begin > 0) {
      size_t at = begin - 1;
      while (at > 0 && continuation(p[at])) --at;
      size_t length = 0;
      begin = at;
      if (stable_at(at, length)) break;
    }
    size_t end = offset, length = 0;
    if (stable_at(end, length) || length == 0) return false;  // not what the caller saw
    for (end += length; end < text.size() && !stable_at(end, length); end += length) {
      if (length == 0) return false;
    }
    if (check_nfc(text.substr(begin, end - begin), 0, *stable, *nfc) != NfcCheck::kNfc) return false;
    checked_end = end;
  }
  return true;
}

const uint8_t* nfc_yes_class_bmp() {
  const StableCodePoints* stable = stable_code_points();
  return stable != nullptr ? stable->yes_class_bmp_table() : nullptr;
}

bool nfc_stable_supplementary(uint32_t c) {
  const StableCodePoints* stable = stable_code_points();
  return stable != nullptr && c >= 0x10000 && c < 0x110000 && stable->contains(c);
}

namespace {

// The code point ending at `end` of `text`, and where it starts; false where
// the bytes there are ill-formed.
bool last_code_point(std::string_view text, size_t end, uint32_t& c, size_t& start) {
  if (end == 0) return false;
  start = end - 1;
  while (start > 0 && end - start < 4 && continuation(static_cast<unsigned char>(text[start]))) --start;
  return decode(text, start, c) == end - start;
}

std::string normalized(std::string_view text) {
  std::string storage;
  return std::string(normalize_nfc(text, storage));
}

}  // namespace

bool nfc_may_join_after(std::string_view before) {
  const icu::Normalizer2* nfc = nfc_instance();
  uint32_t c = 0;
  size_t start = 0;
  if (nfc == nullptr || !last_code_point(before, before.size(), c, start)) return false;
  return !nfc->hasBoundaryAfter(static_cast<UChar32>(c));
}

bool nfc_may_join_before(std::string_view after) {
  const icu::Normalizer2* nfc = nfc_instance();
  uint32_t c = 0;
  if (nfc == nullptr || after.empty() || decode(after, 0, c) == 0) return false;
  return !nfc->hasBoundaryBefore(static_cast<UChar32>(c));
}

size_t nfc_joined_length(std::string_view before, std::string_view after) {
  if (!nfc_may_join_after(before) || !nfc_may_join_before(after)) return 0;
  const icu::Normalizer2* nfc = nfc_instance();
  // Normalization treats the text between two boundaries on its own: from
  // the last character of `before` with a boundary before it, to the first
  // of `after` with one.
  size_t begin = before.size();
  for (;;) {
    uint32_t c = 0;
    size_t start = 0;
    if (!last_code_point(before, begin, c, start)) return 0;
    begin = start;
    if (begin == 0 || nfc->hasBoundaryBefore(static_cast<UChar32>(c))) break;
  }
  size_t end = 0;
  while (end < after.size()) {
    uint32_t c = 0;
    const size_t length = decode(after, end, c);
    if (length == 0) return 0;
    if (end > 0 && nfc->hasBoundaryBefore(static_cast<UChar32>(c))) break;
    end += length;
  }
  const std::string_view head = before.substr(begin);
  const std::string_view tail = after.substr(0, end);
  std::string together(head);
  together.append(tail);
  return normalized(together) == normalized(head) + normalized(tail) ? 0 : end;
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
  // Ill-formed text stays as it is (the check leaves it undecided).
  if (!is_valid_utf8(text)) return text;
  const icu::Normalizer2* nfd = nfd_instance();
  if (check == NfcCheck::kUndecided) {
    // isNormalizedUTF8 is the quick check with its "maybe" answers resolved.
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfc->isNormalizedUTF8(piece, status);
    throw_if_out_of_memory(status);
    if (normalized && U_SUCCESS(status)) return text;
  }
  storage.clear();
  storage.reserve(text.size() + text.size() / 4);
  StringSink sink(storage);
  const bool done = stable != nullptr && nfd != nullptr ? append_nfc(text, *stable, *nfc, *nfd, sink)
                                                        : append_icu_nfc(text, *nfc, sink);
  sink.throw_if_failed();
  if (!done) return text;
  return storage;
}

}  // namespace wkz::tokenizers
