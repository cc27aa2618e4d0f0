#include "bpe/pattern_translation.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bpe/pcre2_unicode_gap.h"
#include "bpe/unicode_classes.h"
#include "core/hex_digit.h"

namespace wkz::bpe {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

CodeRanges normalize(CodeRanges r) {
  std::sort(r.begin(), r.end());
  CodeRanges out;
  for (const auto& [a, b] : r) {
    if (!out.empty() && a <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, b);
    } else {
      out.emplace_back(a, b);
    }
  }
  return out;
}

CodeRanges complement(const CodeRanges& r) {
  CodeRanges out;
  char32_t next = 0;
  for (const auto& [a, b] : r) {
    if (a > next) out.emplace_back(next, a - 1);
    next = b + 1;
  }
  if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
  return out;
}

CodeRanges intersect(const CodeRanges& x, const CodeRanges& y) {
  CodeRanges out;
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    char32_t a = std::max(x[i].first, y[j].first), b = std::min(x[i].second, y[j].second);
    if (a <= b) out.emplace_back(a, b);
    if (x[i].second < y[j].second) ++i;
    else ++j;
  }
  return out;
}

CodeRanges unite(CodeRanges x, const CodeRanges& y) {
  x.insert(x.end(), y.begin(), y.end());
  return normalize(std::move(x));
}

CodeRanges subtract(const CodeRanges& x, const CodeRanges& y) { return intersect(x, complement(y)); }

// General-category masks for property names: one- and two-letter
// abbreviations and the long names used in practice.
std::optional<uint32_t> category_mask(std::string_view name) {
  struct Entry {
    std::string_view name;
    uint32_t mask;
  };
  auto b = [](Gc g) { return gc_bit(g); };
  const uint32_t L = b(Gc::Lu) | b(Gc::Ll) | b(Gc::Lt) | b(Gc::Lm) | b(Gc::Lo);
  const uint32_t M = b(Gc::Mn) | b(Gc::Mc) | b(Gc::Me);
  const uint32_t N = b(Gc::Nd) | b(Gc::Nl) | b(Gc::No);
  const uint32_t P = b(Gc::Pc) | b(Gc::Pd) | b(Gc::Ps) | b(Gc::Pe) | b(Gc::Pi) | b(Gc::Pf) | b(Gc::Po);
  const uint32_t S = b(Gc::Sm) | b(Gc::Sc) | b(Gc::Sk) | b(Gc::So);
  const uint32_t Z = b(Gc::Zs) | b(Gc::Zl) | b(Gc::Zp);
  const uint32_t C = b(Gc::Cc) | b(Gc::Cf) | b(Gc::Cs) | b(Gc::Co) | b(Gc::Cn);
  const Entry table[] = {
      {"L", L}, {"Letter", L}, {"M", M}, {"Mark", M}, {"N", N}, {"Number", N},
      {"P", P}, {"Punctuation", P}, {"S", S}, {"Symbol", S}, {"Z", Z}, {"Separator", Z},
      {"C", C}, {"Other", C},
      {"Lu", b(Gc::Lu)}, {"Uppercase_Letter", b(Gc::Lu)}, {"Ll", b(Gc::Ll)}, {"Lowercase_Letter", b(Gc::Ll)},
      {"Lt", b(Gc::Lt)}, {"Titlecase_Letter", b(Gc::Lt)}, {"Lm", b(Gc::Lm)}, {"Modifier_Letter", b(Gc::Lm)},
      {"Lo", b(Gc::Lo)}, {"Other_Letter", b(Gc::Lo)}, {"LC", b(Gc::Lu) | b(Gc::Ll) | b(Gc::Lt)},
      {"Mn", b(Gc::Mn)}, {"Mc", b(Gc::Mc)}, {"Me", b(Gc::Me)},
      {"Nd", b(Gc::Nd)}, {"Decimal_Number", b(Gc::Nd)}, {"Nl", b(Gc::Nl)}, {"No", b(Gc::No)},
      {"Pc", b(Gc::Pc)}, {"Pd", b(Gc::Pd)}, {"Ps", b(Gc::Ps)}, {"Pe", b(Gc::Pe)}, {"Pi", b(Gc::Pi)},
      {"Pf", b(Gc::Pf)}, {"Po", b(Gc::Po)}, {"Sm", b(Gc::Sm)}, {"Sc", b(Gc::Sc)}, {"Sk", b(Gc::Sk)},
      {"So", b(Gc::So)}, {"Zs", b(Gc::Zs)}, {"Zl", b(Gc::Zl)}, {"Zp", b(Gc::Zp)}, {"Cc", b(Gc::Cc)},
      {"Cf", b(Gc::Cf)}, {"Cs", b(Gc::Cs)}, {"Co", b(Gc::Co)}, {"Cn", b(Gc::Cn)},
  };
  for (const auto& e : table) {
    if (e.name == name) return e.mask;
  }
  return std::nullopt;
}

