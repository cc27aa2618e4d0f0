// Registration steps whose classes have not been built yet. Each area replaces
// its stub with its own registration file as its classes land.
#include "python/registration.h"

namespace wkz::py {

int register_deepseek_classes(PyObject*) { return 0; }

}  // namespace wkz::py
