// libFuzzer target over the output parser of every family and preset, driven
// through the ParseSession that the Python parser objects use. Each session is
// made by the renderer's new_parser_for over a conversation that declares
// tools and already holds a tool call, so schema-typed arguments and seeded
// tool-call ids are in play.
//
// Input: byte 0 picks the configuration; byte 1 picks how the ids are spelled
// (bit 0) and where the stream is split into two pushes (the other bits); the
// rest are the ids:
//   raw:    4 bytes per id (little endian), taken modulo the family's id range
//           plus a margin of unknown ids;
//   biased: one byte per id, an index into the family's special tokens and the
//           ids of its markup pieces; 0xFF takes the next 3 bytes as a raw id.
// The seed corpus holds, per configuration, real answers (the trainable runs
// of an SFT rendering) spelled raw, so mutations start from real markup, and
// a few streams that fail on bad UTF-8 around "<think>".
//
// Checks per input, beyond running clean under ASan and UBSan:
// - the stream gives the same outcome pushed whole, pushed in two parts and
//   pushed again on the same session (a failure must leave nothing behind);
// - a failure has a text and sampled tokens that are a non-empty run of the
//   ids pushed; a failed push leaves the caller's update list as it was;
// - after every stream the session is as new: no consumed ids, progress at
//   zero, the tool-call registry back at its seed, the parser complete or not
//   as a fresh one is;
// - completed messages hold valid UTF-8, and every tool call has an id that
//   is unique in the stream and not one the conversation already used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chat/message.h"
#include "core/utf8.h"
#include "formats/deepseek/renderer.h"
#include "formats/deepseek/v4_renderer.h"
#include "formats/glm/renderer.h"
#include "formats/harmony/renderer.h"
#include "formats/kimi/k2.h"
#include "formats/qwen/renderer.h"
#include "formats/v0/renderer.h"
#include "fuzz_support.h"
#include "render/chat_renderer.h"
#include "tokenizers/builtin_tokenizers.h"
#include "tokenizers/fixed_families.h"
#include "tokenizers/o200k_chat.h"

