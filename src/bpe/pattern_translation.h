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

#include <expected>
#include <string>
#include <string_view>

namespace wkz::bpe {

std::expected<std::string, std::string> translate_pattern(std::string_view pattern);

}  // namespace wkz::bpe
