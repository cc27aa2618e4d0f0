#include "bpe/deepseek_scanner.h"

#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bpe/unicode_classes.h"
#include "core/utf8.h"

namespace wkz::bpe {
namespace {

constexpr std::string_view kFirstAlternativePunct = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

bool is_ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }

const uint8_t* bmp_table() {
  static const std::array<uint8_t, 0x10000> table = [] {
    std::array<uint8_t, 0x10000> t{};
    for (char32_t cp = 0; cp < 0x10000; ++cp) t[cp] = DeepSeekScanner::flags_of(cp);
    return t;
  }();
  return table.data();
}

}  // namespace

uint8_t DeepSeekScanner::flags_of(char32_t cp) {
  const Gc g = general_category(cp);
  auto in = [g](Gc first, Gc last) { return g >= first && g <= last; };
  if (in(Gc::Nd, Gc::No)) return kNumber;
  uint8_t flags = (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF) ? kStageTwo : 0;
  const bool letter = in(Gc::Lu, Gc::Lo), mark = in(Gc::Mn, Gc::Me), punct = in(Gc::Pc, Gc::So);
  const bool line_break = cp == '\r' || cp == '\n';
  if (letter || mark) flags |= kRun;
  if (punct) flags |= kPunct;
  if (is_white_space(cp)) flags |= kWhite;
  if (line_break) flags |= kBreak;
  if (cp < 0x80 && kFirstAlternativePunct.find(static_cast<char>(cp)) != std::string_view::npos) flags |= kAsciiPunct;
  if (!line_break && !letter && !punct) flags |= kLead;
  return flags;
}

DeepSeekScanner::DeepSeekScanner(std::string_view text)
    : s_(reinterpret_cast<const uint8_t*>(text.data())), n_(text.size()), table_(bmp_table()) {}

inline DeepSeekScanner::Char DeepSeekScanner::char_at(size_t i) const {
  const uint8_t b = s_[i];
  if (b < 0x80) return {1, table_[b]};
  const size_t len = utf8_sequence_length(b);
  const char32_t cp = decode_utf8_sequence(std::string_view(reinterpret_cast<const char*>(s_ + i), len), len);
  return {static_cast<uint32_t>(len), cp < 0x10000 ? table_[cp] : flags_of(cp)};
}

inline DeepSeekScanner::Char DeepSeekScanner::in_stretch(size_t i, uint8_t stretch) const {
  if (i >= n_) return {0, 0};
  Char d = char_at(i);
  if ((d.flags & (kNumber | kStageTwo)) != stretch) return {d.len, 0};
  d.flags &= ~kStageTwo;
  return d;
}

inline size_t DeepSeekScanner::ascii_letters_end(size_t q) const {
#if defined(__SSE2__)
  // Sixteen bytes at a time: (b | 0x20) - 'a' below 26, compared as signed
  // bytes after flipping the top bit.
  const __m128i case_bit = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i limit = _mm_set1_epi8(static_cast<char>(26 ^ 0x80));
  while (q + 16 <= n_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + q));
    const __m128i t = _mm_xor_si128(_mm_sub_epi8(_mm_or_si128(v, case_bit), a), flip);
    const unsigned letters = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(t, limit)));
    if (letters != 0xFFFF) return q + static_cast<size_t>(std::countr_one(letters));
    q += 16;
  }
#endif
  while (q < n_ && is_ascii_letter(s_[q])) ++q;
  return q;
}

size_t DeepSeekScanner::next_pieces(Piece* out, size_t capacity) {
  size_t count = 0;
  while (count < capacity && pos_ < n_) {
    const size_t end = piece_end(pos_);
    out[count++] = {pos_, end};
    pos_ = end;
  }
  return count;
}