namespace {

using namespace wkz;
using fuzzing::check;
using fuzzing::fail;
using render::ParseSession;
using render::ParseUpdates;
using tokenizers::ChatTokenizerHandle;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Built>
ChatTokenizerHandle handle_of(Built built, std::string_view name) {
  if (!built) fail(name, built.error().to_string());
  return ChatTokenizerHandle(std::move(*built));
}

const std::string& o200k_ranks() {
  static const std::string text = read_file(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken");
  return text;
}

struct Configuration {
  std::string name;
  std::unique_ptr<render::ChatRenderer> renderer;
};

std::unique_ptr<render::ChatRenderer> qwen(ChatTokenizerHandle tokenizer, qwen::QwenDialect dialect,
                                           qwen::QwenThinkingMode mode) {
  return std::make_unique<qwen::QwenRenderer>(std::move(tokenizer), qwen::QwenRendererOptions{dialect, mode, true, {}});
}

// Every family, with each setting that changes how its parser reads.
std::vector<Configuration> make_configurations() {
  using qwen::QwenDialect;
  using qwen::QwenThinkingMode;
  auto o200k = handle_of(tokenizers::build_o200k_chat_tokenizer(o200k_ranks()), "o200k");
  auto harmony_built = tokenizers::build_harmony_tokenizer(o200k_ranks());
  if (!harmony_built) fail("harmony", harmony_built.error().to_string());
  ChatTokenizerHandle harmony_tokenizer = std::make_shared<tokenizers::HarmonyTokenizer>(std::move(*harmony_built));
  auto qwen3 = handle_of(tokenizers::qwen3_tokenizer(), "qwen3");
  auto qwen35 = handle_of(tokenizers::qwen35_tokenizer(), "qwen35");
  auto nemotron = handle_of(tokenizers::nemotron3_tokenizer(), "nemotron3");
  auto kimi_k2 = handle_of(tokenizers::kimi_k2_thinking_tokenizer(), "kimi k2");
  auto kimi_k25 = handle_of(tokenizers::kimi_k2_5_tokenizer(), "kimi k2.5");
  auto glm = handle_of(tokenizers::glm_tokenizer(), "glm");
  auto v3 = handle_of(tokenizers::deepseek_v3_tokenizer(), "deepseek v3");
  auto r1 = handle_of(tokenizers::deepseek_r1_tokenizer(), "deepseek r1");
  auto v31 = handle_of(tokenizers::deepseek_v31_tokenizer(), "deepseek v3.1");
  auto v4 = handle_of(tokenizers::deepseek_v4_tokenizer(), "deepseek v4");
  auto v41 = handle_of(tokenizers::deepseek_v41_tokenizer(), "deepseek v4.1");

  std::vector<Configuration> list;
  auto add = [&](std::string name, std::unique_ptr<render::ChatRenderer> renderer) {
    list.push_back(Configuration{std::move(name), std::move(renderer)});
  };
  add("v0", std::make_unique<v0::V0Renderer>(o200k));
  auto gpt_oss = harmony::GptOssRenderer::create(harmony_tokenizer, harmony::HarmonyReasoningEffort::kLow,
                                                 "2025-01-31", std::nullopt);
  if (!gpt_oss) fail("harmony", "renderer");
  add("harmony", std::move(*gpt_oss));
  add("qwen3", qwen(qwen3, QwenDialect::kQwen3, QwenThinkingMode::kEnabled));
  add("qwen3_vision", qwen(qwen3, QwenDialect::kQwen3, QwenThinkingMode::kOpened));
  add("qwen3_instruct", qwen(qwen3, QwenDialect::kQwen3, QwenThinkingMode::kDisabled));
  add("qwen35", qwen(qwen35, QwenDialect::kQwen35, QwenThinkingMode::kOpened));
  add("qwen35_disable_thinking", qwen(qwen35, QwenDialect::kQwen35, QwenThinkingMode::kEmptyBlock));
  add("qwen38", qwen(qwen35, QwenDialect::kQwen38, QwenThinkingMode::kOpened));
  add("qwen38_disable_thinking", qwen(qwen35, QwenDialect::kQwen38, QwenThinkingMode::kEmptyBlock));
  add("nemotron3", qwen(nemotron, QwenDialect::kNemotron3, QwenThinkingMode::kOpened));
  add("nemotron3_ultra_disable_thinking", qwen(nemotron, QwenDialect::kNemotron3Ultra, QwenThinkingMode::kEmptyBlock));
  add("kimi_k2", std::make_unique<kimi::KimiK2Renderer>(kimi_k2, true));
  add("kimi_k25", std::make_unique<kimi::KimiK25Renderer>(kimi_k25, true, true));
  add("kimi_k25_instruct", std::make_unique<kimi::KimiK25Renderer>(kimi_k25, false, true));
  add("glm52", std::make_unique<glm::GlmRenderer>(glm, glm::GlmVariant::kGlm52, 0, true));
  add("glm53_flash", std::make_unique<glm::GlmRenderer>(glm, glm::GlmVariant::kGlm53Flash, 1, false));
  add("deepseek_v3", std::make_unique<deepseek::DeepSeekRenderer>(v3, deepseek::DeepSeekVariant::kV3));
  add("deepseek_r1", std::make_unique<deepseek::DeepSeekRenderer>(r1, deepseek::DeepSeekVariant::kR1));
  add("deepseek_v31", std::make_unique<deepseek::DeepSeekRenderer>(v31, deepseek::DeepSeekVariant::kV31));
  add("deepseek_v31_thinking",
      std::make_unique<deepseek::DeepSeekRenderer>(v31, deepseek::DeepSeekVariant::kV31Thinking));
  add("deepseek_v4", deepseek::DeepSeekV4Renderer::create(v4, true, {}));
  add("deepseek_v4_chat", deepseek::DeepSeekV4Renderer::create(v4, false, {}));
  add("deepseek_v41", deepseek::DeepSeekV4Renderer::with_dialect(
                          v41, deepseek::DsmlDialect::kV41, true,
                          deepseek::V4EffortSetting{deepseek::V4EffortSetting::Kind::kNumeric, 75}));
  return list;
}

chat::Message message(chat::AuthorKind kind, chat::Content content, std::optional<std::string> call_id = {}) {
  std::optional<chat::MessageMetadata> metadata;
  if (call_id) {
    metadata.emplace();
    metadata->tool_call_id = std::move(call_id);
  }
  return chat::Message(chat::ContentBox(std::move(content)), chat::Author{kind, std::nullopt}, "", std::nullopt,
                       std::move(metadata));
}

chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args, std::optional<std::string> id) {
  chat::InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.tool_call_id = std::move(id);
  return call;
}

// The conversation every session is seeded from: two declared tools (string,
// number, boolean, array and object parameters) and one earlier call whose
// id the parser must never hand out again.
std::vector<chat::Message> conversation() {
  chat::ToolDeclareJson tools{{
      chat::ToolSpecJson{"function", "search", "Finds pages.",
                         R"({"type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"},)"
                         R"( "exact": {"type": "boolean"}}, "required": ["query"]})"},
      chat::ToolSpecJson{"function", "plot", "Draws points.",
                         R"({"type": "object", "properties": {"points": {"type": "array", "items": {"type": "number"}},)"
                         R"( "style": {"type": "object"}, "title": {"type": ["string", "null"]}}})"},
  }};
  std::vector<chat::Message> messages;
  messages.push_back(message(chat::AuthorKind::kSystem, std::move(tools)));
  messages.push_back(message(chat::AuthorKind::kUser, chat::Text{"Find cats."}));
  messages.push_back(
      message(chat::AuthorKind::kModel, invoke("search", {{"query", R"("cats")"}}, "functions.search:0")));
  messages.push_back(message(chat::AuthorKind::kTool, chat::Text{"3 pages"}, "functions.search:0"));
  return messages;
}

// Answers whose ids seed the corpus: each conversation's trainable runs.
std::vector<std::vector<chat::Message>> answer_conversations() {
  std::vector<std::vector<chat::Message>> list;
  auto with = [](std::vector<chat::Message> tail) {
    std::vector<chat::Message> messages = conversation();
    for (chat::Message& m : tail) messages.push_back(std::move(m));
    return messages;
  };
  list.push_back(with({message(chat::AuthorKind::kModel, chat::Text{"There are 3 pages about cats."})}));
  list.push_back(with({message(chat::AuthorKind::kModel, chat::Thinking{"The user wants a count."}),
                       message(chat::AuthorKind::kModel, chat::Text{"Three pages, caf\u00e9 \xF0\x9F\x90\x88."})}));
  list.push_back(with({message(chat::AuthorKind::kModel, chat::Thinking{"Search again."}),
                       message(chat::AuthorKind::kModel,
                               invoke("search", {{"query", R"("dogs \"big\"")"}, {"limit", "5"}, {"exact", "true"}},
                                      std::nullopt))}));
  list.push_back(with({message(chat::AuthorKind::kModel,
                               invoke("plot", {{"points", "[1, 2.5, -3]"}, {"style", R"({"c": "red"})"}, {"title", "null"}},
                                      std::nullopt)),
                       message(chat::AuthorKind::kModel, invoke("search", {{"query", R"("x")"}}, std::nullopt))}));
  list.push_back(with({message(chat::AuthorKind::kModel, chat::Text{"Done."}),
                       message(chat::AuthorKind::kModel, chat::ModelEndSampling{})}));
  // Without the tool turns, for families that refuse some of them in training.
  list.push_back({message(chat::AuthorKind::kUser, chat::Text{"Hi"}),
                  message(chat::AuthorKind::kModel, chat::Thinking{"Greet back."}),
                  message(chat::AuthorKind::kModel, chat::Text{"Hello!"})});
  list.push_back({message(chat::AuthorKind::kUser, chat::Text{"Hi"}),
                  message(chat::AuthorKind::kModel, chat::Text{"Hello, caf\u00e9 \xF0\x9F\x90\x88."})});
  return list;
}

std::vector<std::vector<uint32_t>> trainable_runs(const render::ChatRenderer& renderer,
                                                  const std::vector<chat::Message>& messages) {
  std::vector<std::vector<uint32_t>> runs;
  auto examples = renderer.render_for_sft(messages);
  if (!examples) return runs;
  for (const spans::TrainingExample& example : *examples) {
    std::vector<uint32_t> ids;
    for (const spans::TokenSpan& span : example.input_token_spans) {
      const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span);
      if (!text) return runs;
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    }
    std::vector<uint32_t> run;
    for (size_t i = 0; i < ids.size() && i < example.per_token_loss_weight_unshifted.size(); ++i) {
      if (example.per_token_loss_weight_unshifted[i] > 0) {
        run.push_back(ids[i]);
      } else if (!run.empty()) {
        runs.push_back(std::move(run));
        run.clear();
      }
    }
    if (!run.empty()) runs.push_back(std::move(run));
  }
  return runs;
}

// Markup texts of the families (and a few JSON and UTF-8 pieces); their ids
// under each tokenizer join the special tokens in the biased alphabet.
constexpr std::string_view kMarkup[] = {
    "<think>", "</think>", "<tool_call>", "</tool_call>", "<function=", "</function>", "<parameter=",
    "</parameter>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>", "{\"name\": \"",
    "\", \"arguments\": ", "{", "}", "[", "]", "\"", ":", ",", "\n", "\n\n", " ", "true", "null", "-2.5e3",
    "search", "plot", "query", "limit", "points", "functions.search:0", "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C", "invoke",
    " name=\"", "parameter", " string=\"true\"", " string=\"false\"", "function_calls", ">", "</", "/>", "analysis",
    "commentary", "final", " to=functions.search", " json", "assistant", "\\u00e9", "\\ud800", "caf\u00e9",
    "\xF0\x9F\x90\x88", "tool_calls", "<|", "|>"};

struct Family {
  std::string name;
  std::unique_ptr<render::ChatRenderer> renderer;
  uint32_t id_limit = 0;               // raw ids are taken modulo this
  std::vector<uint32_t> alphabet;      // the biased ids
  std::vector<chat::Message> seed_conversation;
  boost::unordered_flat_set<std::string> seed_ids;
  bool fresh_is_complete = false;
};

std::vector<Family>& families() {
  static std::vector<Family> list;
  return list;
}

void build_families() {
  std::vector<chat::Message> messages = conversation();
  for (Configuration& configuration : make_configurations()) {
    Family family;
    family.name = configuration.name;
    family.renderer = std::move(configuration.renderer);
    family.seed_conversation = messages;
    const tokenizers::ChatTokenizer& tokenizer = *family.renderer->tokenizer();
    uint32_t max_id = 0;
    for (const std::string& special : tokenizer.special_tokens()) {
      auto id = tokenizer.encode_special(special);
      if (!id) continue;
      family.alphabet.push_back(*id);
      max_id = std::max(max_id, *id);
    }
    for (std::string_view piece : kMarkup) {
      auto ids = tokenizer.encode_ordinary(piece);
      if (!ids) continue;
      for (uint32_t id : *ids) {
        family.alphabet.push_back(id);
        max_id = std::max(max_id, id);
      }
    }
    std::sort(family.alphabet.begin(), family.alphabet.end());
    family.alphabet.erase(std::unique(family.alphabet.begin(), family.alphabet.end()), family.alphabet.end());
    family.id_limit = max_id + 64;  // a few ids past the vocabulary
    auto session = family.renderer->new_parser_for(messages);
    if (!session) fail(family.name, "new_parser_for: " + session.error().to_string());
    family.seed_ids = session->tool_call_ids().seed_ids();
    family.fresh_is_complete = session->parser().is_complete();
    families().push_back(std::move(family));
  }
}

// The id whose bytes are the one byte `byte`, if the tokenizer has one.
std::optional<uint32_t> single_byte_id(const tokenizers::ChatTokenizer& tokenizer, uint32_t id_limit, char byte) {
  for (uint32_t id = 0; id < id_limit; ++id) {
    auto bytes = tokenizer.decode_bytes(std::span<const uint32_t>(&id, 1));
    if (bytes && bytes->size() == 1 && (*bytes)[0] == byte) return id;
  }
  return std::nullopt;
}

// Streams that fail on bytes that cannot become UTF-8 while a reasoning
// opener lies among the ids the decoder holds: the first byte of a
// three-byte character, "<think>" where the family has it as a special token,
// then " \u00e9" (not a continuation byte). Each failure must name a run of
// the ids as sampled.
std::vector<std::vector<uint32_t>> utf8_failure_runs(const Family& family) {
  const tokenizers::ChatTokenizer& tokenizer = *family.renderer->tokenizer();
  auto lead = single_byte_id(tokenizer, family.id_limit, '\xE4');
  auto breaker = tokenizer.encode_ordinary(" \u00e9");
  if (!lead || !breaker) return {};
  std::vector<uint32_t> think;
  if (auto id = tokenizer.encode_special("<think>")) think.push_back(*id);
  std::vector<std::vector<uint32_t>> runs;
  auto add = [&](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> run;
    for (auto& part : parts) run.insert(run.end(), part.begin(), part.end());
    runs.push_back(std::move(run));
  };
  add({{*lead}, think, *breaker});
  if (!think.empty()) add({think, {*lead}, think, think, *breaker});
  return runs;
}

void write_raw_seed(size_t configuration, const std::string& name, const std::vector<uint32_t>& ids) {
  std::string bytes{static_cast<char>(configuration), static_cast<char>(0x80)};  // raw ids, split in the middle
  for (uint32_t id : ids) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  }
  fuzzing::write_seed(name, bytes);
}

