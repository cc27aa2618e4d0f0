/*
 * Turns a broken-invariant text into a thrown BrokenInvariant, never returning.
 */
#include "media/torch/broken_invariant.h"

namespace wkz::torch_stable {

void broken_invariant(const std::string& text) { throw BrokenInvariant(text); }

}  // namespace wkz::torch_stable
