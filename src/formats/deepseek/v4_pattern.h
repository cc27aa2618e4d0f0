// The regular expressions of the DeepSeek V4 recovery, with capture groups.
// Patterns are written in the Rust-style syntax (lazy repetition, look-ahead,
// inline flags); \s and other classes are translated to our Unicode tables and
// compiled by PCRE2 in UTF mode, so counted repetitions count characters.
// A search the engine aborts (its backtracking limit, for instance) is no
// match; running out of memory, in compiling or in searching, throws
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::deepseek {

struct V4PatternMatch {
  size_t start = 0;
  size_t end = 0;
  // Byte ranges of the groups; nullopt for a group that did not take part.
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;

  std::string_view group(std::string_view text, size_t index) const;
  bool has_group(size_t index) const { return index < groups.size() && groups[index].has_value(); }
};

class V4Pattern {
 public:
  static std::expected<V4Pattern, std::string> compile(std::string_view pattern);

  V4Pattern(V4Pattern&&) noexcept;
  V4Pattern& operator=(V4Pattern&&) noexcept;
  ~V4Pattern();

  // The leftmost match at or after byte `from` (a character boundary) of
  // `text`, which must be valid UTF-8: it is not checked again here.
  std::optional<V4PatternMatch> find_at(std::string_view text, size_t from) const;
  // Successive non-overlapping matches, left to right; the scan ends at the
  // first aborted search.
  std::vector<V4PatternMatch> find_all(std::string_view text) const;

 private:
  V4Pattern() = default;
  void* code_ = nullptr;  // pcre2_code_8*
  uint32_t group_count_ = 0;
};

// `text` with every pattern metacharacter preceded by a backslash.
std::string escape_pattern_text(std::string_view text);

}  // namespace wkz::deepseek