// A few distinct short answers per configuration keep the corpus small.
void write_seeds() {
  constexpr size_t kPerConfiguration = 4;
  constexpr size_t kMaxIds = 300;
  auto conversations = answer_conversations();
  for (size_t f = 0; f < families().size(); ++f) {
    const Family& family = families()[f];
    std::vector<std::vector<uint32_t>> runs;
    for (const auto& messages : conversations) {
      for (auto& run : trainable_runs(*family.renderer, messages)) {
        if (run.size() <= kMaxIds && std::find(runs.begin(), runs.end(), run) == runs.end()) {
          runs.push_back(std::move(run));
        }
      }
    }
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (runs.size() > kPerConfiguration) runs.resize(kPerConfiguration);
    size_t written = 0;
    for (const auto& run : runs) write_raw_seed(f, family.name + "_" + std::to_string(written++), run);
    if (written == 0) fail(family.name, "no trainable run to seed from");
    size_t failing = 0;
    for (const auto& run : utf8_failure_runs(family)) {
      write_raw_seed(f, family.name + "_utf8_failure_" + std::to_string(failing++), run);
    }
  }
}

std::vector<uint32_t> read_ids(fuzzing::InputReader& input, const Family& family, bool biased) {
  std::vector<uint32_t> ids;
  if (!biased) {
    while (input.remaining() >= 4) ids.push_back(input.u32() % family.id_limit);
    return ids;
  }
  while (input.remaining() > 0) {
    uint8_t b = input.byte();
    if (b == 0xFF) {
      uint32_t raw = uint32_t{input.byte()} | uint32_t{input.byte()} << 8 | uint32_t{input.byte()} << 16;
      ids.push_back(raw % family.id_limit);
    } else {
      ids.push_back(family.alphabet[b % family.alphabet.size()]);
    }
  }
  return ids;
}

