// The JSON value of a tool-call argument that a format writes as bare text:
// a string as its characters, any other value as the format's words or JSON.
// One decision for every such format, from the kinds the parameter's schema
// admits (core/schema_kinds.h) and the format's own spelling of values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/schema_kinds.h"

namespace wkz {

struct BareTextFormat {
  // The words the format writes for null, true and false.
  std::string_view null_word;
  std::string_view true_word;
  std::string_view false_word;
  // What a text reads as where both an admitted string and an admitted value
  // of another kind are written as it ("5" for a string-or-integer
  // parameter): the string, or the value its JSON reads as.
  enum class SharedText : uint8_t { kString, kJson };
  SharedText shared_text;
  // How the format writes a value that is not a string (kJson formats only):
  // a text that reads as an admitted value is shared only where this writes
  // that value as exactly the text.
  void (*write_value)(std::string& out, const JsonValue& value, const BareTextFormat& format) = nullptr;
};

// The value of `text`, the whole bare text of an argument of a parameter
// admitting `kinds`:
// - every kind (no schema, {}, a schema that cannot be read): JSON where the
//   text is JSON, the text as a string otherwise;
// - the format's null word, where null is admitted: null, even if a string
//   is admitted too (that string is the one such a parameter cannot carry);
// - a string admitted: the text as a string, unless an admitted value of
//   another kind is written as exactly the text; then `shared_text` decides;
// - only listed strings admitted ("enum", "const") and the text none of
//   them: the admitted value of another kind the text reads as, as below, or
//   else the text as a string;
// - no string admitted: the format's words (blanks around them aside) for
//   admitted booleans and null, then JSON, then the text as a string.
// A number stays a number of the digits it came with where a 64-bit integer
// or a double would change it (kKeepLossyNumberText).
JsonValue read_bare_text_argument(std::string_view text, const SchemaKinds& kinds, const BareTextFormat& format);

}  // namespace wkz
