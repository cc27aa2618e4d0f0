// Where the plain answers lie among a conversation's turns, for planning SFT
// prompts. Thinking before a plain answer is dropped, so a turn renders by the
// last answer before the prompt's end: the shared spans render every turn by
// the longest context's last answer, and a shorter prompt renders otherwise
// only the turns that follow an answer and lie between its own last answer
// and that one.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace wkz::spans {

class TurnAnswers {
 public:
  // `is_answer(i)`: turn i alone is a plain answer; `follows_answer(i)`: turn
  // i renders by whether an answer follows it.
  template <class IsAnswer, class FollowsAnswer>
  TurnAnswers(std::size_t turn_count, IsAnswer is_answer, FollowsAnswer follows_answer)
      : next_following_(turn_count + 1, turn_count) {
    for (std::size_t i = turn_count; i-- > 0;) {
      next_following_[i] = follows_answer(i) ? i : next_following_[i + 1];
    }
    before_.reserve(turn_count + 1);
    std::optional<std::size_t> answer;
    for (std::size_t i = 0; i <= turn_count; ++i) {
      before_.push_back(answer);
      if (i < turn_count && is_answer(i)) answer = i;
    }
    last_ = answer;
  }

  // The last plain answer of the longest context.
  std::optional<std::size_t> last() const { return last_; }

  // The first of a prompt's `turn_count` turns that it renders otherwise than
  // the shared spans, or `turn_count`.
  std::size_t first_differing_turn(std::size_t turn_count) const {
    const std::optional<std::size_t> own = before_[turn_count];
    if (!last_ || own == last_) return turn_count;
    const std::size_t first = next_following_[own ? *own + 1 : 0];
    return first <= *last_ && first < turn_count ? first : turn_count;
  }

  // Calls render(t, answer) for every turn t that some shorter prompt renders
  // otherwise, in order, with the last answer before it; stops at the first
  // false and returns it.
  template <class Render>
  bool for_each_differing_turn(Render render) const {
    std::optional<std::size_t> before;
    for (std::size_t i = 0; last_ && i <= *last_; ++i) {
      if (before_[i + 1] != i) continue;
      for (std::size_t t = next_following_[before ? *before + 1 : 0]; t < i; ++t) {
        if (!render(t, before)) return false;
      }
      before = i;
    }
    return true;
  }

 private:
  std::optional<std::size_t> last_;
  // For every i, the first turn from i on that renders by whether an answer
  // follows it, or the turn count.
  std::vector<std::size_t> next_following_;
  // The last plain answer among the first i turns, for every i.
  std::vector<std::optional<std::size_t>> before_;
};

}  // namespace wkz::spans
