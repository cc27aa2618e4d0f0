// RankMap: rank lookup by token bytes. One- and two-byte strings, the bulk of
// all lookups during merging, index two fixed tables, and so does a three-byte
// UTF-8 character (every CJK one: a 256 KB table that stays in cache where a
// hash probe would miss twice); other strings of three to seven bytes, most
// of the rest (two CJK characters are six bytes), go packed
// into one integer to a table of one-line buckets (PackedRankTable), with no
// string to hash or compare; strings of eight to fifteen bytes (longer words,
// four to seven letters of Cyrillic or Greek) go packed into two integers to
// a table of the same kind, and longer ones to a string-keyed map, but for
// runs of spaces, by length. A bit filter in front of them answers most
// strings that are no token.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/packed_rank_table.h"
#include "bpe/unit_runs.h"
#include "core/huge_pages.h"
#include "core/table_arena.h"
#include "core/warm_lines.h"

namespace wkz::bpe {

using Rank = uint32_t;
// The no-token mark: never a rank, compares above every real rank.
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

namespace hash_detail {
inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t read8(const char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline uint64_t read4(const char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
}  // namespace hash_detail

// Transparent string hash so maps keyed by std::string accept string_view.
// Token strings are short: up to 16 bytes are read with two overlapping
// loads and one multiply-fold, no loop and no library call.
struct StringHash {
  using is_transparent = void;
  using is_avalanching = void;
  size_t operator()(std::string_view s) const noexcept {
    using namespace hash_detail;
    constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    const char* p = s.data();
    const size_t n = s.size();
    uint64_t seed = k0, a, b;
    if (n <= 16) {
      if (n >= 4) {
        const size_t off = (n >> 3) << 2;
        a = (read4(p) << 32) | read4(p + off);
        b = (read4(p + n - 4) << 32) | read4(p + n - 4 - off);
      } else if (n > 0) {
        a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) |
            static_cast<uint8_t>(p[n - 1]);
        b = 0;
      } else {
        a = b = 0;
      }
    } else {
      size_t i = n;
      while (i > 16) {
        seed = mix(read8(p) ^ k1, read8(p + 8) ^ seed);
        p += 16;
        i -= 16;
      }
      a = read8(p + i - 16);
      b = read8(p + i - 8);
    }
    return mix(k1 ^ n, mix(a ^ k1, b ^ seed ^ k2));
  }
};

// Equality of short byte strings without a library call.
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    using namespace hash_detail;
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
      if (n > 16) return __builtin_memcmp(x, y, n) == 0;
      return read8(x) == read8(y) && read8(x + n - 8) == read8(y + n - 8);
    }
    if (n >= 4) return read4(x) == read4(y) && read4(x + n - 4) == read4(y + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
};

// Ordinary tokens: bytes -> rank.
using ByteRanks = boost::unordered_flat_map<std::string, Rank, StringHash, StringEq>;

class RankMap {
 public:
  // Room the direct tables (pairs, three-byte characters, filter) take.
  static constexpr size_t kDirectTableBytes = 2 * 65536 * sizeof(Rank) + (size_t{1} << 21) / 8;

  // The direct tables in room of `arena` where it has enough, else in an
  // arena of their own.
  explicit RankMap(std::shared_ptr<TableArena> arena = nullptr);
  RankMap(RankMap&&) noexcept = default;
  RankMap& operator=(RankMap&&) noexcept = default;

  // Builds from any range of (bytes, rank) pairs.
  template <class Map>
  static RankMap from_encoder(const Map& encoder, std::shared_ptr<TableArena> arena = nullptr) {
    RankMap map(std::move(arena));
    std::vector<std::pair<uint64_t, Rank>> packed;
    std::vector<std::pair<WideKey, Rank>> wide;
    for (const auto& [bytes, rank] : encoder) map.insert(bytes, rank, packed, wide);
    // In rank order, so that the tokens met most often take the first slots
    // of their home lines and a lookup of them never reads a second line.
    auto by_rank = [](const auto& a, const auto& b) { return a.second < b.second; };
    std::sort(packed.begin(), packed.end(), by_rank);
    std::sort(wide.begin(), wide.end(), by_rank);
    map.short_ = PackedRankTable(packed);
    map.wide_ = WidePackedRankTable(wide);
    return map;
  }

