#include "formats/deepseek/training.h"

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
class DeepSeekPromptPlanner final : public spans::PromptPlanner {
 public:
  static std::unique_ptr<DeepSeekPromptPlanner> create(const tokenizers::ChatTokenizer& tokenizer,
                                                       DeepSeekVariant variant, Messages context) {
    auto planner = std::unique_ptr<DeepSeekPromptPlanner>(new DeepSeekPromptPlanner(tokenizer, variant, context));
    PieceWriter out(tokenizer);
    out.special("begin_of_sentence");
    if (!out.ok()) return nullptr;
    planner->shared_.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
    auto leading = render_v3_leading_ids(tokenizer, variant, context);
    if (!leading) return nullptr;
    planner->shared_.emplace_back(spans::EncodedTextTokenSpan{std::move(*leading)});
    auto messages = render_v3_message_spans(tokenizer, variant, context, 0);
    if (!messages) return nullptr;
    planner->shared_.insert(planner->shared_.end(), std::make_move_iterator(messages->begin()),
                            std::make_move_iterator(messages->end()));
    for (size_t j = context.size(); j-- > 0;) {
      if (context[j].author.kind == AuthorKind::kSystem) {
        planner->last_system_ = j;
        break;
      }
    }
    return planner;
  }

  std::span<const spans::TokenSpan> shared() const override { return shared_; }

  std::optional<spans::PromptPlan> plan(std::size_t end) const override {
    if (end == 0 || end > context_.size()) return std::nullopt;
    // The V3.1 system text gathers every System message of the context.
    if (is_v31(variant_) && last_system_ && *last_system_ >= end) return std::nullopt;
    size_t from = end - 1;
    if (!is_v31(variant_) && context_[from].author.kind == AuthorKind::kModel) {
      while (from > 0 && context_[from - 1].author.kind == AuthorKind::kModel) --from;
    }
    auto tail = render_v3_message_spans(tokenizer_, variant_, context_.first(end), from);
    if (!tail) return std::nullopt;
    if (!is_v31(variant_) || last_relevant_author(context_.first(end)) == AuthorKind::kUser) {
      PieceWriter out(tokenizer_);
      assistant_opening(out, variant_);
      if (!out.ok()) return std::nullopt;
      tail->emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
    }
    return spans::PromptPlan{{{0, 2 + from}}, std::move(*tail)};
  }

 private:
  DeepSeekPromptPlanner(const tokenizers::ChatTokenizer& tokenizer, DeepSeekVariant variant, Messages context)
      : tokenizer_(tokenizer), variant_(variant), context_(context) {}

  const tokenizers::ChatTokenizer& tokenizer_;
  DeepSeekVariant variant_;
  Messages context_;
  std::optional<size_t> last_system_;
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
  return DeepSeekPromptPlanner::create(*renderer_.tokenizer(), renderer_.variant(), messages().first(last_end));
}

}  // namespace wkz::deepseek
