// The error of the JSON state writer and reader: one message text, reported
// unchanged (no path, line or column is added).
#pragma once

#include <expected>
#include <string>

namespace wkz::serde {

struct JsonStateError {
  std::string text;
  bool operator==(const JsonStateError&) const = default;
};

template <class T>
using JsonStateResult = std::expected<T, JsonStateError>;

}  // namespace wkz::serde
