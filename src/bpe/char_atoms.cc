#include "bpe/char_atoms.h"

#include <algorithm>
#include <array>
#include <map>
#include <limits>
#include <string>

#include "core/utf8.h"

namespace wkz::bpe {
namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The code point of a well-formed character of two, three or four bytes at
// the start of `s`, or 0. Forced inline: the compiler kept it a call from
// split (every character of every piece merged from atoms), which cost
// 1-1.5% of encoding CJK and random text (inline, unseen parts after the
// peers: Qwen3 CJK 1.04x, random 1.025x; o200k CJK 1.03x). The general
// check is utf8_sequence_length_at (core/utf8.h).
[[gnu::always_inline]] inline uint32_t code_point_of(std::string_view s) {
  const uint8_t b0 = static_cast<uint8_t>(s[0]);
  const size_t len = b0 >= 0xC0 && b0 < 0xE0 ? 2 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xF0 && b0 < 0xF5 ? 4 : 0;
  if (len == 0 || s.size() < len) return 0;
  const uint8_t b1 = static_cast<uint8_t>(s[1]);
  if (!is_continuation(b1)) return 0;
  if (len == 2) {
    const uint32_t cp = (uint32_t{b0 & 0x1Fu} << 6) | (b1 & 0x3Fu);
    return cp >= 0x80 ? cp : 0;
  }
  const uint8_t b2 = static_cast<uint8_t>(s[2]);
  if (!is_continuation(b2)) return 0;
  if (len == 3) {
    const uint32_t cp = (uint32_t{b0 & 0x0Fu} << 12) | (uint32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? cp : 0;
  }
  const uint8_t b3 = static_cast<uint8_t>(s[3]);
  if (!is_continuation(b3)) return 0;
  const uint32_t cp =
      (uint32_t{b0 & 0x07u} << 18) | (uint32_t{b1 & 0x3Fu} << 12) | (uint32_t{b2 & 0x3Fu} << 6) | (b3 & 0x3Fu);
  return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
}

// Characters that may be atoms, by slot: the Basic Multilingual Plane
// below U+10000 at its own code point, then the pictographs and symbols of
// U+1F000..U+1FFFF (emoji: most of them one token in the vocabularies that
// hold any, where their four bytes took three merges each), kSlots in all.
constexpr uint32_t kFourByteFirst = 0x1F000;
constexpr uint32_t kFourByteCount = 0x1000;
constexpr size_t kSlots = 0x10000 + kFourByteCount;
// The slot of a code point, or kSlots for one that is never an atom.
size_t slot_of(uint32_t cp) {
  if (cp < 0x10000) return cp;
  return cp - kFourByteFirst < kFourByteCount ? 0x10000 + (cp - kFourByteFirst) : kSlots;
}
uint32_t code_point_at_slot(size_t slot) {
  return slot < 0x10000 ? static_cast<uint32_t>(slot) : kFourByteFirst + static_cast<uint32_t>(slot - 0x10000);
}

// The highest rank of the merges that join the bytes of `bytes` (one
// character) into one token when they merge on their own, or kNoRank where
// they end in more than one part.
Rank completion_rank(const RankMap& ranks, std::string_view bytes) {
  std::vector<std::pair<size_t, size_t>> parts;
  for (size_t i = 0; i < bytes.size(); ++i) parts.emplace_back(i, i + 1);
  Rank highest = 0;
  while (parts.size() > 1) {
    Rank best = kNoRank;
    size_t at = 0;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      const Rank r = ranks.get(bytes.substr(parts[k].first, parts[k + 1].second - parts[k].first));
      if (r < best) best = r, at = k;
    }
    if (best == kNoRank) return kNoRank;
    highest = std::max(highest, best);
    parts[at].second = parts[at + 1].second;
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return highest;
}

void set_bit(uint64_t* mask, uint8_t b) { mask[b >> 6] |= uint64_t{1} << (b & 63); }

}  // namespace

CharAtoms CharAtoms::build(const ByteRanks& encoder, const RankMap& ranks) {
  CharAtoms atoms;
  for (int b = 0; b < 256; ++b) atoms.byte_[b] = ranks.byte(static_cast<uint8_t>(b));
  // Built per atom first (index by slot, 0: none), then folded into the
  // records and mask classes.
  std::vector<uint16_t> index(kSlots, 0);
  std::vector<Rank> ids(1, kNoRank);
  std::vector<RiskMasks> masks(1);
  // The completion rank of every character of two to four bytes that its
  // own bytes merge into.
  std::vector<Rank> completion(kSlots, kNoRank);
  for (size_t slot = 0x80; slot < kSlots; ++slot) {
    const uint32_t cp = code_point_at_slot(slot);
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, cp);
    const Rank whole = ranks.get(bytes);
    if (whole == kNoRank) continue;
    const Rank k = completion_rank(ranks, bytes);
    if (k == kNoRank) continue;  // its bytes never merge into it
    if (ids.size() == std::numeric_limits<uint16_t>::max()) break;
    completion[slot] = k;
    index[slot] = static_cast<uint16_t>(ids.size());
    ids.push_back(whole);
    masks.emplace_back();
  }
  // `min_cp` keeps a pattern of a longer form off the shorter characters
  // whose overlong spelling it would match.
  auto mark = [&](uint32_t cp, Rank rank, bool after, uint8_t b, uint32_t min_cp = 0x80) {
    const size_t slot = slot_of(cp);
    if (cp < min_cp || slot >= kSlots || completion[slot] == kNoRank || rank > completion[slot]) return;
    RiskMasks& e = masks[index[slot]];
    set_bit(after ? e.follows.data() : e.precedes.data(), b);
  };
  // The four-byte characters that may be atoms whose code points end in
  // the low `bits` bits `tail`, or whose code points shifted right by
  // `low_bits` are `head`.
  constexpr uint32_t kFourByteEnd = kFourByteFirst + kFourByteCount;
  auto four_byte_ending = [&](uint32_t tail, unsigned bits, auto&& each) {
    const uint32_t step = uint32_t{1} << bits;
    for (uint32_t cp = (kFourByteFirst & ~(step - 1)) | tail; cp < kFourByteEnd; cp += step) {
      if (cp >= kFourByteFirst) each(cp);
    }
  };
  auto four_byte_starting = [&](uint32_t head, unsigned low_bits, auto&& each) {
    const uint64_t first = std::max<uint64_t>(uint64_t{head} << low_bits, kFourByteFirst);
    const uint64_t end = std::min<uint64_t>(uint64_t{head + 1} << low_bits, kFourByteEnd);
    for (uint64_t cp = first; cp < end; ++cp) each(static_cast<uint32_t>(cp));
  };
  for (const auto& [t, rank] : encoder) {
    const size_t n = t.size();
    const auto* u = reinterpret_cast<const uint8_t*>(t.data());
    size_t lead_run = 0;
    while (lead_run < n && is_continuation(u[lead_run])) ++lead_run;
    // A token starting inside a character: the characters ending in those
    // continuation bytes are at risk before the byte that follows them.
    if (lead_run > 0 && lead_run < n && lead_run <= 3) {
      uint32_t tail = 0;
      for (size_t k = 0; k < lead_run; ++k) tail = tail << 6 | (u[k] & 0x3Fu);
      if (lead_run == 1) {
        for (uint32_t hi = 0x2; hi < 0x20; ++hi) mark(hi << 6 | tail, rank, true, u[lead_run]);
        for (uint32_t hi = 0x20; hi < 0x400; ++hi) mark(hi << 6 | tail, rank, true, u[lead_run], 0x800);
      } else if (lead_run == 2) {
        for (uint32_t hi = 0x0; hi < 0x10; ++hi) mark(hi << 12 | tail, rank, true, u[lead_run], 0x800);
      }
      four_byte_ending(tail, 6 * static_cast<unsigned>(lead_run),
                       [&](uint32_t cp) { mark(cp, rank, true, u[lead_run], 0x10000); });
    }
    // A token ending inside a character: the characters starting with those
    // bytes are at risk after the byte that precedes them.
    size_t last_lead = n;
    while (last_lead > 0 && is_continuation(u[last_lead - 1])) --last_lead;
    bool ends_inside = false;
    if (last_lead > 0) {
      const size_t at = last_lead - 1;
      const size_t len = utf8_sequence_length(u[at]);
      const size_t have = n - at;
      ends_inside = len > 1 && have < len;
      if (ends_inside && at > 0) {
        const uint8_t before = u[at - 1];
        if (len == 2) {
          for (uint32_t lo = 0; lo < 0x40; ++lo) mark(uint32_t{u[at] & 0x1Fu} << 6 | lo, rank, false, before);
        } else if (len == 3 && have == 1) {
          for (uint32_t lo = 0; lo < 0x1000; ++lo) mark(uint32_t{u[at] & 0x0Fu} << 12 | lo, rank, false, before, 0x800);
        } else if (len == 3) {
          const uint32_t hi = uint32_t{u[at] & 0x0Fu} << 12 | uint32_t{u[at + 1] & 0x3Fu} << 6;
          for (uint32_t lo = 0; lo < 0x40; ++lo) mark(hi | lo, rank, false, before, 0x800);
        } else {
          // A four-byte character's first one to three bytes.
          uint32_t head = u[at] & 0x07u;
          for (size_t k = 1; k < have; ++k) head = head << 6 | (u[at + k] & 0x3Fu);
          four_byte_starting(head, 6 * static_cast<unsigned>(4 - have),
                             [&](uint32_t cp) { mark(cp, rank, false, before, 0x10000); });
        }
      }
    }
    // A token starting with a whole character and going on, or ending with
    // one after something before it, whatever its other end holds.
    if (lead_run == 0 && n >= 2) {
      const size_t first_len = utf8_sequence_length(u[0]);
      if (first_len >= 2 && first_len < n) mark(code_point_of(t), rank, true, u[first_len]);
    }
    if (!ends_inside && last_lead >= 2 && n - (last_lead - 1) >= 2) {
      const size_t at = last_lead - 1;
      mark(code_point_of(std::string_view(t).substr(at)), rank, false, u[at - 1]);
    }
  }
  // Tokens of two parts, each a single byte or an atom, for the pair filter.
  atoms.pair_filter_ = PairFilter(19);
  auto part_id = [&](std::string_view s) -> Rank {
    if (s.size() == 1) return atoms.byte_[static_cast<uint8_t>(s[0])];
    const uint32_t cp = code_point_of(s);
    const size_t slot = slot_of(cp);
    if (cp == 0 || s.size() != utf8_sequence_length(static_cast<uint8_t>(s[0])) || slot >= kSlots ||
        index[slot] == 0) {
      return kNoRank;
    }
    return ids[index[slot]];
  };
  for (const auto& [t, rank] : encoder) {
    if (t.size() < 3 || t.size() > 8) continue;  // two single bytes take the pair table
    for (size_t k = 1; k < t.size(); ++k) {
      const Rank a = part_id(std::string_view(t).substr(0, k));
      const Rank b = part_id(std::string_view(t).substr(k));
      if (a != kNoRank && b != kNoRank) atoms.pair_filter_.add(a, b);
    }
  }
  // Every two atom characters next to each other in a token, for may_join
  // (decoded from the token's first lead byte: UTF-8 resynchronises there, so
  // any place the two characters' bytes appear in a token is found).
  std::vector<std::pair<Rank, Rank>> joined;
  for (const auto& [t, rank] : encoder) {
    Rank before = kNoRank;
    size_t i = 0;
    while (i < t.size() && is_continuation(static_cast<uint8_t>(t[i]))) ++i;
    while (i < t.size()) {
      const uint32_t cp = code_point_of(std::string_view(t).substr(i));
      const size_t slot = slot_of(cp);
      const Rank id = cp != 0 && slot < kSlots && index[slot] != 0 ? ids[index[slot]] : kNoRank;
      if (before != kNoRank && id != kNoRank) joined.emplace_back(before, id);
      before = id;
      i += cp == 0 ? 1 : utf8_sequence_length(static_cast<uint8_t>(t[i]));
    }
  }
  // About sixteen bits a pair: one pair in twenty that no token holds passes.
  unsigned bits = 16;
  while (bits < 19 && (size_t{1} << bits) < 16 * joined.size()) ++bits;
  atoms.join_filter_ = PairFilter(bits);
  for (const auto& [a, b] : joined) atoms.join_filter_.add(a, b);

