/*
 * Carries tensors between Python and torch_stable::Tensor by calling torch's Python methods and
 * reading or writing element memory at the address data_ptr() reports. Inbound, an object is first
 * brought to a contiguous CPU tensor; its dtype, shape and byte count are then checked before its
 * address is used. Outbound, torch.empty allocates the result and the elements are copied into it.
 * Helpers report failure as an empty or null result with a Python exception pending, so callers
 * return at once. The interpreter lock must be held throughout.
 */
#include "python/media/tensor_py.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/debug_text.h"
#include "media/torch/libtorch_failure.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

using torch_stable::Dtype;
using torch_stable::Tensor;

// Opening of the TypeError text. raise_integer_only adds the dtype it met, so a float32 tensor
// ends the message with "; got float32".
constexpr std::string_view kIntegerOnly =
    "abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always integer";

// An empty Ref means the call raised and its exception is still pending.
Ref call_method(PyObject* object, const char* name) { return Ref::steal(PyObject_CallMethod(object, name, nullptr)); }

// torch raises RuntimeError (torch.OutOfMemoryError among them) with its
// allocator's text when it cannot allocate a tensor's memory; here that is
// MemoryError, as for every other allocation that fails.
void out_of_memory_as_memory_error() {
  // Expects a pending exception. The match includes subclasses of RuntimeError; other exceptions
  // stay pending untouched.
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
  // The exception is taken out of the pending slot first, because reading its text runs Python
  // code, which should not start with an error set.
  Ref exception = Ref::steal(take_exception());
  std::string text;
  if (append_object_text(text, exception.get()) && torch_stable::is_out_of_memory_text(text)) {
    PyErr_NoMemory();
    return;
  }
  // Not an allocation failure, or its text could not be read: the original exception goes back,
  // and release() gives up the reference along with it.
  restore_exception(exception.release());
}

// A torch method that may allocate a tensor.
Ref call_allocating_method(PyObject* object, const char* name) {
  // Used for cpu() and contiguous(), which return the tensor itself when nothing needs to change
  // and otherwise allocate a copy.
  Ref result = call_method(object, name);
  if (!result) out_of_memory_as_memory_error();
  return result;
}

// The UTF-8 bytes belong to the str object, so they are copied before it is released. Passing the
// size keeps text with embedded null characters whole.
std::optional<std::string> str_of(PyObject* object) {
  Ref text = Ref::steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) return std::nullopt;
  return std::string(utf8, static_cast<size_t>(size));
}

// Matches the bare name, without the "torch." prefix. "int" and "long" are torch's other names for
// int32 and int64.
std::optional<Dtype> dtype_of_name(std::string_view name) {
  if (name == "uint8") return Dtype::Uint8;
  if (name == "int8") return Dtype::Int8;
  if (name == "int32" || name == "int") return Dtype::Int32;
  if (name == "int64" || name == "long") return Dtype::Int64;
  return std::nullopt;
}

