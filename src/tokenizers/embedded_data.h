// The data compiled into the module: five vocabularies (three of them gzip)
// and the Kimi and DeepSeek metadata documents.
#pragma once

#include <optional>
#include <string_view>

namespace wkz::tokenizers::embedded {

// nullopt when the build had no such file (see src/tokenizers/CMakeLists.txt).
std::optional<std::string_view> qwen3_rank_text();
std::optional<std::string_view> qwen35_rank_text_gzip();
std::optional<std::string_view> glm_rank_text();
std::optional<std::string_view> nemotron3_rank_text();
std::optional<std::string_view> kimi_rank_text_gzip();
std::optional<std::string_view> deepseek_rank_text_gzip();
std::optional<std::string_view> kimi_special_tokens_json();
std::optional<std::string_view> deepseek_special_tokens_json();
std::optional<std::string_view> deepseek_split_patterns_json();

}  // namespace wkz::tokenizers::embedded
