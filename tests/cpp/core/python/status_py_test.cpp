// A Status raised at a Python entry point: the exception class follows the
// canonical code, and the text is the Status's full text.
#include <gtest/gtest.h>

#include <string>

#include "python/bind/status_py.h"

namespace wkz::py {
namespace {

class StatusPyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};

TEST_F(StatusPyTest, ExceptionClassForEveryCanonicalCode) {
  PyObject* expected[] = {
      PyExc_RuntimeError,        // 1 CANCELLED
      PyExc_RuntimeError,        // 2 UNKNOWN
      PyExc_ValueError,          // 3 INVALID_ARGUMENT
      PyExc_TimeoutError,        // 4 DEADLINE_EXCEEDED
      PyExc_FileNotFoundError,   // 5 NOT_FOUND
      PyExc_FileExistsError,     // 6 ALREADY_EXISTS
      PyExc_PermissionError,     // 7 PERMISSION_DENIED
      PyExc_RuntimeError,        // 8 RESOURCE_EXHAUSTED
      PyExc_RuntimeError,        // 9 FAILED_PRECONDITION
      PyExc_RuntimeError,        // 10 ABORTED
      PyExc_ValueError,          // 11 OUT_OF_RANGE
      PyExc_NotImplementedError, // 12 UNIMPLEMENTED
      PyExc_RuntimeError,        // 13 INTERNAL
      PyExc_ConnectionError,     // 14 UNAVAILABLE
      PyExc_RuntimeError,        // 15 DATA_LOSS
      PyExc_PermissionError,     // 16 UNAUTHENTICATED
  };
  for (uint16_t code = 1; code <= 16; ++code) {
    Status status(static_cast<CanonicalCode>(code), "boom", /*user_code=*/9);
    status.add_context("reading ranks", "src/lib:10");
    EXPECT_EQ(raise_status(status), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Exactly the class of the table, not merely a subclass of it.
    EXPECT_EQ(type, expected[code - 1]) << code;
    PyObject* args = PyObject_GetAttrString(value, "args");
    ASSERT_EQ(PyTuple_Size(args), 1);
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(PyTuple_GetItem(args, 0))), status.to_string());
    EXPECT_NE(status.to_string().find("(9): boom\n  at src/lib:10: reading ranks"), std::string::npos);
    Py_DECREF(args);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
}

TEST_F(StatusPyTest, OtherEntryPointsRaiseValueErrorWithTheText) {
  Status status(CanonicalCode::kNotFound, "no vocabulary");
  EXPECT_EQ(raise_status_as_value_error(status), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
  PyErr_Clear();
}

}  // namespace
}  // namespace wkz::py

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