  // kNoRank when the bytes are no token.
  Rank get(std::string_view bytes) const {
    if (bytes.empty()) return empty_;
    if (bytes.size() == 1) return one_[static_cast<uint8_t>(bytes[0])];
    if (bytes.size() == 2) return pair(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]));
    if (bytes.size() == 3) {
      if (const size_t i = char3_index(bytes); i != kNotChar3) return three_[i];
    }
    // Most strings looked up while merging are no token; the filter turns
    // them away without touching a hash map.
    const uint64_t key = filter_key(bytes);
    if (!may_hold(key)) return kNoRank;
    if (bytes.size() <= kMaxPacked) return short_.find(key);
    if (bytes.size() <= kMaxWide) return wide_.find(wide_key(bytes));
    if (bytes.size() < kSpaceRuns && is_space_run(bytes)) return space_runs_[bytes.size()];
    auto it = rest_.find(bytes);
    return it == rest_.end() ? kNoRank : it->second;
  }
  // get() for a whole piece, which `readable` bytes from its start may be
  // read (eight or more lets the short path load it in one go). Pieces come
  // in every length in turn, so a branch on the length mispredicts on most
  // of them; here every piece of one to seven bytes takes the same path,
  // packed and looked up in the table of short tokens, which holds the one-
  // and two-byte tokens and the three-byte characters too for this.
  Rank get_piece(std::string_view bytes, size_t readable) const {
    const size_t n = bytes.size();
    if (n - 1 < kMaxPacked && readable >= 8) {
      const uint64_t key = pack_loaded(bytes.data(), n);
      return may_hold(key) ? short_.find(key) : kNoRank;
    }
    return get(bytes);
  }
  // get() for `n` bytes at `p` where eight bytes may be read from `p` (a
  // merge's padded copy of its piece): strings of one to seven bytes take
  // one path, as in get_piece, with no branch on their length. For the
  // merges built for AVX2, which alone call it on x86-64.
#if defined(__x86_64__)
  [[gnu::target("avx2"), gnu::always_inline]]
