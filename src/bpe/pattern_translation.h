// Rewrites a split pattern written in the syntax of Rust-style regex engines
// into a PCRE2 pattern whose character classes are explicit code-point ranges
// from our Unicode tables. PCRE2's built-in property tables lag our Unicode
// version, and PCRE2 has no class intersection ("[\p{L}&&[^\p{Han}]]"); both
// go away once every class is a plain range list.
//
// Translated: \p{..} / \P{..} (general categories and their one-letter
// groups, Han, White_Space), \s \S \d \D, bracketed classes with nesting,
// negation, ranges and the set operators && (intersection), -- (difference),
// ~~ (symmetric difference). Everything else is passed through to PCRE2.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wkz::bpe {

enum class ClassForm : uint8_t {
  // Every class as explicit code-point ranges: exact on every text.
  kExplicit,
  // Classes as PCRE2's own constant-time property tests where those agree
  // with our tables, plus explicit ranges for the rest: exact on every text
  // that holds no character of the Pcre2UnicodeGap.
  kNative,
};

std::expected<std::string, std::string> translate_pattern(std::string_view pattern,
                                                          ClassForm form = ClassForm::kExplicit);

}  // namespace wkz::bpe
