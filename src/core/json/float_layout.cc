/*
 * Turns the shortest scientific text from to_chars into the layout a FloatTextLayout asks for.
 * Both overloads format at their own width, then share one routine that splits the text into sign,
 * digits and decimal exponent and puts them together again in plain or exponent notation.
 */
#include "core/json/float_layout.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace wkz {

namespace {

// `sci` is to_chars' shortest scientific form: "-d.ddde+XX".
void lay_out(std::string& out, std::string_view sci, const FloatTextLayout& layout) {
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  size_t e_pos = sci.find('e', i);
  char digits[32];
  size_t k = 0;
  for (size_t j = i; j < e_pos; ++j) {
    if (sci[j] != '.') digits[k++] = sci[j];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a "+" is stepped over and a "-" is left in.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  if (exponent >= layout.min_plain_exponent && exponent <= layout.max_plain_exponent) {
    if (exponent < 0) {
      out.append("0.");
      // The first digit stands at place -exponent after the point: 1e-03 gets two zeros and
      // becomes 0.001.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, k);
    } else if (static_cast<size_t>(exponent) + 1 >= k) {
      out.append(digits, k);
      // Digits 15 with exponent 3 are padded by 3 + 1 - 2 = 2 zeros, giving 1500.0.
      out.append(static_cast<size_t>(exponent) + 1 - k, '0');
      out.append(".0");
    } else {
      // Digits 125 with exponent 1 split after two digits: 12.5.
      out.append(digits, static_cast<size_t>(exponent) + 1);
      out.push_back('.');
      out.append(digits + exponent + 1, k - static_cast<size_t>(exponent) - 1);
    }
    return;
  }
  out.push_back(digits[0]);
  if (k > 1) {
    out.push_back('.');
    out.append(digits + 1, k - 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (layout.plus_sign_in_exponent) {
    out.push_back('+');
  }
  char buf[8];
  auto result = std::to_chars(buf, buf + sizeof buf, std::abs(exponent));
  out.append(buf, result.ptr);
}

}  // namespace

void append_float_text(std::string& out, double value, const FloatTextLayout& layout) {
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  lay_out(out, std::string_view(buf, static_cast<size_t>(result.ptr - buf)), layout);
}

void append_float_text(std::string& out, float value, const FloatTextLayout& layout) {
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  lay_out(out, std::string_view(buf, static_cast<size_t>(result.ptr - buf)), layout);
}

}  // namespace wkz