void raise_integer_only(std::string_view got) {
  std::string text = std::string(kIntegerOnly) + "; got " + std::string(got);
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

void raise_not_a_tensor(PyObject* object) {
  auto type_text = str_of(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  // If the type's own text cannot be had, that error stays pending instead, so an exception is set
  // on either path.
  if (!type_text) return;
  std::string text = "expected a torch.Tensor or numpy.ndarray, got " + *type_text;
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// The tensor whose data is read, and whether that data's address can be
// trusted: it can for a real torch.Tensor (made plain first, so that a
// subclass cannot misstate its shape, size or address); an object that only
// has "detach" is still read for its dtype and shape, but its memory never.
struct Candidate {
  Ref tensor;
  bool real_tensor = false;
};

// A plain torch.Tensor aliasing `tensor`'s data, through torch.Tensor's own
// as_subclass; `tensor` itself (an empty Ref for an error) when it is no
// torch.Tensor at all.
std::optional<Candidate> plain_if_tensor(Ref tensor) {
  Ref torch = Ref::steal(PyImport_ImportModule("torch"));
  if (!torch) return std::nullopt;
  Ref tensor_type = Ref::steal(PyObject_GetAttrString(torch.get(), "Tensor"));
  if (!tensor_type) return std::nullopt;
  // Subclasses of torch.Tensor count as tensors here; a negative result means the check itself
  // raised.
  int is_tensor = PyObject_IsInstance(tensor.get(), tensor_type.get());
  if (is_tensor < 0) return std::nullopt;
  if (!is_tensor) return Candidate{std::move(tensor), false};
  // Looked up on torch.Tensor, not on the object, so an override in a subclass is not the one
  // called. The tensor is therefore passed explicitly as the first argument.
  Ref as_subclass = Ref::steal(PyObject_GetAttrString(tensor_type.get(), "as_subclass"));
  if (!as_subclass) return std::nullopt;
  Ref plain = Ref::steal(PyObject_CallFunctionObjArgs(as_subclass.get(), tensor.get(), tensor_type.get(), nullptr));
  if (!plain) return std::nullopt;
  return Candidate{std::move(plain), true};
}

// x.detach().cpu().contiguous() for a torch tensor (or anything with
// "detach"), or torch.from_numpy(x).contiguous() for an ndarray.
std::optional<Candidate> contiguous_cpu_tensor(PyObject* object) {
  static PyObject* detach_name = PyUnicode_InternFromString("detach");
  if (!detach_name) return std::nullopt;
  // Only the presence of the attribute matters, so the value is dropped at once. It stays null
  // when absent, hence Py_XDECREF.
  PyObject* detach = nullptr;
  int has_detach = get_optional_attr(object, detach_name, &detach);
  if (has_detach < 0) return std::nullopt;
  Py_XDECREF(detach);
  if (has_detach) {
    // detach() runs on the object as given, and its result is what plain_if_tensor examines. From
    // there cpu() and then contiguous() yield elements in one unbroken run of host memory, so an
    // address and a byte count describe them fully.
    Ref detached = call_method(object, "detach");
    if (!detached) return std::nullopt;
    auto candidate = plain_if_tensor(std::move(detached));
    if (!candidate) return std::nullopt;
    Ref cpu = call_allocating_method(candidate->tensor.get(), "cpu");
    if (!cpu) return std::nullopt;
    // Replaces the tensor but keeps real_tensor as plain_if_tensor set it.
    candidate->tensor = call_allocating_method(cpu.get(), "contiguous");
    if (!candidate->tensor) return std::nullopt;
    return candidate;
  }
  // numpy is an optional extra: an ndarray can only exist once numpy has been
  // imported, so it is looked up among the loaded modules rather than imported
  // (importing it where it is not installed would turn a wrong argument into
  // ModuleNotFoundError).
  static PyObject* numpy_name = PyUnicode_InternFromString("numpy");
  if (!numpy_name) return std::nullopt;
  Ref numpy = Ref::steal(PyImport_GetModule(numpy_name));
  // A null result without an exception just means numpy is not loaded.
  if (!numpy && PyErr_Occurred()) return std::nullopt;
  int is_array = 0;
  // None in sys.modules is Python's mark for a blocked import, so it is treated like an absent
  // numpy.
  if (numpy && numpy.get() != Py_None) {
    Ref ndarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (!ndarray) return std::nullopt;
    is_array = PyObject_IsInstance(object, ndarray.get());
    if (is_array < 0) return std::nullopt;
  }
  if (!is_array) {
    raise_not_a_tensor(object);
    return std::nullopt;
  }
  Ref torch = Ref::steal(PyImport_ImportModule("torch"));
  if (!torch) return std::nullopt;
  // from_numpy shares the array's memory. contiguous() then copies if the layout has gaps or
  // another order, as with a transposed view, and the result counts as real because torch itself
  // made it.
  Ref tensor = Ref::steal(PyObject_CallMethod(torch.get(), "from_numpy", "O", object));
  if (!tensor) return std::nullopt;
  Ref contiguous = call_allocating_method(tensor.get(), "contiguous");
  if (!contiguous) return std::nullopt;
  return Candidate{std::move(contiguous), true};
}

std::optional<std::vector<int64_t>> shape_of(PyObject* x) {
  Ref shape = Ref::steal(PyObject_GetAttrString(x, "shape"));
  if (!shape) return std::nullopt;
  // A str passes the sequence check below, so it is refused beforehand.
  if (PyUnicode_Check(shape.get())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(shape.get())) {
    raise_cast_error(shape.get(), "Sequence");
    return std::nullopt;
  }
  Ref items = Ref::steal(PySequence_Fast(shape.get(), "shape is not a sequence"));
  if (!items) return std::nullopt;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<int64_t> sizes;
  sizes.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    long long v = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
    // -1 is also a valid integer, so it signals failure only together with a pending exception.
    // call_int_method uses the same test.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    sizes.push_back(v);
  }
  return sizes;
}

std::optional<long long> call_int_method(PyObject* x, const char* name) {
  Ref result = call_method(x, name);
  if (!result) return std::nullopt;
  long long v = PyLong_AsLongLong(result.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<void*> data_address(PyObject* x) {
  Ref result = call_method(x, "data_ptr");
  if (!result) return std::nullopt;
  void* address = PyLong_AsVoidPtr(result.get());
  // Null can be a legitimate address, for instance for a tensor without elements, so it is an
  // error only when an exception is pending.
  if (!address && PyErr_Occurred()) return std::nullopt;
  return address;
}

void raise_from_data_size(const std::string& text) {
  std::string message = "from_data_size failed: TensorInteropError(" + debug_quoted(text) + ")";
  PyErr_SetString(PyExc_ValueError, message.c_str());
}

}  // namespace

// The dtype is settled before the shape, so an unsupported dtype is the error reported even if the
// shape is unreadable too.
std::optional<Tensor> tensor_from_python(PyObject* object) {
  auto candidate = contiguous_cpu_tensor(object);
  if (!candidate) return std::nullopt;
  Ref& x = candidate->tensor;

  Ref dtype = Ref::steal(PyObject_GetAttrString(x.get(), "dtype"));
  if (!dtype) return std::nullopt;
  auto dtype_text = str_of(dtype.get());
  if (!dtype_text) return std::nullopt;
  // "torch.int64" has its last dot at index 5, which leaves "int64"; text without a dot is used
  // whole.
  size_t dot = dtype_text->rfind('.');
  std::string name = dot == std::string::npos ? *dtype_text : dtype_text->substr(dot + 1);
  std::optional<Dtype> kind = dtype_of_name(name);
  if (!kind) {
    raise_integer_only(name);
    return std::nullopt;
  }

  auto sizes = shape_of(x.get());
  if (!sizes) return std::nullopt;
  auto numel = call_int_method(x.get(), "numel");
  if (!numel) return std::nullopt;
  auto element_size = call_int_method(x.get(), "element_size");
  if (!element_size) return std::nullopt;
  // For 6 elements of 8 bytes this becomes 48. The signs are tested before the casts, since a
  // negative count would turn into a huge unsigned one, and the product is checked for overflow
  // because an object with its own methods can state any numbers.
  unsigned long long byte_count = 0;
  if (*numel < 0 || *element_size < 0 ||
      __builtin_mul_overflow(static_cast<unsigned long long>(*numel), static_cast<unsigned long long>(*element_size),
                             &byte_count)) {
    raise_from_data_size("byte count of " + std::to_string(*numel) + " elements does not fit");
    return std::nullopt;
  }
  // Stays null for a tensor of zero bytes, whose address is not even asked for; the span built
  // below is then empty.
  const uint8_t* data = nullptr;
  if (byte_count != 0) {
    // Memory is read only at a real tensor's address; an object that merely
    // states a shape and a size still gets the size checks' own errors.
    if (!candidate->real_tensor) {
      // If the stated sizes agree with each other, the object is still refused as no tensor; if
      // they do not, the size error is raised. Both paths leave without reading memory.
      auto checked = Tensor::check_data_size(byte_count, *sizes, *kind);
      if (checked) {
        raise_not_a_tensor(object);
      } else {
        raise_from_data_size(checked.error().to_string());
      }
      return std::nullopt;
    }
    auto address = data_address(x.get());
    if (!address) return std::nullopt;
    // The memory belongs to x, which candidate keeps alive until this function returns.
    data = static_cast<const uint8_t*>(*address);
  }
  auto tensor = Tensor::from_data_size_text(std::span<const uint8_t>(data, byte_count), *sizes, *kind);
  if (!tensor) {
    raise_from_data_size(tensor.error());
    return std::nullopt;
  }
  return std::move(*tensor);
}

// Returns a new reference, or null with an exception pending. The native tensor is brought to
// contiguous CPU form first, so the copy below can treat it as a flat run of elements.
PyObject* tensor_to_python(const Tensor& tensor) {
  // The lambda ends the life of the intermediate CPU handle before torch is asked for the result's
  // memory.
  Tensor contiguous = [&] {
    Tensor cpu = tensor.to_device(torch_stable::Device::cpu());
    return cpu.contiguous();
  }();
  Dtype kind = contiguous.kind();
  std::optional<std::string_view> python_name = torch_stable::dtype_python_name(kind);
  if (!python_name) {
    raise_integer_only(torch_stable::dtype_compat_name(kind));
    return nullptr;
  }
  std::vector<int64_t> sizes = contiguous.size();
  int64_t numel = contiguous.numel();

  Ref torch = Ref::steal(PyImport_ImportModule("torch"));
  if (!torch) return nullptr;
  // The name is copied into a std::string because a string_view need not end in a null character,
  // which the call requires.
  Ref dtype = Ref::steal(PyObject_GetAttrString(torch.get(), std::string(*python_name).c_str()));
  if (!dtype) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) < 0) return nullptr;
  Ref size_list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(sizes.size())));
  if (!size_list) return nullptr;
  for (size_t i = 0; i < sizes.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(sizes[i]);
    if (!item) return nullptr;
    // The list takes over the reference to item, so it is not released here.
    PyList_SET_ITEM(size_list.get(), static_cast<Py_ssize_t>(i), item);
  }
  Ref empty = Ref::steal(PyObject_GetAttrString(torch.get(), "empty"));
  if (!empty) return nullptr;
  // The whole size list is one argument, as in torch.empty([2, 3], dtype=...). An empty list asks
  // for a zero-dimensional tensor, which holds one element.
  Ref args = Ref::steal(PyTuple_Pack(1, size_list.get()));
  if (!args) return nullptr;
  Ref result = Ref::steal(PyObject_Call(empty.get(), args.get(), kwargs.get()));
  if (!result) {
    out_of_memory_as_memory_error();
    return nullptr;
  }

  // torch.empty leaves its memory uninitialised, so every element must be written before the
  // result is returned. With no elements there is nothing to copy, and the address may be null.
  if (numel != 0) {
    auto address = data_address(result.get());
    if (!address) return nullptr;
    // Counts elements, not bytes: 6 elements of int32 give n = 6 for 24 bytes. The span's element
    // type in each case must therefore have the width of kind.
    size_t n = static_cast<size_t>(numel);
    switch (kind) {
      case Dtype::Uint8:
        Tensor::copy_data(contiguous, std::span<uint8_t>(static_cast<uint8_t*>(*address), n), n);
        break;
      case Dtype::Int8:
        Tensor::copy_data(contiguous, std::span<int8_t>(static_cast<int8_t*>(*address), n), n);
        break;
      case Dtype::Int32:
        Tensor::copy_data(contiguous, std::span<int32_t>(static_cast<int32_t*>(*address), n), n);
        break;
      case Dtype::Float32:
        Tensor::copy_data(contiguous, std::span<float>(static_cast<float*>(*address), n), n);
        break;
      // Int64 has no case of its own and is copied here.
      default:
        Tensor::copy_data(contiguous, std::span<int64_t>(static_cast<int64_t*>(*address), n), n);
        break;
    }
  }
  return result.release();
}

