/*
 * Holds the settings and special-token lists of five model families and combines them with rank
 * text into tokenizers. A builder gets the rank text from embedded data or from its caller, passes
 * it with the family's config and token list to FixedCoreBPEEncoder::build, and wraps the encoder
 * in the family's class. Token lists are rebuilt on every build, while the configs are
 * namespace-scope constants, which meets the encoder's need for a config that outlives it. Order
 * inside the spelling arrays is data: except for Harmony's explicit pairs, a token's id follows
 * from its position.
 */
#include "tokenizers/fixed_families.h"

#include <array>

#include "tokenizers/embedded_data.h"
#include "tokenizers/gzip_text.h"

namespace wkz::tokenizers {

// The rank count 151643 is also the first id passed in qwen3_special_tokens, so the specials
// number on directly after that many ranks. The two must change together.
const FixedTokenizerConfig kQwen3Config{151643,       "Qwen3",           kQwen3Pattern, "im_end", "",
                                        Normalization::kNfc, true, SpecialScannerMode::kLongestMatch};
// Qwen3.5 and GLM hold tokens that lowest-rank-first merging never forms (see
// FixedTokenizerConfig::core_opts), so they merge with the adaptive BPE.
constexpr bpe::TokenizerOpts kClassicMergeOpts{.use_rank_map = true, .use_adaptive_bpe = true,
                                               .use_backtrack_bpe = false};
// As with Qwen3, 248044 must stay equal to the first id used in qwen35_special_tokens.
const FixedTokenizerConfig kQwen35Config{248044,       "Qwen3.5",         kQwen35Pattern, "im_end", "",
                                         Normalization::kNfc, true, SpecialScannerMode::kLongestMatch,
                                         kClassicMergeOpts};
// 154820 is likewise the first id in glm_special_tokens. With kNone the encoder reports that it
// encodes text verbatim, which the two Qwen configs with kNfc do not.
const FixedTokenizerConfig kGlmConfig{154820,       "GLM",             kGlmPattern, "endoftext", "",
                                      Normalization::kNone, true, SpecialScannerMode::kCoreBpe, kClassicMergeOpts};
// Here the rank count is not the first special id: nemotron3_special_tokens fills ids 0 to 999
// instead of counting on from 131072.
const FixedTokenizerConfig kNemotron3Config{131072, "Nemotron", kNemotronPattern, "im_end", "<s>",
                                            Normalization::kNone, false, SpecialScannerMode::kDisabled};
// std::nullopt lifts the rank count requirement, so rank text of another size is not rejected for
// its count.
const FixedTokenizerConfig kHarmonyConfig{std::nullopt, "the public Harmony", bpe::kO200kPattern, "endoftext",
                                          "startoftext", Normalization::kNone, true, SpecialScannerMode::kCoreBpe};

namespace {

// Shared by Qwen3 and Qwen3.5, with the index as id offset: "<|im_end|>" at index 2 becomes 151645
// in the first and 248046 in the second. Inserting or reordering an entry shifts ids in both
// families.
constexpr std::array<std::string_view, 26> kQwen3Spellings = {
    "<|endoftext|>",    "<|im_start|>",   "<|im_end|>",     "<|object_ref_start|>", "<|object_ref_end|>",
    "<|box_start|>",    "<|box_end|>",    "<|quad_start|>", "<|quad_end|>",         "<|vision_start|>",
    "<|vision_end|>",   "<|vision_pad|>", "<|image_pad|>",  "<|video_pad|>",        "<tool_call>",
    "</tool_call>",     "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",       "<|fim_pad|>",
    "<|repo_name|>",    "<|file_sep|>",   "<tool_response>", "</tool_response>",    "<think>",
    "</think>"};

// These follow the 26 shared spellings, so "<|audio_start|>" gets 248044 + 26 = 248070 and the
// last entry gets 248076.
constexpr std::array<std::string_view, 7> kQwen35ExtraSpellings = {
    "<|audio_start|>", "<|audio_end|>", "<tts_pad>", "<tts_text_bos>", "<tts_text_eod>", "<tts_text_bos_single>",
    "<|audio_pad|>"};

// The index is the offset from 154820: "/nothink" at index 31 becomes 154851, and the last entry
// becomes 154855.
constexpr std::array<std::string_view, 36> kGlmSpellings = {
    "<|endoftext|>",        "[MASK]",          "[gMASK]",           "[sMASK]",
    "<sop>",                "<eop>",           "<|system|>",        "<|user|>",
    "<|assistant|>",        "<|observation|>", "<|begin_of_image|>", "<|end_of_image|>",
    "<|begin_of_video|>",   "<|end_of_video|>", "<|begin_of_audio|>", "<|end_of_audio|>",
    "<|begin_of_transcription|>", "<|end_of_transcription|>", "<|code_prefix|>", "<|code_middle|>",
    "<|code_suffix|>",      "<think>",         "</think>",          "<tool_call>",
    "</tool_call>",         "<tool_response>", "</tool_response>",  "<arg_key>",
    "</arg_key>",           "<arg_value>",     "</arg_value>",      "/nothink",
    "<|begin_of_box|>",     "<|end_of_box|>",  "<|image|>",         "<|video|>"};

// Numbering starts at 0, so the index is the id itself: "<|im_end|>" is 11 and "<think>" is 12.
constexpr std::array<std::string_view, 18> kNemotronNamedSpellings = {
    "<unk>",           "<s>",           "</s>",          "[INST]",         "[/INST]",          "[AVAILABLE_TOOLS]",
    "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "<|im_start|>",  "<|im_end|>",
    "<think>",         "</think>",      "<tool_call>",   "</tool_call>",   "<tool_response>",  "</tool_response>"};

// Ids are written out here, so a row's position has no effect on its id.
constexpr std::array<std::pair<TokenId, std::string_view>, 21> kHarmonySpecials = {{
    {199998, "<|startoftext|>"},      {199999, "<|endoftext|>"},        {200000, "<|reserved_200000|>"},
    {200001, "<|reserved_200001|>"},  {200002, "<|return|>"},           {200003, "<|constrain|>"},
    {200004, "<|reserved_200004|>"},  {200005, "<|channel|>"},          {200006, "<|start|>"},
    {200007, "<|end|>"},              {200008, "<|message|>"},          {200009, "<|reserved_200009|>"},
    {200010, "<|reserved_200010|>"},  {200011, "<|reserved_200011|>"},  {200012, "<|call|>"},
    {200013, "<|reserved_200013|>"},  {200014, "<|reserved_200014|>"},  {200015, "<|reserved_200015|>"},
    {200016, "<|reserved_200016|>"},  {200017, "<|reserved_200017|>"},  {200018, "<|endofprompt|>"},
}};

// `first_id` is the id of out[0], not of the first spelling in this range, because the offset is
// the current size of `out`. A second call on the same vector must therefore pass the same
// `first_id` to count on without a gap or a repeat.
template <class Range>
void append_numbered(std::vector<SpecialTokenEntry>& out, TokenId first_id, const Range& spellings) {
  for (const auto& spelling : spellings) {
    out.push_back({static_cast<TokenId>(first_id + out.size()), std::string(spelling)});
  }
}

// Returning the bare std::unexpected lets builders with different result types share this one
// error.
std::unexpected<Status> missing_vocabulary(std::string_view vocabulary, std::string_view file) {
  return status_error(CanonicalCode::kNotFound, "the " + std::string(vocabulary) +
                                                    " vocabulary is not embedded in this build (" +
                                                    std::string(file) + " was missing when it was configured)");
}

}  // namespace

// With no further spellings the list is the 26 built-in ones, ids 151643 to 151668. Further
// spellings keep the caller's order, and duplicates are not filtered out here.
std::vector<SpecialTokenEntry> qwen3_special_tokens(std::span<const std::string> further_spellings) {
  std::vector<SpecialTokenEntry> entries;
  entries.reserve(kQwen3Spellings.size() + further_spellings.size());
  append_numbered(entries, 151643, kQwen3Spellings);
  // The first id is repeated on purpose: `entries` already holds 26 items, so the first further
  // spelling gets 151643 + 26 = 151669.
  append_numbered(entries, 151643, further_spellings);
  return entries;
}

std::vector<SpecialTokenEntry> qwen35_special_tokens() {
  std::vector<SpecialTokenEntry> entries;
  append_numbered(entries, 248044, kQwen3Spellings);
  append_numbered(entries, 248044, kQwen35ExtraSpellings);
  return entries;
}

std::vector<SpecialTokenEntry> glm_special_tokens() {
  std::vector<SpecialTokenEntry> entries;
  append_numbered(entries, 154820, kGlmSpellings);
  return entries;
}

std::vector<SpecialTokenEntry> nemotron3_special_tokens() {
  std::vector<SpecialTokenEntry> entries;
  entries.reserve(1000);
  append_numbered(entries, 0, kNemotronNamedSpellings);
  // Starts at 18, after the named tokens, and fills the rest of the block with names that carry
  // the id itself, from "<SPECIAL_18>" to "<SPECIAL_999>".
  for (TokenId id = static_cast<TokenId>(entries.size()); id < 1000; ++id) {
    entries.push_back({id, "<SPECIAL_" + std::to_string(id) + ">"});
  }
  return entries;
}

std::vector<SpecialTokenEntry> harmony_special_tokens() {
  std::vector<SpecialTokenEntry> entries;
  for (const auto& [id, spelling] : kHarmonySpecials) entries.push_back({id, std::string(spelling)});
  return entries;
}

// Nests the encoder's own text inside the wrapper's name, as in "Qwen3Tokenizer { inner: ... }".
void FixedFamilyTokenizer::fmt(std::string& out) const {
  out += type_name_;
  out += " { inner: ";
  inner_.fmt(out);
  out += " }";
}

// The shared last step for embedded and caller-supplied ranks. A failure from the encoder's build
// is returned before a wrapper exists.
StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer_from(std::string_view rank_text,
                                                    std::span<const std::string> further_spellings) {
  WKZ_ASSIGN_OR_RETURN(auto inner,
                       FixedCoreBPEEncoder::build(kQwen3Config, rank_text, qwen3_special_tokens(further_spellings)));
  return Qwen3Tokenizer(std::move(inner));
}

StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer_from(std::string_view rank_text) {
  WKZ_ASSIGN_OR_RETURN(auto inner, FixedCoreBPEEncoder::build(kQwen35Config, rank_text, qwen35_special_tokens()));
  return Qwen35Tokenizer(std::move(inner));
}

StatusOr<GlmTokenizer> build_glm_tokenizer_from(std::string_view rank_text) {
  WKZ_ASSIGN_OR_RETURN(auto inner, FixedCoreBPEEncoder::build(kGlmConfig, rank_text, glm_special_tokens()));
  return GlmTokenizer(std::move(inner));
}

StatusOr<Qwen3Tokenizer> build_qwen3_tokenizer(std::span<const std::string> further_spellings) {
  auto text = embedded::qwen3_rank_text();
  if (!text) return missing_vocabulary("Qwen3", "vocab/qwen3.tiktoken");
  return build_qwen3_tokenizer_from(*text, further_spellings);
}

// Unlike the Qwen3 and GLM ranks, these are embedded compressed, so a build can also fail while
// decompressing, with a message separate from the one for an absent vocabulary.
StatusOr<Qwen35Tokenizer> build_qwen35_tokenizer() {
  auto blob = embedded::qwen35_rank_text_gzip();
  if (!blob) return missing_vocabulary("Qwen3.5", "vocab/qwen35.tiktoken");
  // The decompressed text is a local, so the view passed on below is valid only until this
  // function returns.
  WKZ_ASSIGN_OR_RETURN(std::string text,
                       io_error_context(gunzip_utf8(*blob), "decompressing embedded Qwen3.5 tiktoken ranks"));
  return build_qwen35_tokenizer_from(text);
}

StatusOr<GlmTokenizer> build_glm_tokenizer() {
  auto text = embedded::glm_rank_text();
  if (!text) return missing_vocabulary("GLM", "vocab/glm.tiktoken");
  return build_glm_tokenizer_from(*text);
}

// Takes its ranks from the caller, so there is no embedded lookup and no missing-vocabulary error.
StatusOr<Nemotron3Tokenizer> build_nemotron3_tokenizer(std::string_view rank_text) {
  WKZ_ASSIGN_OR_RETURN(auto inner,
                       FixedCoreBPEEncoder::build(kNemotron3Config, rank_text, nemotron3_special_tokens()));
  return Nemotron3Tokenizer(std::move(inner));
}

StatusOr<HarmonyTokenizer> build_harmony_tokenizer(std::string_view o200k_rank_text) {
  WKZ_ASSIGN_OR_RETURN(auto inner,
                       FixedCoreBPEEncoder::build(kHarmonyConfig, o200k_rank_text, harmony_special_tokens()));
  return HarmonyTokenizer(std::move(inner));
}

}  // namespace wkz::tokenizers
