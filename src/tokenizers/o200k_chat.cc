/*
 * Gives each id from 199998 to 200057 a bare name, maps names back to ids, and builds the encoder
 * whose special tokens carry those names. Both directions share one table and fall back to a
 * generated "unused_{id}", so a name produced here resolves to the id it came from. The builder
 * parses the rank text, wraps each name in "<|" and "|>" for the core, and passes the finished
 * core to PublicCoreBPEEncoder.
 */
#include "tokenizers/o200k_chat.h"

#include <array>
#include <utility>

#include "tokenizers/rank_text.h"

namespace wkz::tokenizers {
namespace {

// Ids 200000..200057 with a name of their own; the rest are "unused_{id}".
constexpr std::array<std::pair<TokenId, std::string_view>, 17> kNamedIds = {{
    {200000, "message_user"},
    {200001, "message_model"},
    {200002, "message_system"},
    {200003, "message_tool"},
    {200004, "content_text"},
    {200005, "content_image"},
    {200006, "content_model_end_sampling"},
    {200008, "content_thinking"},
    {200010, "end_message"},
    {200020, "content_audio_input"},
    {200022, "content_tool_error"},
    {200023, "audio"},
    {200024, "content_xml"},
    {200028, "begin_of_text"},
    {200043, "audio_end"},
    {200049, "content_invoke_tool_json"},
    {200057, "content_invoke_tool_text"},
}};

std::optional<std::string_view> table_name(TokenId id) {
  for (const auto& [named, name] : kNamedIds) {
    if (named == id) return name;
  }
  return std::nullopt;
}

std::optional<uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the value below 2^32 before the next multiplication, so the
    // 64-bit sum cannot wrap on long input.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<std::string> o200k_chat_name(TokenId id) {
  if (id == 199998) return std::string("unused");
  if (id == 199999) return std::string("endoftext");
  if (id < 200000 || id > kO200kChatLastId) return std::nullopt;
  if (auto name = table_name(id)) return std::string(*name);
  return "unused_" + std::to_string(id);
}

std::optional<TokenId> o200k_chat_id(std::string_view name) {
  for (const auto& [id, table] : kNamedIds) {
    if (table == name) return id;
  }
  if (name == "unused") return 199998;
  if (name == "endoftext") return 199999;
  constexpr std::string_view kPrefix = "unused_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  auto value = parse_u32(name.substr(kPrefix.size()));
  // Refusing ids that have a table name leaves them one name: "unused_200010" fails because 200010
  // is "end_message", while "unused_200007" and "unused_+0200007" both give 200007.
  if (!value || *value < 200000 || *value > kO200kChatLastId || table_name(*value)) return std::nullopt;
  return *value;
}

StatusOr<std::shared_ptr<const PublicCoreBPEEncoder>> build_o200k_chat_tokenizer(std::string_view rank_text) {
  WKZ_ASSIGN_OR_RETURN(bpe::ByteRanks ranks, load_rank_text(rank_text));
  bpe::SpecialRanks specials;
  specials.reserve(kO200kChatLastId - kO200kChatFirstId + 1);
  for (TokenId id = kO200kChatFirstId; id <= kO200kChatLastId; ++id) {
    // The dereference relies on o200k_chat_name naming every id between the two constants, so its
    // own bounds must change together with them.
    specials.insert_or_assign("<|" + *o200k_chat_name(id) + "|>", id);
  }
  auto core = with_context(regex_error_status(bpe::CoreBPE::create(std::move(ranks), std::move(specials), bpe::kO200kPattern),
                                              CanonicalCode::kInvalidArgument),
                           "failed to build public o200k_base chat tokenizer");
  if (!core) return std::unexpected(std::move(core).error());
  return PublicCoreBPEEncoder::create(CoreBPEHandle(std::move(*core)));
}

}  // namespace wkz::tokenizers
