// Unicode Normalization Form C for tokenizer input (ICU's normalizer).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wkz::tokenizers {

// The NFC form of `text`. Text already in NFC (every ASCII text, most
// precomposed text) is returned as the caller's view without a copy;
// otherwise the normalised copy is written into `storage` and viewed.
// Ill-formed UTF-8 is returned unchanged.
std::string_view normalize_nfc(std::string_view text, std::string& storage);

// Per code point of the Basic Multilingual Plane, its canonical combining
// class where its NFC quick check answers "yes", else kNfcNotYes. A text of
// such code points whose nonzero classes never decrease from one code point
// to the next is in NFC (the quick check of the standard); every code point
// below U+0300 has class 0. Null when ICU cannot give the sets.
inline constexpr uint8_t kNfcNotYes = 0xFF;  // no combining class is 255
const uint8_t* nfc_yes_class_bmp();

// Whether a code point above the Basic Multilingual Plane answers "yes" to
// the NFC quick check and has combining class 0 (emoji, most historic
// scripts): it then neither composes with nor reorders around its
// neighbours. False also when ICU cannot give the sets.
bool nfc_stable_supplementary(uint32_t c);

// Whether well-formed `text`, known to pass the quick check but at the code
// points starting at `offsets` (ascending; their quick check says "maybe" or
// "no"), is in NFC: ICU checks the stretch around each of them, from the
// stable code point before to the one after, once for all the offsets in
// it. False also when it cannot tell.
bool nfc_holds_around(std::string_view text, std::span<const uint32_t> offsets);

// Whether NFC may join the last character of `before` with characters
// written after it (compose with them, or reorder them), and whether it may
// join the first character of `after` with characters written before it.
// False for text that is empty or ill-formed at that end, and when ICU
// cannot tell (it then normalizes nothing either).
bool nfc_may_join_after(std::string_view before);
bool nfc_may_join_before(std::string_view after);

// The length of the start of `after` that NFC joins with the end of
// `before`: that of the stretch of `after` up to the first character
// before which normalization always has a boundary, where the NFC of
// `before` followed by `after` differs from the two normalized apart; 0 where
// it does not. Ill-formed text joins nothing.
size_t nfc_joined_length(std::string_view before, std::string_view after);

}  // namespace wkz::tokenizers
