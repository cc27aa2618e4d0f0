#include "formats/glm/output_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "chat/message.h"
#include "chat/parse_update.h"
#include "core/bare_text_argument.h"
#include "core/white_space.h"
#include "formats/glm/tool_schema_text.h"

namespace wkz::glm {
namespace {

using chat::Author;
using chat::AuthorKind;
using chat::Message;
using chat::ParseUpdate;

struct TagName {
  std::string_view name;
  uint8_t tag;
};

// Names as decode_special gives them, with the tag each stands for (the
// values of GlmOutputParser::Tag).
constexpr std::array<TagName, 12> kTagNames = {{{"endoftext", 1},
                                                {"user", 1},
                                                {"observation", 1},
                                                {"assistant", 1},
                                                {"<think>", 2},
                                                {"</think>", 3},
                                                {"<tool_call>", 4},
                                                {"</tool_call>", 5},
                                                {"<arg_key>", 6},
                                                {"</arg_key>", 7},
                                                {"<arg_value>", 8},
                                                {"</arg_value>", 9}}};

// GLM writes a string argument as its characters and any other value as the
// JSON text it was given. Text that an admitted string and an admitted value
// of another kind share stays the string, as GLM's parser has always read
// values of parameters that admit strings; its writer is never asked, as the
// string wins either way.
constexpr BareTextFormat kGlmValues{.null_word = "null",
                                    .true_word = "true",
                                    .false_word = "false",
                                    .shared_text = BareTextFormat::SharedText::kString};

Message model_message(chat::Content content, std::optional<std::string> name = std::nullopt) {
  Author author = name ? Author::named(AuthorKind::kModel, std::move(*name)) : Author::of(AuthorKind::kModel);
  return Message(chat::ContentBox(std::move(content)), std::move(author), "", chat::MessageChannel::kMain);
}

}  // namespace

render::ParseSession GlmOutputParser::new_session(tokenizers::ChatTokenizerHandle tokenizer) {
  return render::ParseSession(std::make_unique<GlmOutputParser>(std::move(tokenizer), DeclaredParamKinds{}));
}

render::ParseSession GlmOutputParser::with_tool_schemas(tokenizers::ChatTokenizerHandle tokenizer,
                                                        DeclaredParamKinds param_kinds,
                                                        std::span<const chat::Message> messages) {
  render::ParseSession session(std::make_unique<GlmOutputParser>(std::move(tokenizer), std::move(param_kinds)));
  session.replace_tool_call_ids(render::seed_tool_call_ids(messages));
  return session;
}

GlmOutputParser::GlmOutputParser(tokenizers::ChatTokenizerHandle tokenizer, DeclaredParamKinds param_kinds)
    : tokenizer_(std::move(tokenizer)), source_(*tokenizer_), param_kinds_(std::move(param_kinds)) {}

GlmOutputParser::Tag GlmOutputParser::classify(uint32_t id) const {
  const std::optional<std::string> name = tokenizer_->decode_special(id);
  if (!name) return Tag::kNone;
  for (const TagName& entry : kTagNames) {
    if (entry.name == *name) return static_cast<Tag>(entry.tag);
  }
  return Tag::kNone;
}

ParseFailure GlmOutputParser::with_all_tokens(ParseFailure failure) const {
  return std::move(failure).with_sampled_tokens(tokens_);
}

void GlmOutputParser::reset() noexcept {
  tokens_.clear();
  decoder_.reset();
  header_sent_ = false;
  phase_ = Phase::kStart;
}

render::ParseStep GlmOutputParser::stream_text(uint32_t id, bool thinking, render::ParseUpdates& out) {
  auto piece = decoder_.push_token(source_, id);
  if (!piece) return std::unexpected(std::move(piece.error()));
  if (!*piece) return {};
  if (thinking) phase_ = Phase::kReasoning;
  if ((*piece)->empty()) return {};
  chat::StreamingContent content;
  if (thinking) {
    content.content_index = 0;
    content.content = chat::Thinking{std::move(**piece)};
  } else {
    content.content_index = 1;
    content.content = chat::Text{std::move(**piece)};
  }
  out.push_back(ParseUpdate::append_content(std::move(content)));
  return {};
}

render::ParseStep GlmOutputParser::push_token(uint32_t id, render::ParseUpdates& out) {
  tokens_.push_back(id);
  if (!header_sent_) {
    header_sent_ = true;
    out.push_back(ParseUpdate::new_message(chat::StreamingMessageHeader{Author::of(AuthorKind::kModel), std::nullopt}));
  }
  if (phase_ == Phase::kEnded) return {};
  const Tag tag = classify(id);
  if (tag == Tag::kEnd || (tag == Tag::kThinkClose && phase_ != Phase::kAnswer)) {
    if (auto done = decoder_.finish_message(); !done) return std::unexpected(with_all_tokens(std::move(done.error())));
    decoder_.reset();
    phase_ = tag == Tag::kEnd ? Phase::kEnded : Phase::kAnswer;
    return {};
  }
  if (phase_ == Phase::kAnswer) return stream_text(id, false, out);
  if (phase_ == Phase::kStart) {
    if (tag == Tag::kThinkOpen) return {};
    render::ParseStep step = stream_text(id, true, out);
    if (!step) return std::unexpected(from_first_streamed_id(std::move(step.error())));
    return step;
  }
  return stream_text(id, true, out);
}

// Until the reasoning's first text comes out, every id but a "<think>" has
// gone to the decoder, which still holds them all. A "<think>" skipped between
// two of them is missing from the decoder's ids, so a failure there reports
// the stream from the first held id on, skipped "<think>" included: the ids
// as they were sampled.
ParseFailure GlmOutputParser::from_first_streamed_id(ParseFailure failure) const {
  size_t first = 0;
  while (first < tokens_.size() && classify(tokens_[first]) == Tag::kThinkOpen) ++first;
  return std::move(failure).with_sampled_tokens(
      std::vector<uint32_t>(tokens_.begin() + static_cast<std::ptrdiff_t>(first), tokens_.end()));
}

std::expected<std::string, ParseFailure> GlmOutputParser::decode(std::span<const uint32_t> ids) const {
  auto text = decode_content_text(source_, ids);
  if (!text) return std::unexpected(with_all_tokens(std::move(text.error())));
  return text;
}

// Only called for tokens that are not markup: a markup token decodes to its
// spelling, which is never blank.
std::expected<bool, ParseFailure> GlmOutputParser::is_blank(uint32_t id) const {
  auto text = decode(std::span<const uint32_t>(&id, 1));
  if (!text) return std::unexpected(std::move(text.error()));
  return trim_white_space(*text).empty();
}

GlmOutputParser::NextTags::NextTags(std::span<const Tag> tags) : size_(tags.size()) {
  constexpr Tag kKinds[kKindCount] = {Tag::kNone, Tag::kArgKeyOpen, Tag::kArgKeyClose, Tag::kArgValueOpen,
                                      Tag::kArgValueClose};
  for (size_t kind = 0; kind < kKindCount; ++kind) next_[kind].resize(tags.size() + 1);
  for (size_t kind = 0; kind < kKindCount; ++kind) next_[kind][tags.size()] = static_cast<uint32_t>(tags.size());
  for (size_t i = tags.size(); i-- > 0;) {
    for (size_t kind = 0; kind < kKindCount; ++kind) {
      // Kind 0 stands for any markup token.
      const bool hit = kind == 0 ? tags[i] != Tag::kNone : tags[i] == kKinds[kind];
      next_[kind][i] = hit ? static_cast<uint32_t>(i) : next_[kind][i + 1];
    }
  }
}

size_t GlmOutputParser::NextTags::next(size_t from, Tag tag) const {
  size_t kind = 0;
  switch (tag) {
    case Tag::kArgKeyOpen: kind = 1; break;
    case Tag::kArgKeyClose: kind = 2; break;
    case Tag::kArgValueOpen: kind = 3; break;
    case Tag::kArgValueClose: kind = 4; break;
    default: kind = 0; break;
  }
  return from >= size_ ? size_ : next_[kind][from];
}

void GlmOutputParser::ParsedCall::set(std::string key, std::string value) {
  // Small calls search the list; a call with many arguments keeps an index so
  // each argument costs the same however many came before it.
  constexpr size_t kLinearSearchLimit = 8;
  if (index.empty() && args.size() < kLinearSearchLimit) {
    auto existing =
        std::find_if(args.begin(), args.end(), [&](const chat::ToolArg& arg) { return arg.name == key; });
    if (existing != args.end()) {
      existing->value = std::move(value);
      return;
    }
  } else {
    if (index.empty()) {
      for (size_t i = 0; i < args.size(); ++i) index.emplace(args[i].name, i);
    }
    auto [slot, added] = index.try_emplace(key, args.size());
    if (!added) {
      args[slot->second].value = std::move(value);
      return;
    }
  }
  args.push_back(chat::ToolArg{std::move(key), std::move(value)});
}

// One opener's reading of the block up to `closer` (exclusive), continued
// from where its previous try stopped. A try stops either on what the ids
// say, which no later closer changes, or because the block ended too early;
// a later closer only lengthens the block, so the reading up to the old end
// is the same and resuming there gives the result a reading from the
// opener would.
std::expected<GlmOutputParser::TryOutcome, ParseFailure> GlmOutputParser::read_tool_call(
    std::span<const uint32_t> answer, std::span<const Tag> tags, const NextTags& next, size_t closer,
    OpenerScan& scan, DecodedKeys& decoded_keys) const {
  if (scan.dead) return TryOutcome::kTryNext;
  const auto refuse = [&scan] {
    scan.dead = true;
    return TryOutcome::kTryNext;
  };
  // Between the markup of the arguments only blank text may stand: steps over
  // it, or gives the try's outcome.
  const auto skip_blank = [&]() -> std::optional<std::expected<TryOutcome, ParseFailure>> {
    auto blank = is_blank(answer[scan.pos]);
    if (!blank) return std::unexpected(std::move(blank.error()));
    if (!*blank) return refuse();
    ++scan.pos;
    return std::nullopt;
  };
  while (true) {
    switch (scan.stage) {
      case OpenerScan::Stage::kName: {
        // Every markup spelling holds "<", so a name with a markup token is
        // refused without decoding it.
        const size_t first_tag = next.next(scan.pos, Tag::kNone);
        const size_t name_end = std::min(first_tag, closer);
        if (first_tag < closer && tags[first_tag] != Tag::kArgKeyOpen) return refuse();
        auto name = decode(answer.subspan(scan.opener + 1, name_end - scan.opener - 1));
        if (!name) return std::unexpected(std::move(name.error()));
        const std::string_view trimmed_name = trim_white_space(*name);
        // A name is one word: white space may only surround it.
        const bool valid = split_white_space(trimmed_name).size() == 1 &&
                           trimmed_name.find('<') == std::string_view::npos;
        if (first_tag >= closer) {
          // No markup in the block: it is all name. A later closer brings the
          // old closer into the block, which ends the name with a markup token.
          scan.pos = closer;
          if (!valid) return TryOutcome::kTryNext;
          scan.call.name = std::string(trimmed_name);
          return TryOutcome::kParsed;
        }
        if (!valid) return refuse();
        scan.call.name = std::string(trimmed_name);
        scan.stage = OpenerScan::Stage::kArgs;
        scan.pos = first_tag;
        break;
      }
      case OpenerScan::Stage::kArgs: {
        if (scan.pos >= closer) return TryOutcome::kParsed;
        const Tag tag = tags[scan.pos];
        if (tag == Tag::kNone) {
          if (auto stop = skip_blank()) return std::move(*stop);
          break;
        }
        if (tag != Tag::kArgKeyOpen) return refuse();
        const size_t key_start = scan.pos + 1;
        const size_t key_close = next.next(key_start, Tag::kArgKeyClose);
        if (key_close >= closer) return TryOutcome::kTryNext;
        // A key holding a markup token holds "<" and is refused once decoded.
        // The decoding still runs, as its failure is the parse's failure, but
        // only for the earliest key up to this "</arg_key>": a later key
        // starts after its "<arg_key>" inside that decoded text, at the
        // start of a character, so it decodes too.
        const bool holds_markup = next.next(key_start, Tag::kNone) < key_close;
        if (holds_markup) {
          auto known = decoded_keys.find(key_close);
          if (known != decoded_keys.end() && known->second <= key_start) return refuse();
        }
        auto key_text = decode(answer.subspan(key_start, key_close - key_start));
        if (!key_text) return std::unexpected(std::move(key_text.error()));
        if (holds_markup) {
          auto [known, added] = decoded_keys.try_emplace(key_close, key_start);
          if (!added) known->second = std::min(known->second, key_start);
        }
        const std::string_view key = trim_white_space(*key_text);
        if (key.empty() || key.find('<') != std::string_view::npos) return refuse();
        scan.key = std::string(key);
        scan.stage = OpenerScan::Stage::kValue;
        scan.pos = key_close + 1;
        break;
      }
      case OpenerScan::Stage::kValue: {
        if (scan.pos >= closer) return TryOutcome::kTryNext;
        const Tag tag = tags[scan.pos];
        if (tag == Tag::kNone) {
          if (auto stop = skip_blank()) return std::move(*stop);
          break;
        }
        if (tag != Tag::kArgValueOpen) return refuse();
        const size_t value_open = scan.pos;
        const size_t value_close = next.next(value_open + 1, Tag::kArgValueClose);
        if (value_close >= closer) return TryOutcome::kTryNext;
        if (next.next(value_open + 1, Tag::kArgKeyOpen) < value_close ||
            next.next(value_open + 1, Tag::kArgValueOpen) < value_close) {
          return TryOutcome::kDropOpener;
        }
        auto value = decode(answer.subspan(value_open + 1, value_close - value_open - 1));
        if (!value) return std::unexpected(std::move(value.error()));
        std::string written =
            value_text(read_bare_text_argument(*value, param_kinds_.of(scan.call.name, scan.key), kGlmValues));
        scan.call.set(std::move(scan.key), std::move(written));
        scan.key.clear();
        scan.stage = OpenerScan::Stage::kArgs;
        scan.pos = value_close + 1;
        break;
      }
    }
  }
}

render::ParseStep GlmOutputParser::finish(render::ParseUpdates& out) {
  if (auto done = decoder_.finish_message(); !done) return std::unexpected(with_all_tokens(std::move(done.error())));
  if (tokens_.empty()) {
    reset();
    return {};
  }
  const std::span<const uint32_t> all(tokens_);
  // Each token is classified once; the block reader looks tags up by index.
  std::vector<Tag> all_tags;
  all_tags.reserve(all.size());
  size_t content_end = all.size();
  for (size_t i = 0; i < all.size() && content_end == all.size(); ++i) {
    all_tags.push_back(classify(all[i]));
    if (all_tags.back() == Tag::kEnd) content_end = i;
  }
  const bool ended = content_end < all.size();
  const std::span<const uint32_t> content = all.first(content_end);
  size_t think_close = content.size();
  for (size_t i = 0; i < content.size(); ++i) {
    if (all_tags[i] == Tag::kThinkClose) {
      think_close = i;
      break;
    }
  }
  std::span<const uint32_t> reasoning = content.first(think_close);
  const size_t answer_start = think_close < content.size() ? think_close + 1 : content.size();
  const std::span<const uint32_t> answer = content.subspan(answer_start);
  const std::span<const Tag> answer_tags = std::span<const Tag>(all_tags).subspan(answer_start, answer.size());
  size_t skipped = 0;
  while (skipped < reasoning.size() && all_tags[skipped] == Tag::kThinkOpen) ++skipped;
  reasoning = reasoning.subspan(skipped);
  auto reasoning_text = decode(reasoning);
  if (!reasoning_text) return std::unexpected(std::move(reasoning_text.error()));

  // Tool-call blocks: each closer tries the open openers oldest first. An
  // opener keeps its reading between tries, so a try costs only the ids the
  // block grew by. Tries are bounded by the budget, so only that many openers
  // ever get a reading; a dropped opener is marked, not erased, which keeps
  // the drops (also bounded by the budget) from shifting a long list.
  constexpr size_t kDropped = SIZE_MAX;
  std::vector<ParsedCall> calls;
  std::vector<bool> consumed(answer.size(), false);
  std::vector<size_t> open;
  size_t live = 0;  // openers in `open` not dropped
  boost::unordered_flat_map<size_t, OpenerScan> scans;
  DecodedKeys decoded_keys;
  std::optional<NextTags> next;
  size_t budget = kToolCallAttemptBudget;
  bool budget_spent = false;
  for (size_t i = 0; i < answer.size() && !budget_spent; ++i) {
    const Tag tag = answer_tags[i];
    if (tag == Tag::kToolCallOpen) {
      open.push_back(i);
      ++live;
      continue;
    }
    if (tag != Tag::kToolCallClose || live == 0) continue;
    if (!next) next.emplace(answer_tags);
    for (size_t& opener : open) {
      if (opener == kDropped) continue;
      if (budget == 0) {
        budget_spent = true;
        break;
      }
      --budget;
      auto [entry, fresh] = scans.try_emplace(opener);
      OpenerScan& scan = entry->second;
      if (fresh) {
        scan.opener = opener;
        scan.pos = opener + 1;
      }
      auto outcome = read_tool_call(answer, answer_tags, *next, i, scan, decoded_keys);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (*outcome == TryOutcome::kParsed) {
        std::fill(consumed.begin() + static_cast<std::ptrdiff_t>(opener),
                  consumed.begin() + static_cast<std::ptrdiff_t>(i) + 1, true);
        calls.push_back(std::move(scan.call));
        open.clear();
        live = 0;
        scans.clear();
        break;
      }
      if (*outcome == TryOutcome::kDropOpener) {
        scans.erase(entry);
        opener = kDropped;
        if (--live == 0) open.clear();
        break;
      }
    }
  }
  std::vector<uint32_t> answer_ids;
  answer_ids.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    if (!consumed[i]) answer_ids.push_back(answer[i]);
  }
  auto answer_text = decode(answer_ids);
  if (!answer_text) return std::unexpected(std::move(answer_text.error()));

  const std::string_view thinking = trim_white_space(*reasoning_text);
  const std::string_view text = trim_white_space(*answer_text);
  if (!thinking.empty()) out.push_back(ParseUpdate::complete(model_message(chat::Thinking{std::string(thinking)})));
  if (!text.empty()) out.push_back(ParseUpdate::complete(model_message(chat::Text{std::string(text)})));
  for (ParsedCall& call : calls) {
    chat::InvokeTool invoke;
    invoke.name = call.name;
    invoke.args = std::move(call.args);
    out.push_back(ParseUpdate::complete(model_message(std::move(invoke), std::move(call.name))));
  }
  out.push_back(ParseUpdate::complete(chat::end_sampling_message(!ended)));
  reset();
  return {};
}

}  // namespace wkz::glm