std::expected<CodeRanges, std::string> property_ranges(std::string_view name) {
  if (auto mask = category_mask(name)) return ranges_of_categories(*mask);
  if (name == "Han" || name == "Hani") return han_ranges();
  if (name == "White_Space" || name == "WSpace" || name == "Space") return white_space_ranges();
  if (name == "Any") return CodeRanges{{0, kMaxCodePoint}};
  if (name == "ASCII") return CodeRanges{{0, 0x7F}};
  return std::unexpected("unsupported Unicode property \\p{" + std::string(name) + "}");
}

// Native PCRE2 property items and their sets over the code points where
// PCRE2 and our tables agree (the universe: everything but the gap and the
// surrogates).
struct NativeItems {
  struct Item {
    std::string name;
    CodeRanges set;  // within the universe
  };
  CodeRanges universe;
  std::vector<Item> items;

  NativeItems() {
    universe = subtract(complement(Pcre2UnicodeGap::get().ranges()), CodeRanges{{0xD800, 0xDFFF}});
    static constexpr const char* kNames[kGcCount] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                                     "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                                     "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
    for (int g = 0; g < kGcCount; ++g) {
      items.push_back({kNames[g], intersect(ranges_of_categories(uint32_t{1} << g), universe)});
    }
    items.push_back({"sc:Han", intersect(han_ranges(), universe)});
  }
  static const NativeItems& get() {
    static const NativeItems n;
    return n;
  }
};

class Translator {
 public:
  Translator(std::string_view p, ClassForm form) : p_(p), form_(form) {}

