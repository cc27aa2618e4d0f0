// The special tokens of a tokenizer written as literal text, in the order of
// special_tokens(): the exact text each token stands for in input and decodes
// to ("<|im_end|>", "[BOS]", "<｜begin▁of▁sentence｜>").
#pragma once

#include <string>
#include <vector>

#include "tokenizers/chat_tokenizer.h"

namespace wkz::tokenizers {

// Each name is resolved to its id and the id decoded to its bytes, which for
// every tokenizer of this system are the token's spelling. Should a name fail
// to resolve or decode, it is written as "<|name|>" (kept as is when it
// already reads "<...>").
std::vector<std::string> special_token_spellings(const ChatTokenizer& tokenizer);

}  // namespace wkz::tokenizers
