// How deeply a JSON text nests, measured without reading its values: for a
// writer that passes JSON text on as it is and must stay within what the
// reader that gets it back admits (JsonReadOptions::max_depth).
#pragma once

#include <cstdint>
#include <string_view>

namespace wkz {

// The most containers `text` holds open at once, as the reader counts them
// (an empty one too), brackets inside strings aside. Text that is not JSON
// gets a count all the same; the reader refuses it for its other faults.
uint32_t json_nesting_depth(std::string_view text);

}  // namespace wkz
