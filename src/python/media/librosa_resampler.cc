#include "python/media/librosa_resampler.h"

#include <string>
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

std::expected<std::vector<float>, std::string> resample_with_librosa(std::span<const float> samples,
                                                                     uint32_t from_rate, int64_t to_rate) {
  GilScope gil;
  auto failed = [] { return std::unexpected(take_exception_text()); };
  Owned numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return failed();
  Owned librosa(PyImport_ImportModule("librosa"));
  if (!librosa) return failed();

  Owned list(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  if (!list) return failed();
  for (size_t i = 0; i < samples.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(samples[i]);
    if (!value) return failed();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  Owned y(PyObject_CallMethod(numpy.get(), "asarray", "O", list.get()));
  if (!y) return failed();
  Owned resample(PyObject_GetAttrString(librosa.get(), "resample"));
  if (!resample) return failed();
  Owned args(PyTuple_Pack(1, y.get()));
  Owned kwargs(Py_BuildValue("{s:I,s:L}", "orig_sr", static_cast<unsigned>(from_rate), "target_sr",
                                        static_cast<long long>(to_rate)));
  if (!args || !kwargs) return failed();
  Owned result(PyObject_Call(resample.get(), args.get(), kwargs.get()));
  if (!result) return failed();
  Owned flat(PyObject_CallMethod(result.get(), "flatten", nullptr));
  if (!flat) return failed();
  Owned sequence(PySequence_Fast(flat.get(), "resampled audio is not a sequence"));
  if (!sequence) return failed();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  PyObject** items = PySequence_Fast_ITEMS(sequence.get());
  std::vector<float> out;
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