struct Outcome {
  std::vector<chat::Message> messages;
  std::optional<ParseFailure> failure;
};

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.failure.has_value() != b.failure.has_value()) return false;
  if (a.failure) {
    return a.failure->to_string() == b.failure->to_string() && a.failure->sampled_tokens == b.failure->sampled_tokens;
  }
  return a.messages == b.messages;
}

void check_session_is_fresh(const Family& family, const ParseSession& session) {
  check(session.consumed_ids().empty(), family.name, "consumed ids left after the stream");
  const ResponseProgress& progress = session.progress();
  check(progress.tokens_seen() == 0 && progress.phase() == 2 && !progress.had_content(), family.name,
        "progress not reset after the stream");
  const ToolCallIdRegistry& registry = session.tool_call_ids();
  check(registry.issued_ids().empty() && registry.counter() == registry.seed_counter(), family.name,
        "tool-call ids not back at the seed after the stream");
  check(registry.seed_ids() == family.seed_ids, family.name, "the seed of the tool-call ids changed");
  check(session.parser().is_complete() == family.fresh_is_complete, family.name,
        "the parser is not as new after the stream");
}

void check_failure(const Family& family, const ParseFailure& failure, const std::vector<uint32_t>& ids) {
  check(!failure.to_string().empty(), family.name, "failure without a text");
  const auto& sampled = failure.sampled_tokens;
  check(!sampled.empty(), family.name, "failure without sampled tokens");
  check(std::search(ids.begin(), ids.end(), sampled.begin(), sampled.end()) != ids.end(), family.name,
        "sampled tokens are not a run of the ids pushed");
}

