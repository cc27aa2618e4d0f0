/*
 * Writes a text between double quotes, escaping what would be invisible or ambiguous in a message.
 * The main loop alternates between a run of valid UTF-8, decoded one character at a time, and the
 * bad bytes after it, written singly in hex, until the text is used up. Whether a character is
 * escaped depends on its Unicode general category, then on a small range table for extending
 * characters those categories miss. The public functions differ only in whether they append and
 * whether all non-ASCII characters are escaped.
 */
#include "core/debug_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "core/utf8.h"
#include "unicode/unicode_tables.h"

namespace wkz {
namespace {

using unicode::GeneralCategory;

// Both ends are inclusive. The table of these must stay sorted and free of overlaps, because it is
// searched by bisection.
struct Range {
  char32_t first;
  char32_t last;
};

// Grapheme_Extend beyond the nonspacing and enclosing marks: the
// Other_Grapheme_Extend code points of Unicode 16 (spacing vowel signs that
// extend, ZWNJ, halfwidth sound marks, emoji modifiers, tags).
constexpr Range kOtherGraphemeExtend[] = {
    {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},   {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7},   {0x0CC0, 0x0CC0},   {0x0CC2, 0x0CC2},   {0x0CC7, 0x0CC8},   {0x0CCA, 0x0CCB},
    {0x0CD5, 0x0CD6},   {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
    {0x1715, 0x1715},   {0x1734, 0x1734},   {0x1B35, 0x1B35},   {0x1B3B, 0x1B3B},   {0x1B3D, 0x1B3D},
    {0x1B43, 0x1B44},   {0x1BAA, 0x1BAA},   {0x1BF2, 0x1BF3},   {0x200C, 0x200C},   {0x302E, 0x302F},
    {0xA953, 0xA953},   {0xA9C0, 0xA9C0},   {0xFF9E, 0xFF9F},   {0x111C0, 0x111C0}, {0x11235, 0x11235},
    {0x1133E, 0x1133E}, {0x1134D, 0x1134D}, {0x11357, 0x11357}, {0x113B8, 0x113B8}, {0x113C2, 0x113C2},
    {0x113C5, 0x113C5}, {0x113C7, 0x113C9}, {0x113CF, 0x113CF}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x116B6, 0x116B6}, {0x11930, 0x11930}, {0x1193D, 0x1193D}, {0x1D165, 0x1D165},
    {0x1D16E, 0x1D172}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
};

bool other_grapheme_extend(char32_t cp) {
  // Finds the first range starting after cp, so only the one before it can contain cp. For 0x0CC9
  // that is 0x0CC7 to 0x0CC8, which ends too early, so the answer is no; 0x0CC8 is a match.
  auto it = std::upper_bound(std::begin(kOtherGraphemeExtend), std::end(kOtherGraphemeExtend), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kOtherGraphemeExtend) && cp <= std::prev(it)->last;
}

void append_hex_escape(std::string& out, const char* prefix, uint32_t value) {
  // The longest text is a two-character prefix, two braces and eight hex digits, 13 bytes with the
  // terminator.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%s{%x}", prefix, value);
  out += buffer;
}

// Characters that extend a grapheme or are not printable.
bool escapes(char32_t cp) {
  // The plain space shares its category with the spaces escaped below, so it has to leave first.
  if (cp == 0x20) return false;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::kNonspacingMark:
    case GeneralCategory::kEnclosingMark:
    case GeneralCategory::kControl:
    case GeneralCategory::kFormat:
    case GeneralCategory::kSurrogate:
    case GeneralCategory::kPrivateUse:
    case GeneralCategory::kUnassigned:
    case GeneralCategory::kLineSeparator:
    case GeneralCategory::kParagraphSeparator:
    case GeneralCategory::kSpaceSeparator:
      return true;
    default:
      return other_grapheme_extend(cp);
  }
}

// The quoted form of debug_quoted, where `every_non_ascii` writes every
// character past ASCII as \u{hex} too.
void append_quoted(std::string& out, std::string_view text, bool every_non_ascii) {
  out.push_back('"');
  while (!text.empty()) {
    // Runs of valid UTF-8 are walked character by character; a byte that
    // starts no valid sequence is shown on its own.
    auto error = find_utf8_error(text);
    // The run ends where the first bad sequence begins, so the decoder below only meets whole
    // sequences.
    std::string_view valid = text.substr(0, error ? error->valid_up_to : text.size());
    while (!valid.empty()) {
      size_t len = utf8_sequence_length(static_cast<unsigned char>(valid[0]));
      char32_t cp = decode_utf8_sequence(valid, len);
      // These short forms come before the general test because the control characters among them
      // would otherwise be written in hex, while the quote and backslash would pass unescaped and
      // blur where the text ends.
      switch (cp) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if ((every_non_ascii && cp >= 0x80) || escapes(cp)) {
            append_hex_escape(out, "\\u", static_cast<uint32_t>(cp));
          } else {
            out.append(valid.substr(0, len));
          }
      }
      valid.remove_prefix(len);
    }
    if (!error) break;
    text.remove_prefix(error->valid_up_to);
    // An error length of zero means that all the remaining bytes are bad, which also ends the
    // outer loop.
    size_t bad = error->error_len == 0 ? text.size() : error->error_len;
    // The cast keeps a byte such as 0xE2 from being sign-extended, which would print ffffffe2
    // where char is signed.
    for (size_t i = 0; i < bad; ++i) append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]));
    text.remove_prefix(bad);
  }
  out.push_back('"');
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) { append_quoted(out, text, false); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

std::string debug_quoted_code_points(std::string_view text) {
  std::string out;
  append_quoted(out, text, true);
  return out;
}

}  // namespace wkz
