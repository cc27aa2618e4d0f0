// BytesLike: an immutable byte buffer taken from any object that exports the
// buffer protocol. The bytes of an exact `bytes` object are shared (the object
// is kept alive); those of any other exporter are copied, so later changes to
// a mutable exporter are not seen. Its surface is the constructor, the static
// from_bytes, to_bytes (a SharedBytes over the same memory) and equality. The
// class is never added to a module and nothing else hands one out.
#pragma once

#include "python/bind/type_object.h"

namespace wkz::py {

TypeCell& bytes_like_class();

}  // namespace wkz::py
