// Registration steps whose classes have not been built yet. Each area replaces
// its stub with its own registration file as its classes land.
#include "python/registration.h"

namespace wkz::py {}  // namespace wkz::py
