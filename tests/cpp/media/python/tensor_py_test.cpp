// Tensor interchange with Python, in an embedded interpreter of the project's
// virtual environment: torch is imported first (loading libtorch), then the
// binding attaches to it as the module does at import.
#include <gtest/gtest.h>

#include <string>

#include "media/tensor/concurrent_tensor.h"
#include "media/torch/stable_abi.h"
#include "python/bind/ref.h"
#include "python/media/tensor_py.h"

namespace wkz::py {
namespace {

using media::ConcurrentTensor;
using torch_stable::Dtype;
using torch_stable::Tensor;

// Both calls return borrowed references, so the result must not be released or wrapped with
// Ref::steal.
PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// Evaluates a Python expression in __main__ (after running `setup`).
Ref eval(const std::string& expression, const std::string& setup = "") {
  // Py_file_input accepts statements such as imports and class definitions, while Py_eval_input
  // below accepts a single expression and returns its value. Both run in the same dictionary, so
  // names defined by the setup stay visible to later calls.
  if (!setup.empty()) {
    Ref done = Ref::steal(PyRun_String(setup.c_str(), Py_file_input, main_dict(), main_dict()));
    if (!done) PyErr_Print();
  }
  Ref value = Ref::steal(PyRun_String(expression.c_str(), Py_eval_input, main_dict(), main_dict()));
  // Printing also clears the exception, so after a failed eval the caller sees just an empty Ref,
  // and take_error would report no error.
  if (!value) PyErr_Print();
  return value;
}

bool truthy(const std::string& expression) {
  Ref value = eval(expression);
  // PyObject_IsTrue returns -1 when the truth test itself raises; comparing with 1 counts that as
  // false, as a failed evaluation is.
  return value && PyObject_IsTrue(value.get()) == 1;
}

// The pending exception as "TypeName: text"; clears it.
std::string take_error() {
  // The fetch clears the pending exception and hands over three references, each possibly null,
  // which is why they are released with Py_XDECREF. Normalizing turns the value into an exception
  // instance, so that str() gives its message.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string out = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "(no error)";
  if (value) {
    Ref text = Ref::steal(PyObject_Str(value));
    // The UTF-8 buffer belongs to the str object, so it is copied into the result while the Ref
    // still holds that object.
    if (text) out += std::string(": ") + PyUnicode_AsUTF8(text.get());
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return out;
}

// T must be the C++ type of the tensor's dtype, for example int32_t for Int32. The elements come
// out in row order, whatever the shape.
template <class T>
std::vector<T> values(const Tensor& t) {
  std::vector<T> out(static_cast<size_t>(t.numel()));
  Tensor::copy_data(t, std::span<T>(out), out.size());
  return out;
}

// The dictionary takes its own reference, so the caller keeps the one it holds, and an earlier
// value of the same name is replaced.
void set_global(const char* name, PyObject* value) { PyDict_SetItemString(main_dict(), name, value); }

TEST(TensorInterchange, TorchIntegerTensorsRoundTripAsCopies) {
  Ref source = eval("torch.arange(6, dtype=torch.int32).reshape(2, 3)", "import torch, numpy");
  ASSERT_TRUE(source);
  auto tensor = tensor_from_python(source.get());
  ASSERT_TRUE(tensor.has_value()) << take_error();
  EXPECT_EQ(tensor->kind(), Dtype::Int32);
  EXPECT_EQ(tensor->size(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(values<int32_t>(*tensor), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // The native tensor owns a copy.
  set_global("source", source.get());
  // Changes the torch tensor in place; if the native tensor shared its memory, the values read
  // next would all be 9.
  eval("source.fill_(9)");
  EXPECT_EQ(values<int32_t>(*tensor), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));

  Ref back = Ref::steal(tensor_to_python(*tensor));
  ASSERT_TRUE(back) << take_error();
  set_global("back", back.get());
  EXPECT_TRUE(truthy("back.dtype == torch.int32 and back.tolist() == [[0, 1, 2], [3, 4, 5]]"));

  // In torch, "long" and "int" are aliases of int64 and int32. The transpose leaves the storage as
  // 1, 2, 3, 4 while the tensor reads 1, 3, 2, 4, so a conversion that ignored strides would fail
  // the comparison.
  for (const char* dtype : {"uint8", "int8", "int64", "long", "int"}) {
    SCOPED_TRACE(dtype);
    Ref t = eval(std::string("torch.tensor([[1, 2], [3, 4]], dtype=torch.") + dtype + ").t()");
    auto native = tensor_from_python(t.get());
    ASSERT_TRUE(native.has_value()) << take_error();
    Ref again = Ref::steal(tensor_to_python(*native));
    ASSERT_TRUE(again);
    set_global("t", t.get());
    set_global("again", again.get());
    EXPECT_TRUE(truthy("again.dtype == t.dtype and torch.equal(again, t)"));
  }
}

TEST(TensorInterchange, NumpyArraysGoThroughFromNumpy) {
  Ref array = eval("numpy.arange(12, dtype=numpy.int64).reshape(3, 4).T");  // not contiguous
  auto tensor = tensor_from_python(array.get());
  ASSERT_TRUE(tensor.has_value()) << take_error();
  EXPECT_EQ(tensor->size(), (std::vector<int64_t>{4, 3}));
  // The rows of the transposed array, each stepping by 4 through the original. A plain copy of the
  // buffer would begin 0, 1, 2 instead.
  EXPECT_EQ(values<int64_t>(*tensor), (std::vector<int64_t>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
}

TEST(TensorInterchange, RefusalsRaiseTheirTexts) {
  // Pairs of a Python expression and the exact text of the exception its conversion must raise.
  // The class names in them are resolved when the loop evaluates them, after the definitions below
  // have run.
  const std::pair<std::string, std::string> cases[] = {
      {"torch.zeros(2)",
       "TypeError: abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always "
       "integer; got float32"},
      {"numpy.zeros(2, dtype=numpy.int16)",
       "TypeError: abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always "
       "integer; got int16"},
      {"[1, 2]", "TypeError: expected a torch.Tensor or numpy.ndarray, got <class 'list'>"},
      {"StrShape()", "TypeError: Can't extract `str` to `Vec`"},
      {"Raising()", "KeyError: 'from detach'"},
      {"BadSize()",
       "ValueError: from_data_size failed: TensorInteropError(\"from_data_size: 12 bytes for shape [2] dtype Int32 "
       "(expected 8)\")"},
  };
  // The expression 0 is a placeholder, as the call is made for its setup. The classes imitate the
  // tensor methods that the conversion calls, each failing at another stage: Raising at detach,
  // StrShape at its shape, and BadSize at the byte count, where 3 elements of 4 bytes make 12 but
  // shape (2,) of int32 needs 8.
  eval("0",
       "class StrShape:\n"
       "    dtype = 'torch.int32'\n"
       "    shape = 'ab'\n"
       "    def detach(self): return self\n"
       "    def cpu(self): return self\n"
       "    def contiguous(self): return self\n"
       "class BadSize(StrShape):\n"
       "    shape = (2,)\n"
       "    def numel(self): return 3\n"
       "    def element_size(self): return 4\n"
       "    def data_ptr(self): return 8  # never read: the sizes disagree\n"
       "class Raising:\n"
       "    def detach(self): raise KeyError('from detach')\n");
  for (const auto& [expression, text] : cases) {
    SCOPED_TRACE(expression);
    Ref object = eval(expression);
    ASSERT_TRUE(object);
    // A refusal leaves its Python exception pending; take_error must then clear it, or it would
    // still be set when the next expression is evaluated.
    EXPECT_FALSE(tensor_from_python(object.get()).has_value());
    EXPECT_EQ(take_error(), text);
  }

  const int64_t two[] = {2};
  // The opposite direction refuses too: a null result with the exception set. The message has the
  // native name, Double, where the refusals of Python objects have the Python one, such as
  // float32.
  Tensor doubles = Tensor::zeros(two, {Dtype::Float64, torch_stable::Device::cpu()});
  EXPECT_EQ(tensor_to_python(doubles), nullptr);
  EXPECT_EQ(take_error(),
            "TypeError: abi3 CPU tensor interop supports only integer dtypes (uint8/int8/int32/int64); dmel is always "
            "integer; got Double");
}

// Float32 goes back to Python (the default dmel is a float32 zero) although
// it is not taken in.
TEST(TensorInterchange, Float32TensorsReadBackButAreNotTaken) {
  Ref back = Ref::steal(concurrent_tensor_to_python(ConcurrentTensor::default_value()));
  ASSERT_TRUE(back) << take_error();
  set_global("back", back.get());
  EXPECT_TRUE(truthy("back.dtype == torch.float32 and back.shape == () and back.item() == 0.0"));

  const int64_t shape[] = {2, 2};
  // 0.25 has an exact binary representation, so torch.equal can compare without a tolerance.
  Tensor filled = Tensor::full(shape, 0.25, {Dtype::Float32, torch_stable::Device::cpu()});
  Ref values_back = Ref::steal(tensor_to_python(filled));
  ASSERT_TRUE(values_back) << take_error();
  set_global("values_back", values_back.get());
  EXPECT_TRUE(truthy("torch.equal(values_back, torch.full((2, 2), 0.25))"));

  EXPECT_FALSE(tensor_from_python(back.get()).has_value());
  // Only the end of the message is compared, as the full text is checked in the test of refusals.
  EXPECT_NE(take_error().find("; got float32"), std::string::npos);
}

TEST(TensorInterchange, EmptyTensorsNeverAskForTheirDataAddress) {
  // data_ptr raises, so a conversion that asked for the address would fail with AssertionError.
  // That makes the success below the proof that it was not called.
  eval("0",
       "class NoData:\n"
       "    dtype = 'torch.int64'\n"
       "    shape = (0, 80)\n"
       "    def detach(self): return self\n"
       "    def cpu(self): return self\n"
       "    def contiguous(self): return self\n"
       "    def numel(self): return 0\n"
       "    def element_size(self): return 8\n"
       "    def data_ptr(self): raise AssertionError('data_ptr of an empty tensor')\n");
  Ref object = eval("NoData()");
  auto tensor = tensor_from_python(object.get());
  ASSERT_TRUE(tensor.has_value()) << take_error();
  // The 80 must survive although there are no elements: the shape cannot be worked out from the
  // data.
  EXPECT_EQ(tensor->size(), (std::vector<int64_t>{0, 80}));
  Ref back = Ref::steal(tensor_to_python(*tensor));
  ASSERT_TRUE(back) << take_error();
  set_global("back", back.get());
  EXPECT_TRUE(truthy("tuple(back.shape) == (0, 80) and back.dtype == torch.int64"));
}

TEST(TensorInterchange, ConcurrentTensorsConvertThroughClones) {
  Ref source = eval("torch.tensor([3, 1, 2], dtype=torch.int64)");
  auto extracted = concurrent_tensor_extract(source.get());
  ASSERT_TRUE(extracted.has_value()) << take_error();
  auto second = concurrent_tensor_extract(source.get());
  ASSERT_TRUE(second.has_value());
  // Two handles can be equal in content without sharing a cell: identity is checked here, and
  // values by eq below.
  EXPECT_FALSE(extracted->shares_cell_with(*second)) << "each extraction makes its own cell";
  EXPECT_TRUE(extracted->eq(*second));
  ConcurrentTensor copy = *extracted;
  Ref out = Ref::steal(concurrent_tensor_to_python(copy));
  ASSERT_TRUE(out);
  set_global("out", out.get());
  EXPECT_TRUE(truthy("out.tolist() == [3, 1, 2]"));
  EXPECT_EQ(copy.size(0), 3);  // to_python left the handle usable
  // Takes the tensor that was just produced, so the values checked next have gone from Python to
  // native code, back, and in again.
  auto dmel = extract_dmel(out.get());
  ASSERT_TRUE(dmel.has_value());
  EXPECT_EQ(values<int64_t>(*dmel), (std::vector<int64_t>{3, 1, 2}));
}

}  // namespace
}  // namespace wkz::py

// The steps depend on their order: the interpreter must run before torch can be imported, and
// torch must be loaded before init binds to it. A failure at any of them returns 1 before a test
// has run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Python derives its prefix and module search path from the program name, so naming the virtual
  // environment's interpreter lets the import below find the packages installed there.
  PyConfig_SetBytesString(&config, &config.program_name, WKZ_VENV_PYTHON);
  PyStatus status = Py_InitializeFromConfig(&config);
  // The status is a separate value, so the configuration can be cleared before the check, which
  // releases it on the failure path as well.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "could not start Python\n");
    return 1;
  }
  // This runs in __main__, the module whose dictionary eval uses, so torch and numpy are defined
  // there for each test, even when a filter leaves out the one that imports them itself.
  if (PyRun_SimpleString("import torch, numpy") != 0) return 1;
  auto bound = wkz::torch_stable::init();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().to_string().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // The interpreter is left running: torch's own teardown at exit is enough.
  return rc;
}