void check_utf8(const Family& family, std::string_view text, const char* what) {
  if (!is_valid_utf8(text)) fail(family.name, std::string("invalid UTF-8 in ") + what);
}

void check_messages(const Family& family, const std::vector<chat::Message>& messages) {
  boost::unordered_flat_set<std::string> call_ids;
  for (const chat::Message& m : messages) {
    check_utf8(family, m.channel, "a channel");
    if (m.author.name) check_utf8(family, *m.author.name, "an author name");
    const chat::Content& content = m.content.get();
    if (const auto* text = std::get_if<chat::Text>(&content)) check_utf8(family, text->text, "a text");
    if (const auto* thinking = std::get_if<chat::Thinking>(&content)) check_utf8(family, thinking->text, "thinking");
    if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      check_utf8(family, call->name, "a tool name");
      for (const chat::ToolArg& arg : call->args) {
        check_utf8(family, arg.name, "an argument name");
        check_utf8(family, arg.value, "an argument value");
      }
      if (call->text) check_utf8(family, *call->text, "a raw tool call");
      check(call->tool_call_id.has_value(), family.name, "tool call without an id");
      check(!family.seed_ids.contains(*call->tool_call_id), family.name, "tool call id taken from the conversation");
      check(call_ids.insert(*call->tool_call_id).second, family.name, "tool call id given twice in one stream");
    }
  }
}