#endif
  Rank get_padded(const char* p, size_t n) const {
    if (n - 1 < kMaxPacked) {
      const uint64_t key = pack_loaded(p, n);
#if defined(__x86_64__)
      return may_hold(key) ? short_.find_avx2(key) : kNoRank;
#else
      return may_hold(key) ? short_.find(key) : kNoRank;
#endif
    }
    return get(std::string_view(p, n));
  }
  std::optional<Rank> find(std::string_view bytes) const {
    Rank r = get(bytes);
    if (r == kNoRank) return std::nullopt;
    return r;
  }
  Rank byte(uint8_t b) const { return one_[b]; }
  // Asks for the memory that get() reads for every substring of `piece` of
  // three to seven bytes, so that a merge of the piece finds it loaded.
  void prefetch_short_substrings(std::string_view piece) const {
    const size_t n = piece.size();
    for (size_t a = 0; a + 3 <= n; ++a) {
      const size_t longest = std::min(kMaxPacked, n - a);
      for (size_t len = 3; len <= longest; ++len) {
        const std::string_view bytes = piece.substr(a, len);
        if (len == 3) {
          if (const size_t i = char3_index(bytes); i != kNotChar3) {
            __builtin_prefetch(&three_[i]);
            continue;
          }
        }
        const uint64_t key = pack(bytes);
        __builtin_prefetch(&filter_[filter_spot(key).word]);
        short_.prefetch(key);
      }
    }
  }
  Rank pair(uint8_t b0, uint8_t b1) const { return two_[(size_t{b0} << 8) | b1]; }
  // Reads the pair table and the filter through (warm_lines). Not the table
  // of three-byte characters: most such characters start whole (CharAtoms)
  // and are never looked up there, and sweeping its 256 KB pushed out lines
  // that were read (unseen parts after the peers, without the sweep: Qwen3
  // multilingual 1.026-1.028x, CJK 1.003-1.023x; o200k multilingual
  // 1.004-1.021x, CJK 1.01x; random level). With `ascii_pairs_only`, of the
  // pair table only the pairs of two ASCII bytes (a sixteenth of it), for
  // text of ASCII but for a few characters: the rest of the 256 KB was
  // streamed in for a handful of lookups (unseen parts after the peers:
  // prose 1.03-1.04x, code 1.03-1.04x, o200k and Qwen3; the filter left out
  // as well: level).
  void warm(bool ascii_pairs_only = false) const {
    if (ascii_pairs_only) {
      for (size_t b0 = 0; b0 < 128; ++b0) warm_lines(two_ + (b0 << 8), 128 * sizeof(Rank));
    } else {
      warm_lines(two_, 65536 * sizeof(Rank));
    }
    warm_lines(filter_, (size_t{1} << kFilterBits) / 8);
  }

  // Tokens of any length but one and two (the empty string included).
  size_t rest_size() const {
    return (empty_ != kNoRank) + short_.size() - one_two_count_ + wide_.size() + rest_.size();
  }
  // "RankMap(rest=N)"
  std::string debug_string() const;

 private:
  // Strings of one to seven bytes are added to `packed` and strings of eight
  // to fifteen to `wide`, the tables made of them when every token is in.
  void insert(std::string_view bytes, Rank rank, std::vector<std::pair<uint64_t, Rank>>& packed,
              std::vector<std::pair<WideKey, Rank>>& wide);

  // The index of a three-byte string shaped as a UTF-8 character of three
  // bytes (lead E0-EF, two continuation bytes) in three_, or kNotChar3.
  static constexpr size_t kNotChar3 = static_cast<size_t>(-1);
  static size_t char3_index(std::string_view bytes) {
    const auto b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]),
               b2 = static_cast<uint8_t>(bytes[2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return kNotChar3;
    return (size_t{b0 & 0x0Fu} << 12) | (size_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
  }

  // A string of three bytes or more (never an empty one: the packing reads
  // four bytes back from the end), as the packed key up to kMaxPacked
  // bytes and as a fold of its first and last eight bytes beyond.
  static uint64_t filter_key(std::string_view bytes) {
    using namespace hash_detail;
    const size_t n = bytes.size();
    if (n <= kMaxPacked) return pack(bytes);
    return read8(bytes.data()) ^ std::rotl(read8(bytes.data() + n - 8), 29) ^ (uint64_t{n} << 56);
  }
  // Two bits in one 64-bit word per hash of a filter key: either clear
  // means no token of one byte or more has that key. 2^21 bits, 256 KB,
  // one line read as before. A string that is no token passes less often
  // than with one bit per key: o200k 3.4% against 9.1%, Qwen3 2.1% against
  // 7.0%, Qwen3.5 4.9% against 11.2%, and each pass costs a table probe
  // (unseen parts after the peers: Qwen3 multilingual 1.05x, CJK 1.03x,
  // o200k prose 1.01-1.02x).
  static constexpr unsigned kFilterBits = 21;
  static_assert(kDirectTableBytes == 2 * 65536 * sizeof(Rank) + (size_t{1} << kFilterBits) / 8);
  struct FilterSpot {
    size_t word;
    uint64_t bits;
  };
  static FilterSpot filter_spot(uint64_t key) {
    const uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return {static_cast<size_t>(h >> (64 - (kFilterBits - 6))),
            (uint64_t{1} << ((h >> 20) & 63)) | (uint64_t{1} << ((h >> 26) & 63))};
  }
  bool may_hold(uint64_t key) const {
    const FilterSpot f = filter_spot(key);
    return (filter_[f.word] & f.bits) == f.bits;
  }
  void add_to_filter(uint64_t key) {
    const FilterSpot f = filter_spot(key);
    filter_[f.word] |= f.bits;
  }

  static constexpr size_t kMaxPacked = 7;
  // 1 to 7 bytes as one integer: the bytes in the low seven bytes, the length
  // in the top one (so that trailing zero bytes stay distinct). The two
  // four-byte reads overlap for lengths under 8 and agree where they do.
  static uint64_t pack(std::string_view bytes) {
    using namespace hash_detail;
    const char* p = bytes.data();
    const size_t n = bytes.size();
    uint64_t v;
    if (n == 3) {
      v = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[1])} << 8 |
          uint64_t{static_cast<uint8_t>(p[2])} << 16;
    } else if (n < 3) {
      v = 0;
      for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
    } else {
      v = read4(p) | read4(p + n - 4) << (8 * (n - 4));
    }
    return v | uint64_t{n} << 56;
  }

  // pack() of one to seven bytes from which eight may be read: one load,
  // masked.
  static uint64_t pack_loaded(const char* p, size_t n) {
    return (hash_detail::read8(p) & ((uint64_t{1} << (8 * n)) - 1)) | uint64_t{n} << 56;
  }

  // Runs of spaces longer than kMaxWide, up to kSpaceRuns - 1 bytes, by
  // length. Indentation in source code makes them the most common long
  // pieces (about 400 in 250 KB of the standard library), and most are
  // tokens: looked up in rest_ (a map slot, then the key's bytes on the
  // heap), each waited on two lines the processor's caches seldom keep.
  // Unseen parts after the peers, four runs: code 1.023 (o200k) and 1.027
  // (Qwen3), prose 1.016-1.026.
  static constexpr size_t kSpaceRuns = 129;
  static bool is_space_run(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    return unit_run_end(s, 0, bytes.size(), kEightSpaces, 1) == bytes.size();
  }

  static constexpr size_t kMaxWide = 15;
  // 8 to 15 bytes as two integers: the first eight bytes, then the rest in
  // the low bytes of the second and the length in its top one.
  static WideKey wide_key(std::string_view bytes) {
    using namespace hash_detail;
    const char* p = bytes.data();
    const size_t n = bytes.size();
    const uint64_t rest = n > 8 ? read8(p + n - 8) >> (8 * (16 - n)) : 0;
    return {read8(p), rest | uint64_t{n} << 56};
  }

  Rank empty_ = kNoRank;  // the rank of the empty string, should a vocabulary hold it
  Rank one_[256];
  Rank space_runs_[kSpaceRuns];  // by length, from kMaxWide + 1; kNoRank where no token
  // The direct tables below live in this arena's room.
  std::shared_ptr<TableArena> arena_;
  Rank* two_ = nullptr;  // 65,536 entries, index b0 * 256 + b1
  Rank* three_ = nullptr;  // 65,536 entries, index char3_index
  size_t one_two_count_ = 0;  // tokens of one and two bytes, in short_ as well
  uint64_t* filter_ = nullptr;  // 2^kFilterBits bits, see may_hold
  PackedRankTable short_;  // 3 to kMaxPacked bytes, on huge pages
  WidePackedRankTable wide_;  // kMaxPacked + 1 to kMaxWide bytes
  boost::unordered_flat_map<std::string, Rank, StringHash, StringEq, TableAllocator<std::pair<const std::string, Rank>>>
      rest_;
};

}  // namespace wkz::bpe
