// A broken invariant: a state the code treats as impossible (a libtorch call
// that fails inside an operation whose callers cannot act on the failure, an
// assertion on options). It unwinds as this exception to the Python entry
// point, which reports it as the module's panic exception; it is never used
// for bad input.
#pragma once

#include <stdexcept>
#include <string>

namespace wkz::torch_stable {

class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void broken_invariant(const std::string& text);

}  // namespace wkz::torch_stable