// Pushes ids[0, split) and ids[split, end) as two calls, then finishes.
Outcome push_in_two(const Family& family, ParseSession& session, const std::vector<uint32_t>& ids, size_t split) {
  Outcome outcome;
  ParseUpdates updates;
  std::span<const uint32_t> all(ids);
  for (auto part : {all.first(split), all.subspan(split)}) {
    const size_t before = updates.size();
    if (auto pushed = session.push_tokens(part, updates); !pushed) {
      check(updates.size() == before, family.name, "a failed push changed the caller's updates");
      outcome.failure = std::move(pushed.error());
      return outcome;
    }
  }
  const size_t before = updates.size();
  if (auto finished = session.finish(updates); !finished) {
    check(updates.size() == before, family.name, "a failed finish changed the caller's updates");
    outcome.failure = std::move(finished.error());
    return outcome;
  }
  for (chat::ParseUpdate& update : updates) {
    if (auto* m = std::get_if<chat::Message>(&update.update)) outcome.messages.push_back(std::move(*m));
  }
  return outcome;
}

Outcome parse_whole(ParseSession& session, const std::vector<uint32_t>& ids) {
  Outcome outcome;
  auto parsed = render::parse_completed_messages(session, std::span<const uint32_t>(ids));
  if (parsed) {
    outcome.messages = std::move(*parsed);
  } else {
    outcome.failure = std::move(parsed.error());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_families();
  if (fuzzing::seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader input(data, size);
  const Family& family = families()[input.byte() % families().size()];
  const uint8_t mode = input.byte();
  const std::vector<uint32_t> ids = read_ids(input, family, (mode & 1) != 0);
  const size_t split = ids.size() * (mode >> 1) / 127;

  auto session = family.renderer->new_parser_for(family.seed_conversation);
  if (!session) fail(family.name, "new_parser_for: " + session.error().to_string());

  Outcome whole = parse_whole(*session, ids);
  check_session_is_fresh(family, *session);
  Outcome parts = push_in_two(family, *session, ids, std::min(split, ids.size()));
  check_session_is_fresh(family, *session);
  Outcome again = parse_whole(*session, ids);
  check_session_is_fresh(family, *session);

  check(same_outcome(whole, parts), family.name, "pushing in two parts changed the outcome");
  check(same_outcome(whole, again), family.name, "a second stream on the same session changed the outcome");
  if (whole.failure) {
    check(!ids.empty(), family.name, "an empty stream failed");
    check_failure(family, *whole.failure, ids);
  } else {
    check_messages(family, whole.messages);
  }
  return 0;
}
