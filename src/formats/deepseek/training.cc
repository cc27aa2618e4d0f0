#include "formats/deepseek/training.h"

#include <algorithm>
#include <utility>

#include "formats/deepseek/renderer.h"

namespace wkz::deepseek {
namespace {

using chat::AuthorKind;
using chat::Content;
using chat::Message;
using chat::RenderError;

bool run_holds_thinking(Messages run) {
  for (const Message& message : run) {
    if (message.content_kind() == chat::ContentKind::kThinking) return true;
  }
  return false;
}

void append_span(PieceWriter& out, SpanList& spans) {
  if (out.ok() && !out.empty()) spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
}

chat::RenderResult<SpanList> finish(PieceWriter& out, SpanList spans) {
  if (!out.ok()) return std::unexpected(*out.error());
  return spans;
}

chat::RenderResult<SpanList> render_v2_run(PieceWriter& out, Messages run) {
  if (run_holds_thinking(run)) {
    return std::unexpected(
        RenderError::other("DeepSeek V2 has no typed reasoning grammar; Thinking content is unsupported"));
  }
  SpanList spans;
  for (size_t k = 0; k < run.size() && out.ok(); ++k) {
    render_v2_message(out, run[k], k == 0);
    append_span(out, spans);
  }
  return finish(out, std::move(spans));
}

chat::RenderResult<SpanList> render_v3_r1_run(PieceWriter& out, DeepSeekVariant variant, Messages run) {
  SpanList spans;
  // The context's opening already holds "Assistant".
  bool header_open = true;
  for (size_t k = 0; k < run.size() && out.ok(); ++k) {
    const Message& message = run[k];
    const Content& content = message.content.get();
    if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
      if (variant == DeepSeekVariant::kR1) {
        render_think_block(out, thinking->text, true);
        header_open = true;
      } else {
        // V3 writes its reasoning as text, joined with the answer after it.
        const Message* answer = k + 1 < run.size() && run[k + 1].author.kind == AuthorKind::kModel ? &run[k + 1]
                                                                                                  : nullptr;
        const auto* answer_text = answer ? answer->content_if<chat::Text>() : nullptr;
        std::string text = "<think>" + thinking->text + "</think>";
        if (answer_text) text += answer_text->text;
        out.text(text);
        if (answer_text) {
          out.special("end_of_sentence");
          ++k;
          header_open = false;
        } else {
          header_open = true;
        }
      }
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      if (!header_open) out.special("Assistant");
      const bool last = last_of_calls(run, k);
      render_v3_tool_call(out, *call, first_of_calls(run, k), last);
      header_open = !last;
    } else {
      render_v3_plain_message(out, message.author.kind, content, header_open);
      if (out.ok() && !out.empty()) header_open = false;
    }
    append_span(out, spans);
  }
  return finish(out, std::move(spans));
}

chat::RenderResult<SpanList> render_v31_run(PieceWriter& out, DeepSeekVariant variant, Messages run,
                                            bool opening_emitted) {
  if (variant == DeepSeekVariant::kV31 && run_holds_thinking(run)) {
    return std::unexpected(RenderError::other("DeepSeek V3.1 non-thinking mode has no reasoning grammar"));
  }
  SpanList spans;
  for (size_t k = 0; k < run.size() && out.ok(); ++k) {
    const Message& message = run[k];
    const Content& content = message.content.get();
    if (const auto* text = std::get_if<chat::Text>(&content)) {
      if (message.author.kind != AuthorKind::kModel) {
        out.fail(unsupported_content(content));
      } else {
        out.text(text->text);
        out.special("end_of_sentence");
      }
    } else if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
      render_think_block(out, thinking->text, opening_emitted);
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      render_v31_tool_call(out, *call, first_of_calls(run, k), last_of_calls(run, k));
    } else if (!std::holds_alternative<chat::ModelEndSampling>(content)) {
      out.fail(unsupported_content(content));
    }
    append_span(out, spans);
  }
  return finish(out, std::move(spans));
}

