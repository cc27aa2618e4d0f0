// Unicode Normalization Form C for tokenizer input (ICU's normalizer).
#pragma once

#include <string>
#include <string_view>

namespace wkz::tokenizers {

// The NFC form of `text`. Text already in NFC (every ASCII text, most
// precomposed text) is returned as the caller's view without a copy;
// otherwise the normalised copy is written into `storage` and viewed.
// Ill-formed UTF-8 is returned unchanged.
std::string_view normalize_nfc(std::string_view text, std::string& storage);

}  // namespace wkz::tokenizers