  std::expected<std::string, std::string> run() {
    std::string out;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '[') {
        auto set = parse_class();
        if (!set) return std::unexpected(set.error());
        emit(out, *set);
      } else if (c == '\\') {
        if (i_ + 1 >= p_.size()) return std::unexpected(std::string("trailing backslash in pattern"));
        auto set = parse_escape_set();
        if (!set) return std::unexpected(set.error());
        if (*set) {
          emit(out, **set);
        } else {
          // Not a class escape: keep it for PCRE2 verbatim.
          out.push_back('\\');
          out.push_back(p_[i_ + 1]);
          i_ += 2;
        }
      } else {
        size_t len = track_case_scope(c);
        out.append(p_.substr(i_, len));
        i_ += len;
      }
    }
    return out;
  }

  // Case-insensitive scopes: PCRE2 folds explicit class ranges under (?i)
  // but not its \p items, so classes inside such a scope stay explicit.
  // Returns how many pattern characters to copy: a whole "(?flags)" at once.
  size_t track_case_scope(char c) {
    if (c == '(') {
      bool inner = caseless_.back();
      std::string_view rest = p_.substr(i_);
      size_t k = 2;
      if (rest.starts_with("(?")) {
        bool on = true, saw_i = false;
        while (k < rest.size() && (rest[k] == '-' || (rest[k] >= 'a' && rest[k] <= 'z') ||
                                   (rest[k] >= 'A' && rest[k] <= 'Z'))) {
          if (rest[k] == '-') on = false;
          if (rest[k] == 'i') {
            inner = on;
            saw_i = true;
          }
          ++k;
        }
        if (k < rest.size() && rest[k] == ')') {
          // "(?i)": applies to the rest of the enclosing group.
          if (saw_i) caseless_.back() = inner;
          return k + 1;
        }
        // Only "(?flags:" sets flags; a look-around or a named group such as
        // "(?!\S)" or "(?P<n>" keeps the enclosing ones, and its contents are
        // translated like any other.
        if (k >= rest.size() || rest[k] != ':') inner = caseless_.back();
      }
      caseless_.push_back(inner);
    } else if (c == ')' && caseless_.size() > 1) {
      caseless_.pop_back();
    }
    return 1;
  }

 private:
  // At a backslash: a class escape gives its set and is consumed; any other
  // escape gives nullopt and is left in place.
  std::expected<std::optional<CodeRanges>, std::string> parse_escape_set() {
    char e = p_[i_ + 1];
    switch (e) {
      case 's': i_ += 2; return note(white_space_ranges(), false);
      case 'S': i_ += 2; return note(white_space_ranges(), true);
      case 'd': i_ += 2; return note(ranges_of_categories(gc_bit(Gc::Nd)), false);
      case 'D': i_ += 2; return note(ranges_of_categories(gc_bit(Gc::Nd)), true);
      case 'p':
      case 'P': {
        size_t j = i_ + 2;
        std::string_view name;
        if (j < p_.size() && p_[j] == '{') {
          size_t close = p_.find('}', j);
          if (close == std::string_view::npos) return std::unexpected(std::string("unclosed \\p{ in pattern"));
          name = p_.substr(j + 1, close - j - 1);
          j = close + 1;
        } else if (j < p_.size()) {
          name = p_.substr(j, 1);
          j += 1;
        } else {
          return std::unexpected(std::string("incomplete \\p in pattern"));
        }
        bool negate = e == 'P';
        if (!name.empty() && name[0] == '^') {
          negate = !negate;
          name.remove_prefix(1);
        }
        auto set = property_ranges(name);
        if (!set) return std::unexpected(set.error());
        i_ = j;
        return note(std::move(*set), negate);
      }
      default:
        return std::optional<CodeRanges>();
    }
  }

  // One code point of the pattern text (UTF-8) or of an escape inside a class.
  std::expected<char32_t, std::string> parse_class_char() {
    unsigned char c = static_cast<unsigned char>(p_[i_]);
    if (c == '\\') {
      if (i_ + 1 >= p_.size()) return std::unexpected(std::string("trailing backslash in pattern"));
      char e = p_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n': return U'\n';
        case 'r': return U'\r';
        case 't': return U'\t';
        case 'f': return U'\f';
        case 'v': return U'\v';
        case 'a': return U'\a';
        case '0': return U'\0';
        case 'x': {
          size_t start = i_, end;
          bool braced = i_ < p_.size() && p_[i_] == '{';
          if (braced) {
            end = p_.find('}', i_);
            if (end == std::string_view::npos) return std::unexpected(std::string("unclosed \\x{ in pattern"));
            start = i_ + 1;
          } else {
            end = std::min(p_.size(), i_ + 2);
          }
          uint32_t v = 0;
          if (end == start) return std::unexpected(std::string("empty \\x escape in pattern"));
          for (size_t k = start; k < end; ++k) {
            int d = hex_digit_value(p_[k]);
            if (d < 0 || v > 0x10FFFF) return std::unexpected(std::string("bad \\x escape in pattern"));
            v = v * 16 + d;
          }
          if (v > kMaxCodePoint) return std::unexpected(std::string("bad \\x escape in pattern"));
          i_ = braced ? end + 1 : end;
          return static_cast<char32_t>(v);
        }
        default:
          if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) {
            return std::unexpected(std::string("unsupported escape \\") + e + " in character class");
          }
          return static_cast<char32_t>(static_cast<unsigned char>(e));
      }
    }
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i_ + len > p_.size()) return std::unexpected(std::string("pattern is not valid UTF-8"));
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
    i_ += len;
    return cp;
  }

  // At '[': parses a bracketed class with its set operators.
  std::expected<CodeRanges, std::string> parse_class() {
    ++i_;  // '['
    bool negate = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negate = true;
      ++i_;
    }
    CodeRanges acc;          // result of the operators so far
    int pending_op = 0;      // 0 none, '&' intersection, '-' difference, '~' symmetric difference
    CodeRanges current;      // union of the items since the last operator
    bool first = true;
    auto fold = [&]() {
      CodeRanges cur = normalize(std::move(current));
      current.clear();
      switch (pending_op) {
        case 0: acc = std::move(cur); break;
        case '&': acc = intersect(acc, cur); break;
        case '-': acc = subtract(acc, cur); break;
        case '~': acc = unite(subtract(acc, cur), subtract(cur, acc)); break;
      }
    };
    while (true) {
      if (i_ >= p_.size()) return std::unexpected(std::string("unclosed character class in pattern"));
      char c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (i_ + 1 < p_.size() && ((c == '&' && p_[i_ + 1] == '&') || (c == '-' && p_[i_ + 1] == '-') ||
                                 (c == '~' && p_[i_ + 1] == '~'))) {
        fold();
        pending_op = c;
        i_ += 2;
        continue;
      }
      if (c == '[') {
        if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
          return std::unexpected(std::string("POSIX character classes are not supported in patterns"));
        }
        auto inner = parse_class();
        if (!inner) return inner;
        current.insert(current.end(), inner->begin(), inner->end());
        continue;
      }
      if (c == '\\') {
        auto set = parse_escape_set();
        if (!set) return std::unexpected(set.error());
        if (*set) {
          current.insert(current.end(), (*set)->begin(), (*set)->end());
          continue;
        }
      }
      auto lo = parse_class_char();
      if (!lo) return std::unexpected(lo.error());
      char32_t hi = *lo;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']' && p_[i_ + 1] != '-') {
        ++i_;
        auto h = parse_class_char();
        if (!h) return std::unexpected(h.error());
        if (*h < *lo) return std::unexpected(std::string("invalid range in character class"));
        hi = *h;
      }
      current.emplace_back(*lo, hi);
    }
    fold();
    return note(std::move(acc), negate);
  }

  static void append_cp(std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
  }

  // PCRE2 (10.42) tests a code point above U+00FF against a class's ranges
  // one after another, in the order written, and stops at the first hit. So
  // the class is written as whichever of the set and its complement holds the
  // CJK ideographs (negated when it is the complement), with its widest ranges
  // first: the big blocks of running text (ideographs, Hangul, kana) then hit
  // within a few comparisons instead of after hundreds. Measured on CJK text:
  // several times faster than ranges in code-point order.
  // Surrogates cannot occur in UTF-8 text and PCRE2 refuses them in classes.
  static void emit_set(std::string& out, const CodeRanges& set) {
    const CodeRanges surrogates{{0xD800, 0xDFFF}};
    CodeRanges s = subtract(set, surrogates);
    if (s.empty()) {
      out += "(?!)";
      return;
    }
    CodeRanges listed = s;
    bool negate = false;
    if (!contains(s, 0x4E00)) {
      listed = subtract(complement(s), surrogates);  // holds U+4E00, so not empty
      negate = true;
    }
    std::stable_sort(listed.begin(), listed.end(), [](const CodeRange& x, const CodeRange& y) {
      return x.second - x.first > y.second - y.first;
    });
    emit_listed(out, listed, negate);
  }

  // Records the set before its negation, for case-insensitive scopes.
  CodeRanges note(CodeRanges inner, bool negated) {
    last_negated_ = negated;
    last_inner_ = inner;
    return negated ? complement(inner) : inner;
  }

  void emit(std::string& out, const CodeRanges& set) const {
    if (caseless_.back()) {
      // Case folding applies to a class's members before its negation, as
      // PCRE2 does for "[^...]" under (?i): write the negation out.
      emit_listed(out, subtract(last_negated_ ? last_inner_ : set, CodeRanges{{0xD800, 0xDFFF}}), last_negated_);
    } else if (form_ == ClassForm::kNative) {
      emit_native(out, set);
    } else {
      emit_set(out, set);
    }
  }

  static void emit_listed(std::string& out, const CodeRanges& listed, bool negate) {
    if (listed.empty()) {
      out += negate ? "[\\x{0}-\\x{10FFFF}]" : "(?!)";
      return;
    }
    out.push_back('[');
    if (negate) out.push_back('^');
    for (const auto& [a, b] : listed) {
      append_cp(out, a);
      if (b != a) {
        if (b != a + 1) out.push_back('-');
        append_cp(out, b);
      }
    }
    out.push_back(']');
  }

  struct Plan {
    std::vector<std::string> natives;
    CodeRanges explicit_ranges;
  };

  // The native items wholly inside `target` (within the universe), with the
  // one-letter group written for a group whose members are all taken, and
  // the part of `target` no item covers.
  static Plan plan_for(const CodeRanges& target) {
    const NativeItems& n = NativeItems::get();
    Plan plan;
    CodeRanges covered;
    std::vector<bool> taken(n.items.size(), false);
    for (size_t i = 0; i < n.items.size(); ++i) {
      const auto& item = n.items[i];
      if (item.set.empty() || !subtract(item.set, target).empty()) continue;
      taken[i] = true;
      covered = unite(std::move(covered), item.set);
    }
    struct Group {
      const char* name;
      int first, last;
    };
    static constexpr Group kGroups[] = {{"L", 0, 4}, {"M", 5, 7}, {"N", 8, 10}, {"P", 11, 17},
                                        {"S", 18, 21}, {"Z", 22, 24}, {"C", 25, 29}};
    for (const auto& g : kGroups) {
      bool all = true;
      for (int i = g.first; i <= g.last; ++i) {
        if (!taken[i] && !n.items[i].set.empty()) all = false;
      }
      if (all) {
        plan.natives.push_back(g.name);
        for (int i = g.first; i <= g.last; ++i) taken[i] = false;
      }
    }
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (taken[i]) plan.natives.push_back(n.items[i].name);
    }
    plan.explicit_ranges = subtract(target, covered);
    return plan;
  }

  // The class as native items plus explicit ranges, written as the set or as
  // its negated complement, whichever leaves fewer explicit ranges to scan.
  static void emit_native(std::string& out, const CodeRanges& set) {
    const CodeRanges& universe = NativeItems::get().universe;
    CodeRanges s = intersect(set, universe);
    if (s.empty()) {
      out += "(?!)";
      return;
    }
    Plan pos = plan_for(s);
    Plan neg = plan_for(subtract(universe, s));
    bool negate = neg.explicit_ranges.size() + neg.natives.size() / 4 <
                  pos.explicit_ranges.size() + pos.natives.size() / 4;
    Plan& plan = negate ? neg : pos;
    // Latin-1 members listed explicitly go to PCRE2's bitmap, so ASCII text
    // is decided by one bit test before any property lookup.
    plan.explicit_ranges = unite(std::move(plan.explicit_ranges),
                                 intersect(negate ? subtract(universe, s) : s, CodeRanges{{0, 0xFF}}));
    if (negate && plan.natives.empty() && plan.explicit_ranges.empty()) {
      out += "[\\x{0}-\\x{10FFFF}]";
      return;
    }
    std::stable_sort(plan.explicit_ranges.begin(), plan.explicit_ranges.end(),
                     [](const CodeRange& x, const CodeRange& y) { return x.second - x.first > y.second - y.first; });
    out.push_back('[');
    if (negate) out.push_back('^');
    for (const auto& name : plan.natives) out += "\\p{" + name + "}";
    for (const auto& [a, b] : plan.explicit_ranges) {
      append_cp(out, a);
      if (b != a) {
        if (b != a + 1) out.push_back('-');
        append_cp(out, b);
      }
    }
    out.push_back(']');
  }

  static bool contains(const CodeRanges& r, char32_t cp) {
    for (const auto& [a, b] : r) {
      if (a <= cp && cp <= b) return true;
    }
    return false;
  }

  std::string_view p_;
  ClassForm form_;
  size_t i_ = 0;
  std::vector<bool> caseless_{false};
  bool last_negated_ = false;
  CodeRanges last_inner_;
};

}  // namespace

std::expected<std::string, std::string> translate_pattern(std::string_view pattern, ClassForm form) {
  return Translator(pattern, form).run();
}

}  // namespace wkz::bpe
