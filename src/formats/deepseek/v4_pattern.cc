/*
 * Wraps PCRE2 for compiling a pattern, searching UTF-8 text and reading capture groups as byte
 * ranges. A pattern is translated and compiled once, and its group count is kept to size the
 * result of each search. find_all repeats find_at from the end of the previous match, while
 * find_at allocates its own match data and context, so searches change nothing in the pattern.
 * Matches hold offsets only, so group must be given the same text that was searched.
 */
#include "formats/deepseek/v4_pattern.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "bpe/pattern_translation.h"
#include "bpe/pcre2_memory.h"

namespace wkz::deepseek {
namespace {

// The same budget as the tokenizers' split patterns: at least a million
// backtracking steps, more for long texts so a linear search always ends.
uint32_t match_limit_for(size_t searched_bytes) {
  // Texts up to 125,000 bytes get the flat million; 200,000 bytes get 1,600,000 steps.
  const uint64_t steps = std::max<uint64_t>(1'000'000, 8 * uint64_t{searched_bytes});
  return static_cast<uint32_t>(std::min<uint64_t>(steps, UINT32_MAX));
}

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

// An empty result means either that the group matched nothing or that it took no part; has_group
// tells the two apart.
std::string_view V4PatternMatch::group(std::string_view text, size_t index) const {
  if (!has_group(index)) return {};
  const auto [start, end] = *groups[index];
  return text.substr(start, end - start);
}

std::expected<V4Pattern, std::string> V4Pattern::compile(std::string_view pattern) {
  auto translated = bpe::translate_pattern(pattern, bpe::ClassForm::kExplicit);
  if (!translated) return std::unexpected(std::move(translated.error()));
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_DOLLAR_ENDONLY, "$" matches only at the very end, not before a final newline.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!code) {
    bpe::throw_if_pcre2_out_of_memory(error);
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return std::unexpected(std::string(reinterpret_cast<const char*>(buffer)));
  }
  // The result is not checked because pcre2_match falls back to interpreting a pattern that has no
  // JIT code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  V4Pattern out;
  out.code_ = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &out.group_count_);
  return out;
}

V4Pattern::V4Pattern(V4Pattern&& other) noexcept : code_(other.code_), group_count_(other.group_count_) {
  // Leaves one owner, so the code is freed once; freeing the null pointer does nothing.
  other.code_ = nullptr;
}

V4Pattern& V4Pattern::operator=(V4Pattern&& other) noexcept {
  // The old code passes to `other`, whose destructor frees it.
  std::swap(code_, other.code_);
  std::swap(group_count_, other.group_count_);
  return *this;
}

V4Pattern::~V4Pattern() { pcre2_code_free(as_code(code_)); }

std::optional<V4PatternMatch> V4Pattern::find_at(std::string_view text, size_t from) const {
  // `from` equal to the size is allowed, as an empty match can lie at the end.
  if (from > text.size()) return std::nullopt;
  // Running out of memory throws std::bad_alloc rather than passing for "no
  // match", which would change what the text is read as.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      non_null_or_bad_alloc(pcre2_match_data_create_from_pattern(as_code(code_), nullptr)), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      non_null_or_bad_alloc(pcre2_match_context_create(nullptr)), &pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), match_limit_for(text.size() - from));
  // The text was checked once by the caller; PCRE2 would otherwise check the
  // whole text again on every search, a quadratic cost over many matches.
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK, data.get(), context.get());
  bpe::throw_if_pcre2_out_of_memory(rc);
  std::optional<V4PatternMatch> found;
  if (rc > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    V4PatternMatch match;
    match.start = ovector[0];
    match.end = ovector[1];
    match.groups.resize(group_count_ + 1);
    for (uint32_t g = 0; g <= group_count_; ++g) {
      // rc is one more than the highest group that matched: with two groups and only the first
      // set, rc is 2 and group 2 stays nullopt.
      if (static_cast<int>(g) < rc && ovector[2 * g] != PCRE2_UNSET) {
        match.groups[g] = std::make_pair(static_cast<size_t>(ovector[2 * g]), static_cast<size_t>(ovector[2 * g + 1]));
      }
    }
    found = std::move(match);
  }
  return found;
}

std::vector<V4PatternMatch> V4Pattern::find_all(std::string_view text) const {
  std::vector<V4PatternMatch> matches;
  size_t pos = 0;
  // Each round moves pos forward, so the loop ends even for a pattern that matches empty text.
  while (pos <= text.size()) {
    auto match = find_at(text, pos);
    if (!match) break;
    const size_t start = match->start;
    const size_t end = match->end;
    matches.push_back(std::move(*match));
    if (end > start) {
      pos = end;
    } else {
      // An empty match: step over one whole character.
      pos = end + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  return matches;
}

std::string escape_pattern_text(std::string_view text) {
  // All of these are ASCII, so the bytes of a multi-byte character pass unchanged; "a.b" becomes
  // "a\.b".
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace wkz::deepseek
