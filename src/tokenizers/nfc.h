// Unicode Normalization Form C for tokenizer input (ICU's normalizer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wkz::tokenizers {

// The NFC form of `text`. Text already in NFC (every ASCII text, most
// precomposed text) is returned as the caller's view without a copy;
// otherwise the normalised copy is written into `storage` and viewed.
// Ill-formed UTF-8 is returned unchanged.
std::string_view normalize_nfc(std::string_view text, std::string& storage);

// One bit per code point of the Basic Multilingual Plane (word c / 64, bit
// c % 64), set for the code points that never keep a text from being in NFC
// (quick check "yes", combining class 0): a text of these alone is in NFC.
// Every code point below U+0300 is one. Null when ICU cannot give the sets.
const uint64_t* nfc_stable_bmp_bits();

}  // namespace wkz::tokenizers
