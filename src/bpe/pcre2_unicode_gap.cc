#include "bpe/pcre2_unicode_gap.h"

#include <string>

#include "bpe/pcre2_memory.h"
#include "core/utf8.h"

namespace wkz::bpe {
namespace {

constexpr const char* kCategoryNames[kGcCount] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                                   "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                                   "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};

// Runs `pattern` (capturing groups 1..k) as a find-all over every code point
// in order, and calls on_run(group, first code point, last code point) for
// each match. Returns false when PCRE2 refuses the pattern or a search fails;
// running out of memory throws std::bad_alloc instead, so that the table is
// not built on a view PCRE2 could not give.
template <class F>
bool scan_runs(const std::string& all, const std::vector<char32_t>& cps, const std::vector<uint32_t>& offsets,
               const std::string& pattern, F&& on_run) {
  int error = 0;
  PCRE2_SIZE eoff = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &eoff, nullptr);
  if (!code) {
    throw_if_pcre2_out_of_memory(error);
    return false;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  size_t pos = 0, idx = 0;
  bool ok = md != nullptr;
  bool out_of_memory = md == nullptr;
  while (ok && pos < all.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(all.data()), all.size(), pos, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      ok = false;
      out_of_memory = is_pcre2_out_of_memory(rc);
      break;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    int group = 0;
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] != PCRE2_UNSET) group = g;
    }
    while (idx < offsets.size() && offsets[idx] < ov[0]) ++idx;
    size_t first = idx;
    while (idx < offsets.size() && offsets[idx] < ov[1]) ++idx;
    if (idx > first) on_run(group, cps[first], cps[idx - 1]);
    pos = ov[1] > pos ? ov[1] : pos + 1;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  if (out_of_memory) throw std::bad_alloc();
  return ok;
}

}  // namespace

Pcre2UnicodeGap::Pcre2UnicodeGap() : bits_(0x110000 / 64, 0) {
  std::string all;
  std::vector<char32_t> cps;
  std::vector<uint32_t> offsets;
  all.reserve(4 * 0x110000);
  cps.reserve(0x110000);
  offsets.reserve(0x110000);
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    offsets.push_back(static_cast<uint32_t>(all.size()));
    cps.push_back(c);
    append_utf8(all, c);
  }
  auto mark = [&](char32_t c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); };

  // Categories: one group per category, in Gc order (Cs can never match
  // UTF-8 text; it keeps its group number with an empty alternative).
  std::string pattern;
  for (int g = 0; g < kGcCount; ++g) {
    if (g) pattern += '|';
    pattern += g == static_cast<int>(Gc::Cs) ? std::string("((?!))") : std::string("(\\p{") + kCategoryNames[g] + "}+)";
  }
  bool ok = scan_runs(all, cps, offsets, pattern, [&](int group, char32_t first, char32_t last) {
    for (char32_t c = first; c <= last; ++c) {
      if (static_cast<int>(general_category(c)) != group - 1) mark(c);
    }
  });
  // Han (the Script property, as our tables hold it): every code point of a run that is not Han for us, and every
  // Han code point of ours that no run covers.
  std::vector<uint64_t> pcre_han(0x110000 / 64, 0);
  ok = ok && scan_runs(all, cps, offsets, "(\\p{sc:Han}+)", [&](int, char32_t first, char32_t last) {
         for (char32_t c = first; c <= last; ++c) pcre_han[c >> 6] |= uint64_t{1} << (c & 63);
       });
  if (!ok) {
    // Without PCRE2's view every code point counts as a gap: the explicit
    // pattern always runs.
    std::fill(bits_.begin(), bits_.end(), ~uint64_t{0});
  } else {
    for (char32_t c = 0; c < 0x110000; ++c) {
      bool theirs = (pcre_han[c >> 6] >> (c & 63)) & 1;
      if (theirs != is_han(c)) mark(c);
    }
  }
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (!contains(c)) continue;
    if (!ranges_.empty() && ranges_.back().second + 1 == c) ranges_.back().second = c;
    else ranges_.emplace_back(c, c);
  }
}

const Pcre2UnicodeGap& Pcre2UnicodeGap::get() {
  static const Pcre2UnicodeGap gap;
  return gap;
}

bool Pcre2UnicodeGap::touches(std::string_view text) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > n) return true;  // not valid UTF-8: let the explicit pattern decide
    if (c < 0xE0) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    } else if (c < 0xF0) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    } else {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    }
    if (contains(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace wkz::bpe
