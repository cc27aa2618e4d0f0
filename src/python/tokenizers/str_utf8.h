// The UTF-8 form of a str for encoding, written into a caller's buffer when
// the str does not hold it already.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "python/bind/compat.h"

namespace wkz::py {

// A growable byte buffer that is never cleared (it is written before read).
struct Utf8Buffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;

  char* reserve(size_t size);
  void release() {
    data.reset();
    capacity = 0;
  }
};

// `out` views the UTF-8 of `text`: the bytes the str holds (ASCII text, or a
// UTF-8 copy cached on it earlier), else the text transcoded into `buffer`,
// which leaves no copy behind on the str (PyUnicode_AsUTF8AndSize would keep
// one as long as the str lives) and passes ASCII runs by blocks. With
// `check_nfc`, `known_nfc` tells whether the text was seen on the way to be
// in NFC (ASCII and Latin-1 text always; other text passing the NFC quick
// check); false says nothing. Without it only ASCII and Latin-1 text are
// known to be in NFC, and the rest is not checked (the caller does not
// normalise). A str holding a lone surrogate raises the interpreter's own
// UnicodeEncodeError, as does anything not a str the cast TypeError; false
// then.
bool str_utf8(PyObject* text, Utf8Buffer& buffer, std::string_view& out, bool check_nfc, bool& known_nfc);

}  // namespace wkz::py
