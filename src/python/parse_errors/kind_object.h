// The Python object of a parse failure's kind: the `kind` attribute of the
// exception that reports a ParseFailure.
#pragma once

#include "core/parse/parse_failure.h"
#include "python/bind/compat.h"

namespace wkz::py {

// A new instance of the kind's class of wkz_renderers.parse_errors, made
// without a constructor. The sampled tokens are not part of it, and the
// unfinished message an UnterminatedContent may hold is dropped here. Called
// with the interpreter lock held; a class object or instance that cannot be
// made is a broken invariant (panics).
PyObject* parse_failure_kind_object(ParseFailureKind kind);

}  // namespace wkz::py
