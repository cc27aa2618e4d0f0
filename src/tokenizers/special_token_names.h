// The special-token lookups of a tokenizer whose special ids are named by its
// own data (Kimi, DeepSeek): every accepted name, bare or spelled, to its id,
// and each id's bare name and spelling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/rank_map.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::tokenizers {

struct SpecialTokenNames {
  boost::unordered_flat_map<std::string, TokenId, bpe::StringHash, std::equal_to<>> aliases;
  boost::unordered_flat_map<TokenId, std::string> names_by_id;
  boost::unordered_flat_map<TokenId, std::string> spellings_by_id;

  // The ChatTokenizer operations of the same names.
  TokenizerResult<TokenId> encode_special(std::string_view name) const {
    auto it = aliases.find(name);
    if (it == aliases.end()) return std::unexpected(TokenizerError::special_token_not_found(name));
    return it->second;
  }
  std::optional<std::string> decode_special(TokenId id) const {
    auto it = names_by_id.find(id);
    if (it == names_by_id.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string_view> special_token_spelling(TokenId id) const {
    auto it = spellings_by_id.find(id);
    if (it == spellings_by_id.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::vector<std::string> special_tokens() const {
    std::vector<std::string> names;
    names.reserve(names_by_id.size());
    for (const auto& [id, name] : names_by_id) names.push_back(name);
    return names;
  }
};

}  // namespace wkz::tokenizers
