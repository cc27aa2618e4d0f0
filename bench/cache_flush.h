// Evicting our lines between timed calls, as the peers of the one-core bench
// do between ours: a buffer of `megabytes` read in order, or `reads` of its
// lines read at random (the peers look up their own tables at random).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wkz::bench {

class CacheFlush {
 public:
  CacheFlush(size_t megabytes, size_t reads) : junk_(megabytes << 20, 1), reads_(reads) {}

  void operator()() {
    size_t sum = 0;
    if (reads_ != 0 && junk_.size() >= 64) {
      const size_t lines = junk_.size() / 64;
      for (size_t k = 0; k < reads_; ++k) {
        state_ ^= state_ << 13;  // xorshift64
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        sum += static_cast<unsigned char>(junk_[(state_ % lines) * 64]);
      }
    } else {
      for (size_t k = 0; k < junk_.size(); k += 64) sum += static_cast<unsigned char>(junk_[k]);
    }
    asm volatile("" : : "r"(sum));
  }

 private:
  std::vector<char> junk_;
  size_t reads_;
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace wkz::bench