size_t DeepSeekScanner::piece_end(size_t p) const {
  // Most pieces are a word of ASCII letters, after a space or not: the run
  // the third stage's second alternative takes, ended by any ASCII byte
  // that is no letter.
  const size_t word = s_[p] == ' ' && p + 1 < n_ && is_ascii_letter(s_[p + 1]) ? p + 1
                      : is_ascii_letter(s_[p])                                ? p
                                                                              : n_;
  if (word != n_) {
    const size_t q = ascii_letters_end(word + 1);
    return q == n_ || s_[q] < 0x80 ? q : run_end(q, 0);
  }
  const Char c = char_at(p);
  size_t q = p + c.len;
  if (c.flags & kNumber) {
    // A group of digits: neither later stage matches in it.
    for (int k = 1; k < 3 && q < n_; ++k) {
      const Char d = char_at(q);
      if (!(d.flags & kNumber)) break;
      q += d.len;
    }
    return q;
  }
  // The third stage splits a run of the second stage's set, and the text
  // between such runs, each as a text of its own.
  const uint8_t stretch = c.flags & kStageTwo;
  const Char first{c.len, static_cast<uint8_t>(c.flags & ~kStageTwo)};
  if (const size_t end = word_stage_match(p, first, stretch); end != p) return end;
  // No alternative matches here: the text up to where one does (or to the
  // end of the stretch) is a piece of its own.
  while (q < n_) {
    const Char d = in_stretch(q, stretch);
    if (d.flags == 0 || word_stage_match(q, d, stretch) != q) break;
    q += d.len;
  }
  return q;
}

size_t DeepSeekScanner::word_stage_match(size_t p, Char c, uint8_t stretch) const {
  const uint8_t f = c.flags;
  const size_t next = p + c.len;
  if (f & kAsciiPunct) {
    if (next < n_ && is_ascii_letter(s_[next])) return ascii_letters_end(next + 1);
    return punct_piece_end(p, stretch);
  }
  if (f & kRun) return run_end(p, stretch);
  if ((f & kLead) && (in_stretch(next, stretch).flags & kRun)) return run_end(next, stretch);
  if (f & kPunct) return punct_piece_end(p, stretch);
  if (s_[p] == ' ' && (in_stretch(next, stretch).flags & kPunct)) return punct_piece_end(next, stretch);
  if (f & kWhite) return white_piece_end(p, stretch);
  return p;
}

size_t DeepSeekScanner::spaces_end(size_t q) const {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  while (q + 16 <= n_) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + q));
    const unsigned spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space)));
    if (spaces != 0xFFFF) return q + static_cast<size_t>(std::countr_one(spaces));
    q += 16;
  }
#endif
  while (q < n_ && s_[q] == ' ') ++q;
  return q;
}

size_t DeepSeekScanner::run_end(size_t q, uint8_t stretch) const {
  while (true) {
    if (stretch == 0) q = ascii_letters_end(q);
    const Char d = in_stretch(q, stretch);
    if (!(d.flags & kRun)) return q;
    q += d.len;
  }
}

size_t DeepSeekScanner::punct_piece_end(size_t q, uint8_t stretch) const {
  while (true) {
    const Char d = in_stretch(q, stretch);
    if (!(d.flags & kPunct)) break;
    q += d.len;
  }
  // Line breaks are never of the second stage's set, so never in its runs.
  if (stretch == 0) {
    while (q < n_ && (s_[q] == '\r' || s_[q] == '\n')) ++q;
  }
  return q;
}

size_t DeepSeekScanner::white_piece_end(size_t p, uint8_t stretch) const {
  size_t q = p, last_char = p, after_break = 0;
  while (true) {
    if (stretch == 0 && q < n_ && s_[q] == ' ') {
      q = spaces_end(q);
      last_char = q - 1;
    }
    const Char d = in_stretch(q, stretch);
    if (!(d.flags & kWhite)) break;
    last_char = q;
    q += d.len;
    if (d.flags & kBreak) after_break = q;
  }
  if (after_break != 0) return after_break;  // \s*[\r\n]+ ends after the run's last line break
  // \s+(?!\S): the whole run where the stretch ends with it, else all but
  // its last character; a run of one character then falls to \s+.
  if (in_stretch(q, stretch).flags == 0) return q;
  return last_char > p ? last_char : q;
}

}  // namespace wkz::bpe