// Prompts as one list of spans rendered once: "begin_of_sentence", the
// leading ids (V3.1's system text), then one span per message of the longest
// context. A message's span reads only its neighbours and (V3 and R1
// thinking) its own model run, so in a shorter context every span before the
// last message's model run is the same; that run and the opening are
// rendered per prompt.
//
// V3.1's system text gathers the System messages before the prompt's end, and
// a System message writes nothing in place, so the prompts whose ends lie
// between two System messages differ from the longest context's only in that
// text. It is rendered once per such stretch that holds a trainable message
// (where an action, and so a prompt, may start): each gives an example that
// holds it, so these texts never outgrow the output. A stretch without one
// renders its prompts whole.
//
// Each text mostly begins with the ids of the one before, all but the last
// few (a text run joined with what follows may encode otherwise at the
// join). The texts are laid out as one chain of the ids each shares with all
// later ones, plus a short tail of its own: the merge then reads the shared
// part of two texts from the same place and passes over it unread, where
// two whole texts would be compared id by id for every pair of examples.
class DeepSeekPromptPlanner final : public spans::PromptPlanner {
 public:
  static std::unique_ptr<DeepSeekPromptPlanner> create(const spans::SftRendererHooks& hooks,
                                                       const tokenizers::ChatTokenizer& tokenizer,
                                                       DeepSeekVariant variant, Messages context) {
    auto planner = std::unique_ptr<DeepSeekPromptPlanner>(new DeepSeekPromptPlanner(tokenizer, variant, context));
    PieceWriter out(tokenizer);
    out.special("begin_of_sentence");
    if (!out.ok()) return nullptr;
    planner->shared_.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
    if (!planner->render_system_texts(hooks)) return nullptr;
    planner->first_message_ = planner->shared_.size();
    auto messages = render_v3_message_spans(tokenizer, variant, context, 0);
    if (!messages) return nullptr;
    planner->shared_.insert(planner->shared_.end(), std::make_move_iterator(messages->begin()),
                            std::make_move_iterator(messages->end()));
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    if (end == 0 || end > context_.size()) return std::nullopt;
    const size_t stretch =
        static_cast<size_t>(std::lower_bound(systems_.begin(), systems_.end(), end) - systems_.begin());
    const std::optional<SystemText>& text = system_texts_[stretch];
    if (!text) return std::nullopt;
    size_t from = end - 1;
    if (!is_v31(variant_) && context_[from].author.kind == AuthorKind::kModel) {
      while (from > 0 && context_[from - 1].author.kind == AuthorKind::kModel) --from;
    }
    spans::PromptPlan plan;
    // Neighbouring stretches are read as one.
    auto read = [&plan](size_t first, size_t past) {
      if (first == past) return;
      if (!plan.shared.empty() && plan.shared.back().end == first) {
        plan.shared.back().end = past;
      } else {
        plan.shared.push_back({first, past});
      }
    };
    read(0, 1);
    read(chain_, text->chain_end);
    if (text->tail) read(*text->tail, *text->tail + 1);
    read(first_message_, first_message_ + from);
    auto tail = render_v3_message_spans(tokenizer_, variant_, context_.first(end), from);
    if (!tail) return std::nullopt;
    if (!is_v31(variant_) || last_relevant_author(context_.first(end)) == AuthorKind::kUser) {
      PieceWriter out(tokenizer_);
      assistant_opening(out, variant_);
      if (!out.ok()) return std::nullopt;
      tail->emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
    }
    plan.tail = std::move(*tail);
    return plan;
  }

 private:
  // The leading ids of the prompts of one stretch: the shared spans of the
  // chain up to chain_end, then a span of their own.
  struct SystemText {
    size_t chain_end = 0;
    std::optional<size_t> tail;
  };

  DeepSeekPromptPlanner(const tokenizers::ChatTokenizer& tokenizer, DeepSeekVariant variant, Messages context)
      : tokenizer_(tokenizer), variant_(variant), context_(context) {}

