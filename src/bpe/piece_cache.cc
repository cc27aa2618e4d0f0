#include "bpe/piece_cache.h"

#include <cstring>
#include <new>

namespace wkz::bpe {

PieceCache::PieceCache(std::shared_ptr<TableArena> arena) : arena_(std::move(arena)) {
  arena_ = TableArena::with_room(std::move(arena_), kBytes);
  // Every line empty, every bit clear. Atomics of a word are trivially
  // destructible, so nothing is torn down with the arena.
  lines_ = static_cast<Line*>(arena_->take(kLines * sizeof(Line)));
  for (size_t i = 0; i < kLines; ++i) new (&lines_[i]) Line{};
  seen_ = static_cast<std::atomic<uint64_t>*>(arena_->take(kSeenBits / 8));
  for (size_t i = 0; i < kSeenBits / 64; ++i) new (&seen_[i]) std::atomic<uint64_t>(0);
}

void PieceCache::insert(std::string_view piece, uint64_t hash, const Rank* ids, size_t count) const {
  const size_t n = piece.size();
  const size_t size = n + kIdBytes * count;
  if (n == 0 || count == 0 || size > kDataBytes) return;
  if (first_sighting(hash) && !sampled(hash) && !keeps_first_offers(n)) return;
  uint32_t high = 0;
  for (size_t i = 0; i < count; ++i) high |= ids[i];
  if (high >> 24) return;
  Line& line = lines_[index(hash)];
  uint64_t head = line.words[0].load(std::memory_order_relaxed);
  if (head & 1) return;
  if (!line.words[0].compare_exchange_strong(head, head | 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    return;
  }
  // Readers must see the odd word before any byte of the new content.
  std::atomic_thread_fence(std::memory_order_release);
  // Both buffers leave room past the data bytes for whole-word copies.
  uint64_t old[16] = {};
  for (size_t w = 0; w < 7; ++w) old[w] = line.words[1 + w].load(std::memory_order_relaxed);
  const char* old_bytes = reinterpret_cast<const char*>(old);

  // The entries now in the line, oldest first.
  uint32_t fields[kEntries];
  size_t offsets[kEntries], sizes[kEntries];
  size_t held = 0, used = 0;
  for (; held < kEntries; ++held) {
    const uint32_t f = field(head, held);
    const size_t length = field_length(f);
    if (length == 0) break;
    if (length == n && equal_bytes(old_bytes + used, piece.data(), n)) {
      // Another thread put it there first: nothing to write.
      line.words[0].store(head, std::memory_order_release);
      return;
    }
    fields[held] = f;
    offsets[held] = used;
    sizes[held] = length + kIdBytes * field_count(f);
    used += sizes[held];
  }
  // Make room: drop the oldest entries not found since they came in, then,
  // if that is not enough, the oldest of the rest, whose marks are cleared.
  unsigned keep = (1u << held) - 1;
  size_t kept = held;
  auto room = [&] { return kept < kEntries && used + size <= kDataBytes; };
  auto drop = [&](size_t e) {
    keep &= ~(1u << e);
    --kept;
    used -= sizes[e];
  };
  for (size_t e = 0; e < held && !room(); ++e) {
    if (!(fields[e] & kFoundMark)) drop(e);
  }
  if (!room()) {
    for (size_t e = 0; e < held; ++e) fields[e] &= ~static_cast<uint32_t>(kFoundMark);
    for (size_t e = 0; e < held && !room(); ++e) {
      if (keep & (1u << e)) drop(e);
    }
  }

  uint64_t fresh[16] = {};
  char* bytes = reinterpret_cast<char*>(fresh);
  uint64_t head_fields = 0;
  size_t at = 0, slot = 0;
  for (size_t e = 0; e < held; ++e) {
    if (!(keep & (1u << e))) continue;
    // A whole 56 bytes: what lies past the entry is overwritten next or
    // cleared below.
    std::memcpy(bytes + at, old_bytes + offsets[e], kDataBytes);
    at += sizes[e];
    head_fields |= uint64_t{fields[e]} << (kFieldBits * slot++);
  }
  std::memcpy(bytes + at, piece.data(), n);
  for (size_t i = 0; i < count; ++i) store_id(bytes + at + n + kIdBytes * i, ids[i]);
  std::memset(bytes + at + size, 0, kDataBytes);
  head_fields |= uint64_t{n | count << 6} << (kFieldBits * slot);

  for (size_t w = 0; w < 7; ++w) line.words[1 + w].store(fresh[w], std::memory_order_relaxed);
  const uint64_t sequence = ((head & 0xFFFF) + 2) & 0xFFFE;
  line.words[0].store((head_fields << kFieldShift) | sequence, std::memory_order_release);
}

void PieceCache::sample(size_t piece_size, bool hit) const {
  Policy& policy = policy_[piece_size > kShortPiece];
  if (hit) policy.hits.fetch_add(1, std::memory_order_relaxed);
  if (policy.lookups.fetch_add(1, std::memory_order_relaxed) + 1 < kSampleWindow) return;
  const uint32_t hits = policy.hits.exchange(0, std::memory_order_relaxed);
  policy.lookups.store(0, std::memory_order_relaxed);
  policy.admit_first.store(4 * hits >= kSampleWindow, std::memory_order_relaxed);
}

bool PieceCache::first_sighting(uint64_t hash) const {
  const size_t bit = seen_bit(hash);
  std::atomic<uint64_t>& word = seen_[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  const uint64_t before = word.load(std::memory_order_relaxed);
  if (before & mask) return false;
  if (seen_count_.fetch_add(1, std::memory_order_relaxed) >= kSeenBits / 4) {
    for (size_t w = 0; w < kSeenBits / 64; ++w) seen_[w].store(0, std::memory_order_relaxed);
    seen_count_.store(1, std::memory_order_relaxed);
    word.store(mask, std::memory_order_relaxed);
    return true;
  }
  word.store(before | mask, std::memory_order_relaxed);
  return true;
}

}  // namespace wkz::bpe
