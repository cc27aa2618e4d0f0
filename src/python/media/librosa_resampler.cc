#include "python/media/librosa_resampler.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/compat.h"
#include <memory>

namespace wkz::py {
namespace {

struct DecRef {
  void operator()(PyObject* object) const { Py_DECREF(object); }
};
// An owned reference; null when the call that made it failed.
using Owned = std::unique_ptr<PyObject, DecRef>;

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

// The pending exception as "QualName: text", cleared.
std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Owned owned_type(type), owned_value(value), owned_traceback(traceback);
  std::string text = "<unknown error>";
  if (type) {
    Owned qualname(PyObject_GetAttrString(type, "__qualname__"));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    text = name ? name : reinterpret_cast<PyTypeObject*>(type)->tp_name;
  }
  if (value) {
    Owned str(PyObject_Str(value));
    const char* message = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    text += ": ";
    text += message ? message : "<unprintable>";
  }
  PyErr_Clear();
  return text;
}

// The samples as a float64 array: numpy.asarray over the doubles of a
// bytearray. The array equals the one made from a list of Python floats
// (float32 widens to float64 exactly) at 8 bytes a sample instead of 32 (a
// float object and a list slot), which keeps long audio in proportion.
Owned samples_as_float64_array(PyObject* numpy, std::span<const float> samples) {
  Owned storage(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(samples.size() * sizeof(double))));
  if (!storage) return nullptr;
  char* out = PyByteArray_AsString(storage.get());
  for (size_t i = 0; i < samples.size(); ++i) {
    const double value = samples[i];
    std::memcpy(out + i * sizeof(double), &value, sizeof(double));
  }
  Owned bytes_view(PyMemoryView_FromObject(storage.get()));
  if (!bytes_view) return nullptr;
  Owned doubles(PyObject_CallMethod(bytes_view.get(), "cast", "s", "d"));
  if (!doubles) return nullptr;
  return Owned(PyObject_CallMethod(numpy, "asarray", "O", doubles.get()));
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
  const std::string_view format = view.format ? view.format : "B";
  const bool doubles = format == "d" || format == "<d" || format == "=d";
  const bool floats = format == "f" || format == "<f" || format == "=f";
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

std::expected<std::vector<float>, std::string> resample_with_librosa(std::span<const float> samples,
                                                                     uint32_t from_rate, int64_t to_rate) {
  GilScope gil;
  auto failed = [] { return std::unexpected(take_exception_text()); };
  Owned numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return failed();
  Owned librosa(PyImport_ImportModule("librosa"));
  if (!librosa) return failed();

  Owned y = samples_as_float64_array(numpy.get(), samples);
  if (!y) return failed();
  Owned resample(PyObject_GetAttrString(librosa.get(), "resample"));
  if (!resample) return failed();
  Owned args(PyTuple_Pack(1, y.get()));
  Owned kwargs(Py_BuildValue("{s:I,s:L}", "orig_sr", static_cast<unsigned>(from_rate), "target_sr",
                                        static_cast<long long>(to_rate)));
  if (!args || !kwargs) return failed();
  y.reset();
  Owned result(PyObject_Call(resample.get(), args.get(), kwargs.get()));
  args.reset();
  if (!result) return failed();
  Owned flat(PyObject_CallMethod(result.get(), "flatten", nullptr));
  if (!flat) return failed();
  result.reset();
  std::vector<float> out;
  // A numpy result is read straight from its buffer; anything else as a
  // sequence of Python floats.
  if (append_float_buffer(flat.get(), out)) return out;
  Owned sequence(PySequence_Fast(flat.get(), "resampled audio is not a sequence"));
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

}  // namespace

media::Resampler librosa_resampler() { return resample_with_librosa; }

}  // namespace wkz::py
