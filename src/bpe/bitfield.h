// A fixed-size bit set (piece offsets, tables of byte strings) with
// next/previous set-bit scans over 64-bit words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wkz::bpe {

class BitField {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Reuses the storage: bits 0..bits-1, all set to `value`.
  void reset(size_t bits, bool value) {
    bits_ = bits;
    words_.assign(bits / 64 + 1, value ? ~uint64_t{0} : 0);
  }
  // Whether reset has not given it any bits.
  bool empty() const { return words_.empty(); }
  bool test(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  void clear(size_t i) { words_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

  // Smallest set bit >= i below the size, or kNone.
  size_t next_set(size_t i) const {
    if (i >= bits_) return kNone;
    size_t w = i >> 6;
    uint64_t word = words_[w] & (~uint64_t{0} << (i & 63));
    while (true) {
      if (word) {
        size_t r = (w << 6) + std::countr_zero(word);
        return r < bits_ ? r : kNone;
      }
      if (++w >= words_.size()) return kNone;
      word = words_[w];
    }
  }
  // Largest set bit <= i, or kNone.
  size_t prev_set(size_t i) const {
    if (i == kNone) return kNone;
    if (i >= bits_) i = bits_ - 1;
    size_t w = i >> 6;
    uint64_t word = words_[w] & (~uint64_t{0} >> (63 - (i & 63)));
    while (true) {
      if (word) return (w << 6) + 63 - std::countl_zero(word);
      if (w == 0) return kNone;
      word = words_[--w];
    }
  }

 private:
  size_t bits_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace wkz::bpe