// Passing the tensor on by value makes a copy, so the caller's own stays usable.
PyObject* concurrent_tensor_to_python(const media::ConcurrentTensor& tensor) {
  return concurrent_tensor_into_python(tensor);
}

// Takes its tensor over and lets go of it before returning, whether or not the conversion
// succeeded.
PyObject* concurrent_tensor_into_python(media::ConcurrentTensor tensor) {
  PyObject* result = nullptr;
  {
    // The block ends this handle before the ConcurrentTensor it came from is dropped.
    Tensor clone = tensor.tensor();
    result = tensor_to_python(clone);
  }
  { media::ConcurrentTensor dropped = std::move(tensor); }
  return result;
}

// An empty result leaves the exception from tensor_from_python pending.
std::optional<media::ConcurrentTensor> concurrent_tensor_extract(PyObject* object) {
  auto tensor = tensor_from_python(object);
  if (!tensor) return std::nullopt;
  return media::ConcurrentTensor(std::move(*tensor));
}

// Hands out the bare Tensor without the ConcurrentTensor wrapper; dmel_to_tensor_container_bytes
// calls delete_object on it itself, while the interpreter lock is released.
std::optional<Tensor> extract_dmel(PyObject* object) { return tensor_from_python(object); }

}  // namespace wkz::py
