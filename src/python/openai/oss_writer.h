// OpenAIMessage records into OpenAI-style message dicts.
#pragma once

#include <vector>

#include "chat/content.h"
#include "openai/openai_message.h"
#include "python/bind/compat.h"

namespace wkz::py::openai_py {

// {"role", "content", "tool_calls" (with at least one InvokeTool),
// "tool_call_id", "name"} in that order; a new dict, or null with the error
// set. The content is written before the tool calls, so a refused content
// item is the error reported even when a tool call would fail as well.
PyObject* to_oss_dict(const openai::OpenAIMessage& message);

// The "content" value: a str or a new list of part dicts.
PyObject* content_to_oss(const std::vector<chat::Content>& content);

// The "tool_calls" value: one {"id"?, "type": "function", "function": {"name",
// "arguments"}} per InvokeTool, arguments being json.dumps of a dict built
// from json.loads of each argument's value text (a repeated name keeps the
// first position and the last value). A call holding raw text is refused.
PyObject* invoke_tool_to_oss_calls(const std::vector<chat::Content>& content);

}  // namespace wkz::py::openai_py
