// The one-line debug text of a token span, as parse failures quote it:
// TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 }) }
#pragma once

#include <string>

#include "spans/token_span.h"

namespace wkz::render {

std::string token_span_debug_text(const spans::TokenSpan& span);

}  // namespace wkz::render
