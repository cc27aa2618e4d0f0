// _DeepSeekParser: the one parser class every DeepSeek renderer class hands
// out (V3 family and V4 family alike).
#pragma once

#include "python/bind/type_object.h"
#include "python/render/parser_object.h"

namespace wkz::py {

TypeCell& deepseek_parser_class();
// The parser factory of every DeepSeek renderer payload.
PyObject* make_deepseek_parser(render::ParseSession&& session, ParseErrorConverter converter);

}  // namespace wkz::py
