// The debug text of a message content as error messages show it: the
// variant's name with the record's diagnostic text in parentheses, such as
// ImagePointer(ImagePointer { location: "a.png", format: Png, ... }).
#pragma once

#include <string>

#include "chat/content.h"

namespace wkz::chat {

std::string content_debug_text(const Content& content);

}  // namespace wkz::chat
