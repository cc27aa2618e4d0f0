#include "python/media/librosa_resampler.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/deferred_exception.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

using media::ResampleFailure;
using media::ResampleResult;

// Takes and returns the interpreter lock around a scope; re-entrant.
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

// The pending exception, taken: deferred for the entry point when it is not
// ordinary, otherwise its text "QualName: text" (cleared).
ResampleFailure take_failure() {
  if (!pending_is_ordinary_error()) {
    ResampleFailure failure{ResampleFailure::Kind::kHostException,
                            type_name(reinterpret_cast<PyTypeObject*>(PyErr_Occurred()))};
    defer_pending_exception();
    return failure;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
  std::string text = "<unknown error>";
  if (type) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    text = name ? name : reinterpret_cast<PyTypeObject*>(type)->tp_name;
  }
  if (value) {
    Ref str = Ref::steal(PyObject_Str(value));
    const char* message = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    text += ": ";
    text += message ? message : "<unprintable>";
  }
  // Reading the text runs Python code, which may itself be interrupted.
  if (PyErr_Occurred() && !pending_is_ordinary_error()) return take_failure();
  PyErr_Clear();
  return ResampleFailure{ResampleFailure::Kind::kFailed, std::move(text)};
}

// True once a resample has gone through librosa from import to result: the
// modules it needs are then whole, and later calls skip the snapshot below.
std::atomic<bool> g_librosa_loaded{false};

// Whether a module added to sys.modules during a failed import stays there.
// Extension modules stay: they finished loading, and some cannot be loaded
// twice in one process (numpy's "cannot load module more than once per
// process"). So do modules another thread is importing right now.
bool stays_loaded(PyObject* module) {
  if (PyModule_Check(module) && PyModule_GetDef(module) != nullptr) return true;
  PyErr_Clear();
  Ref module_spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
  Ref initializing =
      module_spec ? Ref::steal(PyObject_GetAttrString(module_spec.get(), "_initializing")) : Ref();
  const bool importing = initializing && PyObject_IsTrue(initializing.get()) == 1;
  PyErr_Clear();
  return importing;
}

// Undoes what a failed first import of librosa left in sys.modules. The
// import system removes the module whose import failed, but the submodules that
// finished before stay, and the next import of the failed package finds them
// there without binding them to the new package object: after numba's import
// failed while loading llvmlite, every later import of librosa failed with
// "module 'numba' has no attribute 'core'". The Python modules added since the
// snapshot are removed, so the next attempt imports them afresh.
class FirstImportAttempt {
 public:
  FirstImportAttempt() {
    if (g_librosa_loaded.load(std::memory_order_acquire)) return;
    before_ = Ref::steal(PyDict_Copy(PyImport_GetModuleDict()));
    if (!before_) PyErr_Clear();  // no snapshot: a failure is then not undone
  }
  ~FirstImportAttempt() {
    if (before_ && !succeeded_) undo();
  }
  FirstImportAttempt(const FirstImportAttempt&) = delete;
  FirstImportAttempt& operator=(const FirstImportAttempt&) = delete;

  void succeeded() {
    succeeded_ = true;
    g_librosa_loaded.store(true, std::memory_order_release);
  }

 private:
  void undo() const {
    PyObject* pending = take_exception();
    PyObject* modules = PyImport_GetModuleDict();
    if (Ref keys = Ref::steal(PyDict_Keys(modules))) {
      const Py_ssize_t count = PyList_GET_SIZE(keys.get());
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref module = Ref::borrow(PyDict_GetItemWithError(modules, key));
        const bool added = module && PyDict_Contains(before_.get(), key) == 0;
        if (added && !stays_loaded(module.get())) PyDict_DelItem(modules, key);
        PyErr_Clear();
      }
    }
    PyErr_Clear();
    restore_exception(pending);
  }

  Ref before_;
  bool succeeded_ = false;
};

// Whether a buffer's struct format is `code` ('d', 'f') in native or
// little-endian order, the forms numpy gives its float arrays here.
bool is_float_format(const char* format, char code) {
  std::string_view text = format ? format : "B";
  if (text.size() == 2 && (text[0] == '<' || text[0] == '=')) text.remove_prefix(1);
  return text.size() == 1 && text[0] == code;
}

