/*
 * Gives access to data files linked into the program as byte ranges between a begin and an end
 * symbol. For each blob a macro generates a small function that returns either a view of those
 * bytes or nullopt, chosen at compile time by a 0 or 1 definition from the build. The public
 * functions at the end only forward to these, so callers see one interface whether or not a file
 * was present.
 */
#include "tokenizers/embedded_data.h"

#include <cstddef>

// Strong references: the blobs live in an archive member that only a strong
// reference pulls into the link. An absent blob is never referenced.
#define WKZ_EMBEDDED_BLOB_PRESENT(name)                                                        \
  extern "C" const char wkz_embedded_##name##_begin[];                                        \
  extern "C" const char wkz_embedded_##name##_end[];                                          \
  namespace wkz::tokenizers::embedded {                                                        \
  static std::optional<std::string_view> blob_##name() {                                       \
    return std::string_view(wkz_embedded_##name##_begin,                                       \
                            static_cast<size_t>(wkz_embedded_##name##_end - wkz_embedded_##name##_begin)); \
  }                                                                                            \
  }
// Declares no symbols, so a build without the file still links.
#define WKZ_EMBEDDED_BLOB_ABSENT(name) \
  namespace wkz::tokenizers::embedded { \
  static std::optional<std::string_view> blob_##name() { return std::nullopt; } \
  }
// The digit at the end of the name is the value of the PRESENT definition, which must therefore be
// exactly 0 or 1.
#define WKZ_EMBEDDED_BLOB_1(name) WKZ_EMBEDDED_BLOB_PRESENT(name)
#define WKZ_EMBEDDED_BLOB_0(name) WKZ_EMBEDDED_BLOB_ABSENT(name)
// Pasting with ## uses an argument as written, without expanding it first. The extra EXPAND step
// turns WKZ_EMBEDDED_QWEN3_PRESENT into 1 before SELECT pastes it, giving
// WKZ_EMBEDDED_BLOB_1(qwen3). Without that step the definition's name would be pasted instead of
// its value.
#define WKZ_EMBEDDED_BLOB_SELECT(name, present) WKZ_EMBEDDED_BLOB_##present(name)
#define WKZ_EMBEDDED_BLOB_EXPAND(name, present) WKZ_EMBEDDED_BLOB_SELECT(name, present)
#define WKZ_EMBEDDED_BLOB(name, upper) WKZ_EMBEDDED_BLOB_EXPAND(name, WKZ_EMBEDDED_##upper##_PRESENT)

#ifndef WKZ_EMBEDDED_QWEN35_PRESENT
#error "embedded_data.cc is compiled with the definitions from src/tokenizers/CMakeLists.txt"
#endif

// These must stay at global scope, because each expansion opens the namespace itself.
WKZ_EMBEDDED_BLOB(qwen3, QWEN3)
WKZ_EMBEDDED_BLOB(qwen35, QWEN35)
WKZ_EMBEDDED_BLOB(glm, GLM)
WKZ_EMBEDDED_BLOB(nemotron3, NEMOTRON3)
WKZ_EMBEDDED_BLOB(kimi, KIMI)
WKZ_EMBEDDED_BLOB(deepseek, DEEPSEEK)
WKZ_EMBEDDED_BLOB(kimi_special_tokens, KIMI_SPECIAL_TOKENS)
WKZ_EMBEDDED_BLOB(deepseek_special_tokens, DEEPSEEK_SPECIAL_TOKENS)
WKZ_EMBEDDED_BLOB(deepseek_split_patterns, DEEPSEEK_SPLIT_PATTERNS)

namespace wkz::tokenizers::embedded {

// The views point straight at static data, so they stay valid for the whole run and nothing is
// copied. Their length comes from the two symbols, so zero bytes inside gzip data do not cut them
// short.
std::optional<std::string_view> qwen3_rank_text() { return blob_qwen3(); }
std::optional<std::string_view> qwen35_rank_text_gzip() { return blob_qwen35(); }
std::optional<std::string_view> glm_rank_text() { return blob_glm(); }
std::optional<std::string_view> nemotron3_rank_text() { return blob_nemotron3(); }
std::optional<std::string_view> kimi_rank_text_gzip() { return blob_kimi(); }
std::optional<std::string_view> deepseek_rank_text_gzip() { return blob_deepseek(); }
std::optional<std::string_view> kimi_special_tokens_json() { return blob_kimi_special_tokens(); }
std::optional<std::string_view> deepseek_special_tokens_json() { return blob_deepseek_special_tokens(); }
std::optional<std::string_view> deepseek_split_patterns_json() { return blob_deepseek_split_patterns(); }

}  // namespace wkz::tokenizers::embedded
