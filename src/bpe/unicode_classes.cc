#include "bpe/unicode_classes.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace wkz::bpe {
namespace {

constexpr char32_t kCodeSpace = 0x110000;

Gc from_icu(int8_t t) {
  switch (t) {
    case U_UPPERCASE_LETTER: return Gc::Lu;
    case U_LOWERCASE_LETTER: return Gc::Ll;
    case U_TITLECASE_LETTER: return Gc::Lt;
    case U_MODIFIER_LETTER: return Gc::Lm;
    case U_OTHER_LETTER: return Gc::Lo;
    case U_NON_SPACING_MARK: return Gc::Mn;
    case U_COMBINING_SPACING_MARK: return Gc::Mc;
    case U_ENCLOSING_MARK: return Gc::Me;
    case U_DECIMAL_DIGIT_NUMBER: return Gc::Nd;
    case U_LETTER_NUMBER: return Gc::Nl;
    case U_OTHER_NUMBER: return Gc::No;
    case U_CONNECTOR_PUNCTUATION: return Gc::Pc;
    case U_DASH_PUNCTUATION: return Gc::Pd;
    case U_START_PUNCTUATION: return Gc::Ps;
    case U_END_PUNCTUATION: return Gc::Pe;
    case U_INITIAL_PUNCTUATION: return Gc::Pi;
    case U_FINAL_PUNCTUATION: return Gc::Pf;
    case U_OTHER_PUNCTUATION: return Gc::Po;
    case U_MATH_SYMBOL: return Gc::Sm;
    case U_CURRENCY_SYMBOL: return Gc::Sc;
    case U_MODIFIER_SYMBOL: return Gc::Sk;
    case U_OTHER_SYMBOL: return Gc::So;
    case U_SPACE_SEPARATOR: return Gc::Zs;
    case U_LINE_SEPARATOR: return Gc::Zl;
    case U_PARAGRAPH_SEPARATOR: return Gc::Zp;
    case U_CONTROL_CHAR: return Gc::Cc;
    case U_FORMAT_CHAR: return Gc::Cf;
    case U_SURROGATE: return Gc::Cs;
    case U_PRIVATE_USE_CHAR: return Gc::Co;
    default: return Gc::Cn;
  }
}

struct Tables {
  std::unique_ptr<Gc[]> gc{new Gc[kCodeSpace]};
  CodeRanges white;
  CodeRanges han;
  Tables() {
    for (char32_t c = 0; c < kCodeSpace; ++c) gc[c] = from_icu(u_charType(static_cast<UChar32>(c)));
    auto add = [](CodeRanges& r, char32_t c) {
      if (!r.empty() && r.back().second + 1 == c) r.back().second = c;
      else r.emplace_back(c, c);
    };
    for (char32_t c = 0; c < kCodeSpace; ++c) {
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) add(white, c);
      UErrorCode err = U_ZERO_ERROR;
      if (uscript_getScript(static_cast<UChar32>(c), &err) == USCRIPT_HAN) add(han, c);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

bool in_ranges(const CodeRanges& r, char32_t cp) {
  size_t lo = 0, hi = r.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r[mid].second < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < r.size() && r[lo].first <= cp;
}

}  // namespace

Gc general_category(char32_t cp) { return cp < kCodeSpace ? tables().gc[cp] : Gc::Cn; }
bool is_white_space(char32_t cp) { return in_ranges(tables().white, cp); }
bool is_han(char32_t cp) { return in_ranges(tables().han, cp); }

CodeRanges ranges_of_categories(uint32_t mask) {
  const Tables& t = tables();
  CodeRanges out;
  for (char32_t c = 0; c < kCodeSpace; ++c) {
    if (!(mask & gc_bit(t.gc[c]))) continue;
    if (!out.empty() && out.back().second + 1 == c) out.back().second = c;
    else out.emplace_back(c, c);
  }
  return out;
}
const CodeRanges& white_space_ranges() { return tables().white; }
const CodeRanges& han_ranges() { return tables().han; }

}  // namespace wkz::bpe
