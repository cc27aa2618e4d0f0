/*
 * Defines the accessors for the built-in tokenizers. Each WKZ_BUILTIN line generates an internal
 * function with its own static cell and a builder lambda, and the public accessor of the same stem
 * forwards to it. The cell runs the builder on demand, moves the result into a shared object and
 * returns handles to it.
 */
#include "tokenizers/builtin_tokenizers.h"

#include "tokenizers/embedded_data.h"

namespace wkz::tokenizers {
namespace {

// Cells are created on first use and deliberately never destroyed: a built
// tokenizer must outlive every handle, including ones released during exit.
#define WKZ_BUILTIN(accessor, Type, ...)                                 \
  StatusOr<std::shared_ptr<const Type>> accessor##_impl() {              \
    static auto& cell = *new BuiltinTokenizerCell<Type>();                            \
    return cell.get([] { return __VA_ARGS__; });                         \
  }

// Every line expands to a separate function, so each variant has its own cell: building k2_base
// neither builds nor blocks k2_thinking, and a failure in one leaves the others as they were.
WKZ_BUILTIN(kimi_k2_base, KimiTokenizer, build_kimi_tokenizer(KimiTokenizerVariant::k2_base))
WKZ_BUILTIN(kimi_k2_thinking, KimiTokenizer, build_kimi_tokenizer(KimiTokenizerVariant::k2_thinking))
WKZ_BUILTIN(kimi_k2_5, KimiTokenizer, build_kimi_tokenizer(KimiTokenizerVariant::k2_5))
WKZ_BUILTIN(deepseek_v3, DeepSeekTokenizer, build_deepseek_tokenizer(DeepSeekTokenizerVariant::V3))
WKZ_BUILTIN(deepseek_r1, DeepSeekTokenizer, build_deepseek_tokenizer(DeepSeekTokenizerVariant::R1))
WKZ_BUILTIN(deepseek_v31, DeepSeekTokenizer, build_deepseek_tokenizer(DeepSeekTokenizerVariant::V31))
WKZ_BUILTIN(deepseek_v4, DeepSeekTokenizer, build_deepseek_tokenizer(DeepSeekTokenizerVariant::V4))
WKZ_BUILTIN(deepseek_v41, DeepSeekTokenizer, build_deepseek_tokenizer(DeepSeekTokenizerVariant::V41))
WKZ_BUILTIN(qwen3, Qwen3Tokenizer, build_qwen3_tokenizer())
WKZ_BUILTIN(qwen35, Qwen35Tokenizer, build_qwen35_tokenizer())
WKZ_BUILTIN(glm, GlmTokenizer, build_glm_tokenizer())
WKZ_BUILTIN(nemotron3, Nemotron3Tokenizer, [&]() -> StatusOr<Nemotron3Tokenizer> {
  // This lambda is called inside the cell's builder, so the embedded text is looked up when a
  // build runs, not at load time.
  auto text = embedded::nemotron3_rank_text();
  // Returning an error leaves the cell open, so a later call repeats the lookup instead of getting
  // a stored failure.
  if (!text) {
    return status_error(CanonicalCode::kNotFound,
                        "the Nemotron 3 vocabulary is not embedded in this build (vocab/nemotron3.tiktoken was "
                        "missing when it was configured)");
  }
  return build_nemotron3_tokenizer(*text);
}())
#undef WKZ_BUILTIN

}  // namespace

// The first call to an accessor pays for the whole build, and threads arriving meanwhile sleep
// until it ends. If it fails, the woken threads try again, one building at a time. Once complete,
// a call costs an atomic load and a handle copy.
StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_base_tokenizer() { return kimi_k2_base_impl(); }
StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_thinking_tokenizer() { return kimi_k2_thinking_impl(); }
StatusOr<std::shared_ptr<const KimiTokenizer>> kimi_k2_5_tokenizer() { return kimi_k2_5_impl(); }
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v3_tokenizer() { return deepseek_v3_impl(); }
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_r1_tokenizer() { return deepseek_r1_impl(); }
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v31_tokenizer() { return deepseek_v31_impl(); }
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v4_tokenizer() { return deepseek_v4_impl(); }
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> deepseek_v41_tokenizer() { return deepseek_v41_impl(); }
StatusOr<std::shared_ptr<const Qwen3Tokenizer>> qwen3_tokenizer() { return qwen3_impl(); }
StatusOr<std::shared_ptr<const Qwen35Tokenizer>> qwen35_tokenizer() { return qwen35_impl(); }
StatusOr<std::shared_ptr<const GlmTokenizer>> glm_tokenizer() { return glm_impl(); }
StatusOr<std::shared_ptr<const Nemotron3Tokenizer>> nemotron3_tokenizer() { return nemotron3_impl(); }

}  // namespace wkz::tokenizers