// The samples as a new float64 array, numpy.empty(n) filled through its buffer:
// the array owns its memory, so no buffer of another object stays exported to
// it while librosa holds it, whichever way the call ends. The values equal a
// list of Python floats' (float32 widens to float64 exactly) at 8 bytes a
// sample instead of 32.
Ref samples_as_float64_array(PyObject* numpy, std::span<const float> samples) {
  Ref array = Ref::steal(
      PyObject_CallMethod(numpy, "empty", "ns", static_cast<Py_ssize_t>(samples.size()), "float64"));
  if (!array) return {};
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return {};
  const bool doubles = is_float_format(view.format, 'd') && view.itemsize == sizeof(double) &&
                       view.len == static_cast<Py_ssize_t>(samples.size() * sizeof(double));
  if (doubles) {
    auto* out = static_cast<char*>(view.buf);
    for (size_t i = 0; i < samples.size(); ++i) {
      const double value = samples[i];
      std::memcpy(out + i * sizeof(double), &value, sizeof(double));
    }
  }
  PyBuffer_Release(&view);
  if (!doubles) {
    PyErr_SetString(PyExc_TypeError, "numpy.empty(n, 'float64') gave no float64 buffer");
    return {};
  }
  return array;
}

// Appends a one-dimensional C-contiguous buffer of float64 or float32 values,
// each narrowed to float32; false when `object` offers no such buffer.
bool append_float_buffer(PyObject* object, std::vector<float>& out) {
  if (!PyObject_CheckBuffer(object)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const bool doubles = is_float_format(view.format, 'd');
  const bool floats = is_float_format(view.format, 'f');
  const bool usable = view.ndim == 1 && (doubles || floats);
  if (usable) {
    const size_t count = static_cast<size_t>(view.len / view.itemsize);
    out.reserve(count);
    const auto* data = static_cast<const char*>(view.buf);
    for (size_t i = 0; i < count; ++i) {
      if (doubles) {
        double value;
        std::memcpy(&value, data + i * sizeof(double), sizeof(double));
        out.push_back(static_cast<float>(value));
      } else {
        float value;
        std::memcpy(&value, data + i * sizeof(float), sizeof(float));
        out.push_back(value);
      }
    }
  }
  PyBuffer_Release(&view);
  return usable;
}

// librosa.resample(y, orig_sr=, target_sr=) on a float64 array, the result
// flattened and narrowed to float32.
ResampleResult call_librosa(std::span<const float> samples, uint32_t from_rate, int64_t to_rate) {
  auto failed = [] { return std::unexpected(take_failure()); };
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return failed();
  Ref librosa = Ref::steal(PyImport_ImportModule("librosa"));
  if (!librosa) return failed();

  Ref y = samples_as_float64_array(numpy.get(), samples);
  if (!y) return failed();
  Ref resample = Ref::steal(PyObject_GetAttrString(librosa.get(), "resample"));
  if (!resample) return failed();
  Ref args = Ref::steal(PyTuple_Pack(1, y.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:I,s:L}", "orig_sr", static_cast<unsigned>(from_rate), "target_sr",
                                        static_cast<long long>(to_rate)));
  if (!args || !kwargs) return failed();
  y = Ref();
  Ref result = Ref::steal(PyObject_Call(resample.get(), args.get(), kwargs.get()));
  args = Ref();
  if (!result) return failed();
  Ref flat = Ref::steal(PyObject_CallMethod(result.get(), "flatten", nullptr));
  if (!flat) return failed();
  result = Ref();
  std::vector<float> out;
  // A numpy result is read straight from its buffer; anything else as a
  // sequence of Python floats.
  if (append_float_buffer(flat.get(), out)) return out;
  Ref sequence = Ref::steal(PySequence_Fast(flat.get(), "resampled audio is not a sequence"));
  if (!sequence) return failed();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  PyObject** items = PySequence_Fast_ITEMS(sequence.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double value = PyFloat_AsDouble(items[i]);
    if (value == -1.0 && PyErr_Occurred()) return failed();
    out.push_back(static_cast<float>(value));
  }
  return out;
}

ResampleResult resample_with_librosa(std::span<const float> samples, uint32_t from_rate, int64_t to_rate) {
  GilScope gil;
  // What an earlier call deferred and nobody raised goes now, so the slot
  // holds this call's exception or none.
  drop_deferred_exception();
  FirstImportAttempt attempt;
  ResampleResult result = call_librosa(samples, from_rate, to_rate);
  if (result) attempt.succeeded();
  return result;
}

}  // namespace

media::Resampler librosa_resampler() { return resample_with_librosa; }

}  // namespace wkz::py
