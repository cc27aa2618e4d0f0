#include "bpe/compiled_pattern.h"

#include <algorithm>

#include "bpe/pattern_translation.h"
#include "bpe/pcre2_memory.h"
#include "bpe/pcre2_unicode_gap.h"

namespace wkz::bpe {
namespace {

constexpr uint64_t kMatchLimit = 1'000'000;
// One search may run over the rest of the text and back off again: at the
// start of a megabyte of blanks before "x", "\s*[\r\n]+" takes about one
// step per byte before "\s+(?!\S)" matches. The limit grows with the bytes
// searched so such a search completes in linear time; a runaway (exponential)
// search still stops.
constexpr uint64_t kMatchStepsPerByte = 8;

uint32_t match_limit_for(size_t searched_bytes) {
  uint64_t steps = std::max<uint64_t>(kMatchLimit, kMatchStepsPerByte * uint64_t{searched_bytes});
  return static_cast<uint32_t>(std::min<uint64_t>(steps, UINT32_MAX));
}

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool jit_available() {
  static const bool available = [] {
    uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

// Per-thread search state, shared by every pattern the thread searches. The
// match data holds only the overall match; the JIT stack grows up to 8 MiB so
// long runs under a look-ahead do not fail where a backtracking engine with a
// heap stack would succeed. A state that cannot be allocated throws
// std::bad_alloc, and the thread's next search tries again.
struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadState() {
    try {
      data = non_null_or_bad_alloc(pcre2_match_data_create(1, nullptr));
      context = non_null_or_bad_alloc(pcre2_match_context_create(nullptr));
      // Without JIT support there is no JIT stack to make.
      if (jit_available()) jit_stack = non_null_or_bad_alloc(pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr));
    } catch (...) {
      free_all();
      throw;
    }
    pcre2_set_match_limit(context, static_cast<uint32_t>(kMatchLimit));
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadState() { free_all(); }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  void free_all() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::expected<std::unique_ptr<CompiledPattern>, std::string> CompiledPattern::compile(std::string_view pattern) {
  auto exact_text = translate_pattern(pattern, ClassForm::kExplicit);
  if (!exact_text) return std::unexpected(std::move(exact_text).error());
  auto exact = compile_code(*exact_text);
  if (!exact) return std::unexpected(std::move(exact).error());
  auto out = std::unique_ptr<CompiledPattern>(new CompiledPattern());
  out->source_ = std::string(pattern);
  out->exact_ = *exact;
  auto native_text = translate_pattern(pattern, ClassForm::kNative);
  if (native_text && *native_text != *exact_text) {
    // Should PCRE2 refuse the native form, the exact form serves alone.
    if (auto native = compile_code(*native_text)) out->native_ = *native;
  }
  return out;
}

std::expected<std::unique_ptr<CompiledPattern>, std::string> CompiledPattern::compile_pcre2(
    std::string_view pattern) {
  auto code = compile_code(pattern);
  if (!code) return std::unexpected(std::move(code).error());
  auto out = std::unique_ptr<CompiledPattern>(new CompiledPattern());
  out->source_ = std::string(pattern);
  out->exact_ = *code;
  return out;
}

std::expected<CompiledPattern::Code, std::string> CompiledPattern::compile_code(std::string_view pcre2_text) {
  pcre2_compile_context* cctx = non_null_or_bad_alloc(pcre2_compile_context_create(nullptr));
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre2_text.data()), pcre2_text.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) {
    throw_if_pcre2_out_of_memory(error);
    return std::unexpected("error compiling pattern: " + pcre2_error_text(error) + " at offset " +
                           std::to_string(offset));
  }
  // Without JIT support the interpreter runs the same pattern, only slower.
  return Code{code, pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0};
}

CompiledPattern::~CompiledPattern() {
  pcre2_code_free(static_cast<pcre2_code*>(exact_.code));
  pcre2_code_free(static_cast<pcre2_code*>(native_.code));
}

bool CompiledPattern::native_applies(std::string_view text) const {
  return native_.code != nullptr && !Pcre2UnicodeGap::get().touches(text);
}

std::expected<std::optional<PatternMatch>, std::string> CompiledPattern::find_in(std::string_view text,
                                                                                 size_t from, bool native) const {
  if (from > text.size()) from = text.size();
  while (from < text.size() && is_continuation(static_cast<unsigned char>(text[from]))) ++from;
  ThreadState& st = thread_state();
  const Code& c = native ? native_ : exact_;
  auto* code = static_cast<pcre2_code*>(c.code);
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  pcre2_set_match_limit(st.context, match_limit_for(text.size() - from));
  int rc = c.jit ? pcre2_jit_match(code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, st.data, st.context)
                 : pcre2_match(code, subject, text.size(), from, PCRE2_NO_UTF_CHECK, st.data, st.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<PatternMatch>();
  throw_if_pcre2_out_of_memory(rc);
  if (rc < 0) return std::unexpected(pcre2_error_text(rc));
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
  return std::optional<PatternMatch>(PatternMatch{ov[0], ov[1]});
}

}  // namespace wkz::bpe
