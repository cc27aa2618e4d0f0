#include "bpe/backtrack_bpe.h"

#include <algorithm>
#include <bit>

#include "bpe/bitfield.h"
#include "bpe/periodic_merge.h"

namespace wkz::bpe {

BacktrackBpe::BacktrackBpe(const std::vector<std::pair<std::string_view, Rank>>& tokens) {
  const size_t count = tokens.size();
  offsets_.reserve(count + 1);
  ranks_.reserve(count);
  size_t total = 0;
  for (const auto& t : tokens) total += t.first.size();
  bytes_.reserve(total);
  offsets_.push_back(0);
  for (const auto& [b, r] : tokens) {
    bytes_.append(b);
    offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
    ranks_.push_back(r);
  }
  std::vector<std::string_view> views(count);
  for (uint32_t id = 0; id < count; ++id) views[id] = token(id);
  trie_ = TokenTrie(views);

  // Longest proper prefix that is a token.
  info_.resize(count);
  for (uint32_t id = 0; id < count; ++id) {
    info_[id] = {offsets_[id + 1] - offsets_[id], kNone, id, id};
    if (token_len(id) < 2) continue;
    auto* s = reinterpret_cast<const uint8_t*>(bytes_.data() + offsets_[id]);
    info_[id].prefix = trie_.longest_prefix(s, token_len(id) - 1);
  }

  // The filter is sized before any pair is checked; it starts full, so that
  // the checks made while the map is built see every pair found so far.
  const size_t words = std::max<size_t>(8, std::bit_ceil(std::max<size_t>(count, 1)) / 4);
  pair_shift_ = 64 - static_cast<unsigned>(std::countr_zero(words));
  pair_filter_.assign(words, ~uint64_t{0});
  small_pair_merge_.assign(size_t{kSmallIds} * kSmallIds, kNone);

  // The pair classic BPE merges into each token: the longest left part whose
  // remainder is a token, both of lower rank, that may stand side by side.
  pair_merge_.reserve(count);
  for (uint32_t id = 0; id < count; ++id) {
    std::string_view t = token(id);
    for (uint32_t left = info_[id].prefix; left != kNone; left = info_[left].prefix) {
      std::string_view rest = t.substr(token_len(left));
      uint32_t right = id_of(rest);
      if (right != kNone && left < id && right < id && can_follow(left, right)) {
        pair_merge_[(uint64_t{left} << 32) | right] = id;
        if ((left | right) < kSmallIds) small_pair_merge_[left * kSmallIds + right] = id;
        info_[id].left = left;
        info_[id].right = right;
        break;
      }
    }
    if (token_len(id) >= 2 && info_[id].left == id) agrees_with_merging_ = false;
  }
  std::fill(pair_filter_.begin(), pair_filter_.end(), 0);
  for (const auto& [key, merged] : pair_merge_) {
    const uint64_t h = pair_hash(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
    pair_filter_[pair_word(h)] |= pair_bits(h);
  }
}

bool BacktrackBpe::can_follow(uint32_t left, uint32_t right) const {
  if (pair_merge_.empty()) return true;
  // Walks down the two merge trees from the boundary: a merge across it
  // that classic BPE would make before the merge that completes the larger
  // of the two current tokens breaks the boundary. The step picks its side
  // with selects rather than branches: which side descends changes at
  // random from step to step and pair to pair.
  uint32_t limit = kNone;
  while (true) {
    if (pair_merge(left, right) < limit) return false;  // kNone never is
    const TokenInfo& li = info_[left];
    const TokenInfo& ri = info_[right];
    // A token splits unless no pair merges into it (then both halves are
    // the token itself); the halves of a merge always have lower ids.
    const bool left_splits = li.left != left;
    const bool right_splits = ri.left != right;
    if (!left_splits && !right_splits) return true;
    // The larger id is the later merge: descend into it while it splits.
    const bool down_left = left_splits && (left > right || !right_splits);
    limit = down_left ? left : right + 1;
    const uint32_t next_left = down_left ? li.right : left;
    right = down_left ? right : ri.left;
    left = next_left;
  }
}

namespace {

// Token ids as ranks: ids are positions in rank order, so merging by id
// merges in rank order.
struct IdSource {
  const BacktrackBpe& bpe;
  Rank get(std::string_view bytes) const { return bpe.id_of(bytes); }
};

// Scratch memory of the calling thread. Reached through a call the compiler
// cannot see into: in the shared module a thread_local named inside the
// walk was looked up again (a call to __tls_get_addr) at nearly every use in
// its loop, about a tenth of the walk's time, where the address returned
// here stays in a register.
struct WalkScratch {
  BitField alive;
  std::vector<uint32_t> stack;
  std::vector<Rank> ids;
};
[[gnu::noinline]] WalkScratch& walk_scratch() {
  thread_local WalkScratch scratch;
  return scratch;
}

}  // namespace

bool BacktrackBpe::encode_periodic(std::string_view piece, std::vector<Rank>& out) const {
  std::vector<Rank>& ids = walk_scratch().ids;
  ids.clear();
  if (merge_detail::merge_periodic(piece, IdSource{*this}, ids) != merge_detail::PeriodicResult::kDone) return false;
  // The walk emits the one token sequence whose neighbours may all follow
  // each other; the merge's result must be such a sequence too. The result
  // repeats with a period of a few ids, so most pairs were checked a few
  // places before.
  auto checked_before = [&](size_t i) {
    for (size_t lag = 1; lag <= merge_detail::kMaxPeriod && lag + 1 <= i - 1; ++lag) {
      if (ids[i - lag] == ids[i] && ids[i - 1 - lag] == ids[i - 1]) return true;
    }
    return false;
  };
  for (size_t i = 1; i < ids.size(); ++i) {
    if (!checked_before(i) && !can_follow(ids[i - 1], ids[i])) return false;
  }
  for (Rank id : ids) out.push_back(ranks_[id]);
  return true;
}

bool BacktrackBpe::encode(std::string_view piece, std::vector<Rank>& out) const {
  const size_t n = piece.size();
  if (n == 0) return true;
  // A long run of one unit makes the walk try every run token at nearly
  // every offset (a megabyte of "-" took a second); the periodic merge does
  // it in a few dozen steps.
  if (n >= merge_detail::kMinPeriodicPiece && encode_periodic(piece, out)) return true;
  const auto* s = reinterpret_cast<const uint8_t*>(piece.data());
  WalkScratch& scratch = walk_scratch();
  BitField& alive = scratch.alive;
  std::vector<uint32_t>& stack = scratch.stack;
  alive.reset(n + 1, true);
  stack.clear();

  // cand is the token tried at pos and cand_len its length; the trie gives
  // both, so the first try at a position reads nothing of the token.
  size_t pos = 0;
  TokenTrie::Match m = trie_.longest_match(s, n);
  uint32_t cand = m.token, cand_len = m.length;
  while (pos < n) {
    if (cand != kNone) {
      const size_t end = pos + cand_len;
      if (alive.test(end) && (stack.empty() || can_follow(stack.back(), cand))) {
        stack.push_back(cand);
        pos = end;
        m = trie_.longest_match(s + pos, n - pos);
        cand = m.token;
        cand_len = m.length;
      } else {
        cand = info_[cand].prefix;
        if (cand != kNone) cand_len = token_len(cand);
      }
    } else {
      alive.clear(pos);
      if (stack.empty()) return false;
      cand = stack.back();
      stack.pop_back();
      cand_len = token_len(cand);
      pos -= cand_len;
    }
  }
  for (uint32_t id : stack) out.push_back(ranks_[id]);
  return true;
}

std::string BacktrackBpe::debug_string() const {
  return "BacktrackBpe(tokens=" + std::to_string(ranks_.size()) + ")";
}

}  // namespace wkz::bpe
