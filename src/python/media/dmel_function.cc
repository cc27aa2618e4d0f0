// _dmel_to_tensor_container_bytes(dmel): the container bytes of a dmel tensor
// given as a torch.Tensor or numpy.ndarray. Serialisation runs without the
// interpreter lock, so other Python threads keep running over a long clip.
#include <optional>
#include <string>
#include <vector>

#include "media/tensor/container.h"
#include "python/bind/arguments.h"
#include "python/bind/entry.h"
#include "python/bind/ref.h"
#include "python/media/tensor_py.h"
#include "python/registration.h"

namespace wkz::py {
namespace {

// Gives the interpreter lock up for its lifetime and takes it back on every
// exit, a broken invariant unwinding through it included.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// The dmel argument: a bare Tensor (extract_dmel).
struct DmelTensor {
  static std::string argument_type() { return "torch.Tensor"; }
};

PyObject* dmel_to_tensor_container_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameter kParams[] = {{"dmel", kRequired, &DmelTensor::argument_type}};
  static constexpr Signature kSignature{nullptr, "_dmel_to_tensor_container_bytes", kParams};
  PyObject* slots[1] = {nullptr};
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;

  std::optional<torch_stable::Tensor> tensor = extract_dmel(slots[0]);
  if (!tensor) return nullptr;

  StatusOr<std::vector<uint8_t>> bytes;
  PyObject* error_type = nullptr;
  std::string error_text;
  {
    WithoutInterpreterLock unlocked;
    bytes = media::tensor_to_container_bytes(*tensor);
    if (!bytes) {
      std::string status = bytes.error().to_string();
      bool dtype_fault = status.find("Unsupported dtype") != std::string::npos ||
                         status.find("Unknown dtype") != std::string::npos;
      error_type = dtype_fault ? PyExc_TypeError : PyExc_ValueError;
      error_text = (dtype_fault ? "Unsupported tensor dtype: " : "Failed to serialize tensor: ") + status;
    }
    tensor->delete_object();
  }
  if (error_type) {
    PyErr_SetString(error_type, error_text.c_str());
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyMethodDef dmel_function_def = method<dmel_to_tensor_container_bytes>(
    "_dmel_to_tensor_container_bytes", "_dmel_to_tensor_container_bytes(dmel)\n--\n\n"
    "Serialises a dmel tensor (a torch.Tensor or numpy.ndarray of dtype uint8, int32 or int64) into the tensor "
    "container format, as bytes. Raises TypeError for another object or another dtype.");

}  // namespace

int add_module_functions(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyObject* function = PyCFunction_NewEx(&dmel_function_def, module, name.get());
  if (!function) return -1;
  int rc = add_to_module(module, "_dmel_to_tensor_container_bytes", function);
  Py_DECREF(function);
  return rc;
}

}  // namespace wkz::py
