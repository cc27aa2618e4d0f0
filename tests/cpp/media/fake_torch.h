// A stand-in for libtorch's stable entry points, installed as the process
// table for one test. Tensors are plain byte buffers; every handle, list and
// cell is counted so a test can check that nothing leaks and nothing is freed
// twice. The dispatcher knows the few operators the container and shared
// tensor need, consumes its arguments as libtorch does, and logs every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "media/torch/stable_abi.h"
#include "media/torch/tensor.h"

namespace wkz::testing {

using torch_stable::AtenTensorHandle;
using torch_stable::Dtype;
using torch_stable::StableIValue;
using torch_stable::Tensor;

struct FakeTensor {
  int32_t dtype_constant;
  std::vector<int64_t> sizes;
  std::shared_ptr<std::vector<uint8_t>> storage;
  bool contiguous = true;
};

struct FakeList {
  std::vector<StableIValue> items;
};

class FakeTorch {
 public:
  // Runtime constants are deliberately unlike libtorch's own.
  static int32_t runtime_constant(Dtype dtype) { return 100 + static_cast<int32_t>(dtype); }
  static constexpr int32_t kComplex128Constant = 50;
  static constexpr int32_t kCpuDeviceType = 7;
  static constexpr int32_t kContiguousFormat = 21;
  static constexpr int32_t kPreserveFormat = 22;

  FakeTorch();
  ~FakeTorch();
  FakeTorch(const FakeTorch&) = delete;
  FakeTorch& operator=(const FakeTorch&) = delete;

  static FakeTorch& current();

  const torch_stable::StableAbiTable& table() const { return table_; }

  // Makes the entry point `name` answer `code` once, after `after` successful calls.
  void fail(const std::string& name, int32_t code, int after = 0) { failures_[name] = {after, code}; }
  // Gives the table the optional entry point that tells the text of the
  // exception behind a failed call, answering `text`; without a call the table
  // has none, as an older libtorch.
  void tell_exception_text(std::string text);
  std::string exception_text;
  bool take_failure(const std::string& name, int32_t* code);

  // A tensor with the given contents (bytes in row-major order).
  Tensor make(std::vector<int64_t> sizes, Dtype dtype, std::vector<uint8_t> bytes, bool contiguous = true);
  template <class T>
  Tensor make_of(std::vector<int64_t> sizes, Dtype dtype, const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return make(std::move(sizes), dtype, std::move(bytes));
  }
  static FakeTensor& of(const Tensor& tensor) { return *reinterpret_cast<FakeTensor*>(tensor.get()); }
  static FakeTensor& of(AtenTensorHandle handle) { return *reinterpret_cast<FakeTensor*>(handle); }

  struct DispatchCall {
    std::string op;
    std::string overload;
    std::vector<StableIValue> stack;  // as received
    uint64_t version;
  };
  const std::vector<DispatchCall>& dispatch_calls() const { return dispatch_calls_; }
  // Replaces the built-in operators for ops it answers (returns true).
  std::function<bool(const std::string& op, const std::string& overload, StableIValue* stack, int32_t* code)>
      dispatcher_hook;

  int live_handles = 0;
  int live_lists = 0;
  int live_cells = 0;
  int data_ptr_reads = 0;
  int deleted_lists = 0;
  std::vector<std::string> entry_calls;  // every entry point called, in order

  // Bookkeeping used by the entry points.
  AtenTensorHandle new_handle(FakeTensor tensor);
  void delete_handle(AtenTensorHandle handle);
  int32_t dispatch(const char* op, const char* overload, StableIValue* stack, uint64_t version);

 private:
  struct Failure {
    int after;
    int32_t code;
  };
  torch_stable::StableAbiTable table_{};
  std::unique_ptr<torch_stable::ScopedStableAbiTable> installed_;
  std::map<std::string, Failure> failures_;
  std::vector<DispatchCall> dispatch_calls_;
};

}  // namespace wkz::testing

namespace wkz::torch_stable {
inline void PrintTo(const TorchError& error, std::ostream* os) { *os << error.debug_string(); }
}  // namespace wkz::torch_stable
