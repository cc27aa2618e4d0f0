/*
 * Replaces each special-token name in place with the text its id decodes to, so the order and
 * number of entries stay the same.
 */
#include "tokenizers/special_token_spellings.h"

namespace wkz::tokenizers {

std::vector<std::string> special_token_spellings(const ChatTokenizer& tokenizer) {
  std::vector<std::string> names = tokenizer.special_tokens();
  for (std::string& name : names) {
    if (auto id = tokenizer.encode_special(name)) {
      const TokenId one[1] = {*id};
      if (auto bytes = tokenizer.decode_strict(one)) {
        name = std::move(*bytes);
        continue;
      }
    }
    // The size test keeps front() and back() off an empty name.
    if (!(name.size() >= 2 && name.front() == '<' && name.back() == '>')) name = "<|" + name + "|>";
  }
  return names;
}

}  // namespace wkz::tokenizers
