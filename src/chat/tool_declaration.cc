/*
 * Builds a tool declaration once its schema text has passed a scan for number words that JSON
 * lacks. The scan tracks only whether it is inside a string and leaves other syntax unchecked.
 */
#include "chat/tool_declaration.h"

#include <utility>

namespace wkz::chat {

StatusOrVoid check_json_numbers_finite(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    std::string_view word;
    if (c == 'N' && text.substr(i, 3) == "NaN") {
      word = "NaN";
    } else if (c == 'I' && text.substr(i, 8) == "Infinity") {
      // The minus sign was already passed as an ordinary character, so the scan looks one back: in
      // [-Infinity] it stops at the I, index 2, and finds the sign at 1.
      word = (i > 0 && text[i - 1] == '-') ? std::string_view("-Infinity") : std::string_view("Infinity");
    }
    if (!word.empty()) {
      std::string message = "JSON text holds the non-finite number ";
      message.append(word);
      message.append(", which is not valid JSON");
      return invalid_argument(std::move(message));
    }
  }
  return {};
}

StatusOr<ToolSpecJson> ToolSpecJson::from_schema_json(std::string type_name, std::string name,
                                                      std::string description, std::string parameters_json) {
  // This runs before the moves below because the error message still needs name.
  if (auto checked = check_json_numbers_finite(parameters_json); !checked) {
    Status status = std::move(checked).error();
    return invalid_argument("parameters of tool `" + name + "`: " + status.message());
  }
  return ToolSpecJson{std::move(type_name), std::move(name), std::move(description), std::move(parameters_json)};
}

}  // namespace wkz::chat