  // The leading ids of every stretch of prompt ends that needs them, the last
  // (the longest context's) always, laid out after "begin_of_sentence": the
  // tails, then the chain, which ends with the last stretch's ids whole.
  // False when the last stretch's ids fail.
  bool render_system_texts(const spans::SftRendererHooks& hooks) {
    if (is_v31(variant_)) {
      for (size_t j = 0; j < context_.size(); ++j) {
        if (context_[j].author.kind == AuthorKind::kSystem) systems_.push_back(j);
      }
    }
    std::vector<size_t> stretches;
    std::vector<spans::TokenIds> texts;
    for (size_t k = 0; k <= systems_.size(); ++k) {
      const bool last = k == systems_.size();
      const size_t end = last ? context_.size() : systems_[k];
      if (!last) {
        bool trainable = false;
        for (size_t j = k == 0 ? 0 : systems_[k - 1] + 1; j < end && !trainable; ++j) {
          trainable = hooks.is_trainable(j);
        }
        if (!trainable) continue;
      }
      auto ids = render_v3_leading_ids(tokenizer_, variant_, context_.first(end));
      if (!ids) {
        if (last) return false;
        continue;
      }
      stretches.push_back(k);
      texts.push_back(std::move(*ids));
    }
    // Per text, how many of its ids every later text begins with.
    std::vector<size_t> kept(texts.size());
    for (size_t i = texts.size(); i-- > 0;) {
      kept[i] = texts[i].size();
      if (i + 1 == texts.size()) continue;
      const spans::TokenId* next = texts[i + 1].begin();
      kept[i] = static_cast<size_t>(
          std::mismatch(texts[i].begin(), texts[i].end(), next, next + std::min(texts[i].size(), kept[i + 1])).first -
          texts[i].begin());
    }
    system_texts_.resize(systems_.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
      SystemText& text = system_texts_[stretches[i]].emplace();
      if (kept[i] == texts[i].size()) continue;
      text.tail = shared_.size();
      shared_.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(texts[i].view().subspan(kept[i]))});
    }
    chain_ = shared_.size();
    for (size_t i = 0; i < texts.size(); ++i) {
      const size_t begin = i == 0 ? 0 : kept[i - 1];
      shared_.emplace_back(
          spans::EncodedTextTokenSpan{spans::TokenIds(texts[i].view().subspan(begin, kept[i] - begin))});
      system_texts_[stretches[i]]->chain_end = shared_.size();
    }
    return true;
  }

  const tokenizers::ChatTokenizer& tokenizer_;
  DeepSeekVariant variant_;
  Messages context_;
  // The System messages of the context (V3.1 only), and per stretch of
  // prompt ends before each and after the last, its leading ids.
  std::vector<size_t> systems_;
  std::vector<std::optional<SystemText>> system_texts_;
  size_t chain_ = 0;
  size_t first_message_ = 0;
  SpanList shared_;
};

}  // namespace

bool training_opening_emitted(DeepSeekVariant variant, Messages context) {
  switch (variant) {
    case DeepSeekVariant::kR1:
      return true;
    case DeepSeekVariant::kV31Thinking:
      return last_relevant_author(context) == AuthorKind::kUser;
    default:
      return false;
  }
}

chat::RenderResult<SpanList> render_v3_sft_messages(const tokenizers::ChatTokenizer& tokenizer,
                                                    DeepSeekVariant variant, Messages run, bool opening_emitted) {
  PieceWriter out(tokenizer);
  switch (variant) {
    case DeepSeekVariant::kV2:
      return render_v2_run(out, run);
    case DeepSeekVariant::kV3:
    case DeepSeekVariant::kR1:
      return render_v3_r1_run(out, variant, run);
    case DeepSeekVariant::kV31:
    case DeepSeekVariant::kV31Thinking:
      return render_v31_run(out, variant, run, opening_emitted);
  }
  return SpanList{};
}

DeepSeekSftHooks::DeepSeekSftHooks(const DeepSeekRenderer& renderer, Messages messages)
    : RendererSftHooks(renderer, messages), renderer_(renderer) {}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> DeepSeekSftHooks::render_action(
    std::size_t start, std::size_t end) const {
  const bool opening_emitted = training_opening_emitted(renderer_.variant(), messages().first(start));
  return render_v3_sft_messages(*renderer_.tokenizer(), renderer_.variant(), messages().subspan(start, end - start),
                                opening_emitted);
}

std::expected<std::vector<float>, chat::RenderError> DeepSeekSftHooks::action_weights(
    std::size_t, std::size_t, std::span<const spans::TokenSpan> action) const {
  return renderer_.token_loss_weights(action);
}

std::unique_ptr<spans::PromptPlanner> DeepSeekSftHooks::prompt_planner(std::size_t last_end) const {
  return DeepSeekPromptPlanner::create(*this, *renderer_.tokenizer(), renderer_.variant(),
                                       messages().first(last_end));
}

}  // namespace wkz::deepseek
