// The o200k public chat tokenizer: the o200k_base vocabulary with the 60
// special tokens of the public chat block (ids 199,998 to 200,057), which the
// core knows as "<|name|>" and the interface addresses by bare name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "tokenizers/public_core_bpe_encoder.h"

namespace wkz::tokenizers {

inline constexpr TokenId kO200kChatFirstId = 199998;
inline constexpr TokenId kO200kChatLastId = 200057;

// "unused" (199998), "endoftext" (199999), the table names, or "unused_{id}"
// for ids 200000..200057 without a table name; nullopt outside the block.
std::optional<std::string> o200k_chat_name(TokenId id);
// The inverse, by exact comparison; a generated "unused_{n}" name accepts a
// leading "+" and leading zeros but never an id that has a table name.
std::optional<TokenId> o200k_chat_id(std::string_view name);

// Builds the tokenizer from o200k_base rank text (the package data file).
// Rank-text failures come back unchanged; a core failure (two tokens with one
// rank, for example) is INVALID_ARGUMENT with the context "failed to build
// public o200k_base chat tokenizer".
StatusOr<std::shared_ptr<const PublicCoreBPEEncoder>> build_o200k_chat_tokenizer(std::string_view rank_text);

}  // namespace wkz::tokenizers