  // One record per atom: its id and the classes of its two masks.
  std::map<ByteMask, uint32_t> follows_class, precedes_class;
  auto class_of = [](std::map<ByteMask, uint32_t>& classes, const ByteMask& mask, ByteMask* table) -> uint32_t {
    const auto [it, added] = classes.emplace(mask, static_cast<uint32_t>(classes.size()));
    if (added && it->second < kClasses) table[it->second] = mask;
    return it->second;
  };
  atoms.records_.assign(kSlots, kNoAtom);
  for (size_t slot = 0; slot < kSlots; ++slot) {
    if (index[slot] == 0) continue;
    const Rank id = ids[index[slot]];
    const RiskMasks& m = masks[index[slot]];
    const uint32_t f = class_of(follows_class, m.follows, atoms.follows_masks_);
    const uint32_t p = class_of(precedes_class, m.precedes, atoms.precedes_masks_);
    // Too many classes, or an id too large: the character starts as bytes,
    // which gives the same ids.
    if (f >= kClasses || p >= kClasses || id >= (Rank{1} << kIdBits) - 1) continue;
    atoms.records_[slot] = id | f << kIdBits | p << (kIdBits + kClassBits);
  }
  return atoms;
}

size_t CharAtoms::split(std::string_view piece, uint16_t* starts, Rank* ids, size_t max) const {
  const auto* u = reinterpret_cast<const uint8_t*>(piece.data());
  const size_t n = piece.size();
  size_t count = 0;
  size_t atoms = 0;
  auto bytes = [&](size_t from, size_t len) {
    for (size_t k = from; k < from + len; ++k) {
      starts[count] = static_cast<uint16_t>(k);
      ids[count++] = byte_[u[k]];
    }
  };
  for (size_t i = 0; i < n;) {
    if (count + 4 > max) return 0;
    const uint8_t b = u[i];
    if (b < 0x80) {
      bytes(i, 1);
      ++i;
      continue;
    }
    // Characters of two bytes (Cyrillic, Greek, Hebrew, Arabic, Latin
    // letters with marks; their slot is their code point) take the short
    // way; code_point_of checks the rest.
    size_t slot;
    size_t len;
    if (b - 0xC2u < 0x1Eu && i + 1 < n && is_continuation(u[i + 1])) {
      slot = (uint32_t{b & 0x1Fu} << 6) | (u[i + 1] & 0x3Fu);
      len = 2;
    } else {
      const uint32_t cp = code_point_of(piece.substr(i));
      slot = slot_of(cp);
      if (cp == 0 || slot >= kSlots) {  // ill-formed, or a character that is never an atom: its bytes
        bytes(i, 1);
        ++i;
        continue;
      }
      len = utf8_sequence_length(b);
    }
    const uint32_t record = records_[slot];
    const bool atom = record != kNoAtom &&
                      !(i > 0 && at_risk(precedes_masks_[record >> (kIdBits + kClassBits)], u[i - 1])) &&
                      !(i + len < n && at_risk(follows_masks_[(record >> kIdBits) & (kClasses - 1)], u[i + len]));
    if (atom) {
      starts[count] = static_cast<uint16_t>(i);
      ids[count++] = record & ((Rank{1} << kIdBits) - 1);
      ++atoms;
    } else {
      bytes(i, len);
    }
    i += len;
  }
  starts[count] = static_cast<uint16_t>(n);
  return atoms == 0 ? 0 : count;
}

}  // namespace wkz::bpe
