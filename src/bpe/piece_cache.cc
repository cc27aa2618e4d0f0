#include "bpe/piece_cache.h"

#include <cstring>

namespace wkz::bpe {

PieceCache::PieceCache() : slots_(new Slot[kSlots]{}), seen_(new std::atomic<uint64_t>[kSeenBits / 64]{}) {}

PieceCache::~PieceCache() { delete[] slots_; }

void PieceCache::insert(std::string_view piece, uint64_t hash, const Rank* ids, size_t count) const {
  const size_t n = piece.size();
  const size_t id_offset = (n + 3) & ~size_t{3};
  if (count == 0 || id_offset + 4 * count > kDataBytes) return;
  if (first_sighting(hash) && !keeps_first_offers()) return;
  Slot& slot = slots_[index(hash)];
  uint64_t head = slot.words[0].load(std::memory_order_relaxed);
  if (head & 1) return;
  if (!slot.words[0].compare_exchange_strong(head, head | 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    return;
  }
  // Readers must see the odd word before any byte of the new content.
  std::atomic_thread_fence(std::memory_order_release);
  uint64_t data[kDataBytes / 8] = {};
  std::memcpy(data, piece.data(), n);
  std::memcpy(reinterpret_cast<char*>(data) + id_offset, ids, 4 * count);
  const size_t used = id_offset + 4 * count;
  for (size_t w = 0; w * 8 < used; ++w) slot.words[1 + w].store(data[w], std::memory_order_relaxed);
  const uint64_t sequence = ((head & 0xFFFF) + 2) & 0xFFFE;
  slot.words[0].store(head_fields(n, count, hash) | sequence, std::memory_order_release);
}

void PieceCache::sample(bool hit) const {
  if (hit) policy_.hits.fetch_add(1, std::memory_order_relaxed);
  if (policy_.lookups.fetch_add(1, std::memory_order_relaxed) + 1 < kSampleWindow) return;
  const uint32_t hits = policy_.hits.exchange(0, std::memory_order_relaxed);
  policy_.lookups.store(0, std::memory_order_relaxed);
  policy_.admit_first.store(4 * hits >= kSampleWindow, std::memory_order_relaxed);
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
