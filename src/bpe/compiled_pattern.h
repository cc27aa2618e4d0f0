// CompiledPattern: a PCRE2 pattern compiled (and JIT-compiled) once and
// searched by any number of threads at once. PCRE2 compiled code is read-only
// during matching, so one copy serves every thread; the per-search state
// (match data, JIT stack, match limits) is kept per thread.
//
// Searches run with a limit of backtracking steps: 1,000,000, or 8 per byte
// from the search position to the end when that is more; a search that
// exceeds it, or fails otherwise, reports the engine's error text. Running
// out of memory, in compiling or in searching, throws std::bad_alloc.
//
// A translated pattern is compiled twice: with every class as explicit
// code-point ranges (exact on any text, but PCRE2 scans a class's ranges one
// by one), and with PCRE2's constant-time property tests wherever its tables
// agree with ours (see Pcre2UnicodeGap). A find-all over a text that holds no
// gap character uses the second; both give the same matches there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wkz::bpe {

struct PatternMatch {
  size_t start = 0;
  size_t end = 0;
};

class CompiledPattern {
 public:
  // Compiles a pattern written in the Rust-style syntax of the split patterns
  // (translated to PCRE2 with our Unicode tables first).
  static std::expected<std::unique_ptr<CompiledPattern>, std::string> compile(std::string_view pattern);
  // Compiles a pattern already in PCRE2 syntax, without translation.
  static std::expected<std::unique_ptr<CompiledPattern>, std::string> compile_pcre2(std::string_view pattern);

  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  // The leftmost match at or after byte `from` (clamped to the text's end).
  // `text` must be valid UTF-8 (see wkz::is_valid_utf8 in core/utf8.h) and `from` is moved forward
  // to a character boundary; no offset can make the search fail.
  std::expected<std::optional<PatternMatch>, std::string> find_at(std::string_view text, size_t from) const {
    return find_in(text, from, false);
  }

  // Calls on_match(start, end) for successive leftmost non-overlapping
  // matches (Rust find_iter semantics for empty matches). `text` must be valid
  // UTF-8. Stops at the first engine failure and returns its text.
  template <class F>
  std::expected<void, std::string> for_each_match(std::string_view text, F&& on_match) const {
    const bool native = native_applies(text);
    size_t pos = 0;
    while (pos <= text.size()) {
      auto m = find_in(text, pos, native);
      if (!m) return std::unexpected(std::move(m).error());
      if (!*m) break;
      auto [s, e] = **m;
      on_match(s, e);
      if (e > s) {
        pos = e;
      } else {
        if (e >= text.size()) break;
        pos = e + 1;  // find_at moves it to the next character boundary
      }
    }
    return {};
  }

  const std::string& source() const { return source_; }
  bool has_native_form() const { return native_.code != nullptr; }

 private:
  struct Code {
    void* code = nullptr;  // pcre2_code_8*
    bool jit = false;
  };
  CompiledPattern() = default;
  static std::expected<Code, std::string> compile_code(std::string_view pcre2_text);
  bool native_applies(std::string_view text) const;
  std::expected<std::optional<PatternMatch>, std::string> find_in(std::string_view text, size_t from,
                                                                  bool native) const;

  std::string source_;  // the pattern text as given
  Code exact_;
  Code native_;  // absent when the pattern has no class to translate
};


}  // namespace wkz::bpe
