/*
 * Calls an ATen operator by name: call_dispatcher boxes each argument into one 64-bit stack slot,
 * makes the call and reads the results back from slot 0 of the same stack. Boxing may create
 * handles, lists or optional cells, and box records them in a MadeForCall guard that releases them
 * if a later argument fails. Ownership passes on at hand_over, after the last argument is boxed
 * and before the call. libtorch_failure can throw, so error paths release what is not yet recorded
 * before building the error.
 */
#include "media/torch/dispatcher.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "media/torch/broken_invariant.h"
#include "media/torch/libtorch_failure.h"
#include "media/torch/stable_abi.h"

namespace wkz::torch_stable {
namespace {

// What one converted argument made. Until the dispatcher is called these are
// ours, and released if a later argument fails.
struct Made {
  // Selects how pointer is released: delete_tensor_object, delete_list or deallocate.
  enum class What : uint8_t { Handle, List, Cell } what;
  void* pointer;
  // Handles pushed into a list, or held by a cell: a deleted list or a freed
  // cell does not release them.
  std::vector<AtenTensorHandle> handles;
};

// Scope guard over the records: unless hand_over was called, the destructor releases them, on an
// error return and on an exception alike.
class MadeForCall {
 public:
  // Room for one record per argument is made first, so that recording what an
  // argument made never fails for want of memory and leaves it unreleased.
  MadeForCall(const StableAbiTable& t, size_t arguments) : t_(t) { made_.reserve(arguments); }
  ~MadeForCall() {
    if (!handed_over_) release_all();
  }
  // A copy would hold the same raw pointers and release them a second time.
  MadeForCall(const MadeForCall&) = delete;
  MadeForCall& operator=(const MadeForCall&) = delete;

  // Each argument adds at most one record, so this stays within the capacity reserved by the
  // constructor.
  void add(Made made) { made_.push_back(std::move(made)); }
  void hand_over() { handed_over_ = true; }

 private:
  void release_all() {
    for (Made& m : made_) {
      for (AtenTensorHandle h : m.handles) t_.delete_tensor_object(h);
      switch (m.what) {
        case Made::What::Handle:
          t_.delete_tensor_object(static_cast<AtenTensorHandle>(m.pointer));
          break;
        case Made::What::List:
          t_.delete_list(static_cast<StableListHandle>(m.pointer));
          break;
        case Made::What::Cell:
          if (t_.deallocate) t_.deallocate(m.pointer);
          break;
      }
    }
  }

  const StableAbiTable& t_;
  std::vector<Made> made_;
  bool handed_over_ = false;
};

StableIValue from_pointer(const void* p) { return static_cast<StableIValue>(reinterpret_cast<uintptr_t>(p)); }

// A failed call's error is made (libtorch_failure, which throws when libtorch
// ran out of memory) only once whatever the argument had made is released.
std::expected<AtenTensorHandle, AOTITorchError> new_handle(const StableAbiTable& t, const Tensor& tensor) {
  AtenTensorHandle out = nullptr;
  if (AOTITorchError code = t.new_tensor_handle(tensor.get(), &out)) return std::unexpected(code);
  return out;
}

std::unexpected<TorchError> new_handle_failed(AOTITorchError code) {
  return std::unexpected(libtorch_failure("aoti_torch_new_tensor_handle", code));
}

// The process's operator new throws std::bad_alloc itself; the C library
// fallback returns null, which is the same shortage.
StableIValue* new_cell(const StableAbiTable& t) {
  void* cell = t.allocate(sizeof(StableIValue));
  if (!cell) throw std::bad_alloc();
  return static_cast<StableIValue*>(cell);
}

std::expected<StableListHandle, TorchError> new_list(const StableAbiTable& t) {
  StableListHandle list = nullptr;
  if (AOTITorchError code = t.new_list_reserve_size(0, &list)) {
    return std::unexpected(libtorch_failure("torch_new_list_reserve_size", code));
  }
  return list;
}

std::expected<StableIValue, TorchError> build_int_list(const StableAbiTable& t, std::span<const int64_t> values,
                                                       MadeForCall& made) {
  auto list = new_list(t);
  if (!list) return std::unexpected(std::move(list).error());
  for (int64_t v : values) {
    if (AOTITorchError code = t.list_push_back(*list, static_cast<StableIValue>(v))) {
      // The list is not recorded in made until it is complete, so a failure here has to delete it
      // directly.
      t.delete_list(*list);
      return std::unexpected(libtorch_failure("torch_list_push_back", code));
    }
  }
  made.add({Made::What::List, static_cast<void*>(*list), {}});
  return from_pointer(*list);
}

std::expected<StableIValue, TorchError> build_tensor_list(const StableAbiTable& t,
                                                          std::span<const Tensor* const> tensors, MadeForCall& made) {
  Made record{Made::What::List, nullptr, {}};
  // Reserved before any handle exists, so the push_back below cannot throw and lose a fresh
  // handle.
  record.handles.reserve(tensors.size());
  auto list = new_list(t);
  if (!list) return std::unexpected(std::move(list).error());
  record.pointer = static_cast<void*>(*list);
  for (const Tensor* tensor : tensors) {
    auto handle = new_handle(t, *tensor);
    AOTITorchError code = 0;
    if (handle) {
      code = t.list_push_back(*list, from_pointer(*handle));
      // A handle the list refused is not in record.handles, so the cleanup below would miss it.
      if (code) t.delete_tensor_object(*handle);
      else record.handles.push_back(*handle);
    }
    // With three tensors and a refused second push, the second handle is already deleted, this
    // loop deletes the first, the list goes last, and the third is never made.
    if (!handle || code) {
      for (AtenTensorHandle h : record.handles) t.delete_tensor_object(h);
      t.delete_list(*list);
      if (!handle) return new_handle_failed(handle.error());
      return std::unexpected(libtorch_failure("torch_list_push_back", code));
    }
  }
  made.add(std::move(record));
  return from_pointer(*list);
}

std::expected<StableIValue, TorchError> box(const StableAbiTable& t, const DispatchArg& arg, MadeForCall& made) {
  using Kind = DispatchArg::Kind;
  switch (arg.kind) {
    case Kind::Tensor: {
      auto handle = new_handle(t, *arg.tensor);
      if (!handle) return new_handle_failed(handle.error());
      made.add({Made::What::Handle, static_cast<void*>(*handle), {}});
      return from_pointer(*handle);
    }
    case Kind::Int:
      return static_cast<StableIValue>(arg.integer);
    case Kind::Double:
      // The slot carries the double's bits; a numeric conversion would turn 2.5 into 2.
      return std::bit_cast<StableIValue>(arg.real);
    case Kind::Bool:
      return arg.flag ? 1 : 0;
    case Kind::ScalarType:
      return static_cast<StableIValue>(static_cast<int64_t>(dtype_to_runtime(arg.dtype)));
    case Kind::MemoryFormat: {
      int32_t format = arg.format == DispatchArg::MemoryFormat::Contiguous ? t.memory_format_contiguous_format()
                                                                           : t.memory_format_preserve_format();
      return static_cast<StableIValue>(static_cast<int64_t>(format));
    }
    case Kind::IntList:
      return build_int_list(t, arg.ints, made);
    case Kind::TensorList:
      return build_tensor_list(t, arg.tensors, made);
    case Kind::None:
      return 0;
    case Kind::OptionalInt:
    case Kind::OptionalBool:
    case Kind::OptionalScalarType: {
      // An absent optional is a zero slot and a present one is the address of a cell, so a present
      // 0 or false stays distinct from no value.
      if (!arg.present) return 0;
      StableIValue value = arg.kind == Kind::OptionalInt    ? static_cast<StableIValue>(arg.integer)
                           : arg.kind == Kind::OptionalBool ? StableIValue{arg.flag ? 1u : 0u}
                                                            : static_cast<StableIValue>(static_cast<int64_t>(
                                                                  dtype_to_runtime(arg.dtype)));
      StableIValue* cell = new_cell(t);
      *cell = value;
      made.add({Made::What::Cell, cell, {}});
      return from_pointer(cell);
    }
    case Kind::OptionalTensor: {
      if (!arg.present) return 0;
      Made record{Made::What::Cell, nullptr, {}};
      // Room for the handle is made before the cell and handle exist, so recording them later
      // cannot throw.
      record.handles.reserve(1);
      StableIValue* cell = new_cell(t);
      record.pointer = cell;
      auto handle = new_handle(t, *arg.tensor);
      if (!handle) {
        // The cell is not in made yet, so the guard would not free it.
        if (t.deallocate) t.deallocate(cell);
        return new_handle_failed(handle.error());
      }
      *cell = from_pointer(*handle);
      record.handles.push_back(*handle);
      made.add(std::move(record));
      return from_pointer(cell);
    }
  }
  // Every enumerator returns above; only a kind outside the enum gets here.
  return 0;
}

// Makes the terminated copy that the C entry point needs. An embedded NUL would cut the name short
// there, so it is treated as a broken invariant and throws instead of returning an error.
std::string nul_terminated(std::string_view name, const char* what) {
  if (name.find('\0') != std::string_view::npos) broken_invariant(what);
  return std::string(name);
}

}  // namespace

std::expected<std::vector<DispatchValue>, TorchError> call_dispatcher(std::string_view op_name,
                                                                      std::string_view overload_name,
                                                                      std::span<const DispatchArg> args,
                                                                      std::span<const DispatchValueKind> expected) {
  const StableAbiTable& t = table();
  std::string op = nul_terminated(op_name, "op name with NUL");
  std::string overload = nul_terminated(overload_name, "overload with NUL");

  // Arguments and results share the slots, so the larger count wins: one argument with three
  // results needs three slots, and those past the arguments start as zero.
  std::vector<StableIValue> stack(std::max(args.size(), expected.size()), 0);
  {
    MadeForCall made(t, args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      auto slot = box(t, args[i], made);
      // Leaving here destroys made, which releases what arguments 0 to i-1 created.
      if (!slot) return std::unexpected(std::move(slot).error());
      stack[i] = *slot;
    }
    // Has to come before the call: the dispatcher takes over the arguments even when it fails, so
    // releasing them afterwards would free them twice.
    made.hand_over();
  }

  AOTITorchError code = t.call_dispatcher(op.c_str(), overload.c_str(), stack.data(), kExtensionBuildVersion);
  if (code) return std::unexpected(libtorch_failure("torch_call_dispatcher", code));

  std::vector<DispatchValue> results;
  // The stack is at least as long as expected, so this equals expected.size().
  size_t count = std::min(stack.size(), expected.size());
  results.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    switch (expected[i]) {
      case DispatchValueKind::Tensor:
        // The slot already holds an owned handle, so it is adopted without making another.
        results.emplace_back(Tensor::adopt(reinterpret_cast<AtenTensorHandle>(static_cast<uintptr_t>(stack[i]))));
        break;
      case DispatchValueKind::Int:
        results.emplace_back(static_cast<int64_t>(stack[i]));
        break;
      case DispatchValueKind::Double:
        results.emplace_back(std::bit_cast<double>(stack[i]));
        break;
      case DispatchValueKind::Bool:
        // Only the low byte decides: 0x101 reads as true, 0x100 as false.
        results.emplace_back((stack[i] & 0xff) != 0);
        break;
    }
  }
  return results;
}

std::expected<Tensor, TorchError> call_dispatcher_tensor(std::string_view op_name, std::string_view overload_name,
                                                         std::span<const DispatchArg> args) {
  static constexpr DispatchValueKind kExpected[] = {DispatchValueKind::Tensor};
  auto results = call_dispatcher(op_name, overload_name, args, kExpected);
  if (!results) return std::unexpected(std::move(results).error());
  // One Tensor is requested, so a successful call yields exactly that; this guards the std::get
  // below.
  if (results->empty() || !std::holds_alternative<Tensor>(results->back())) {
    broken_invariant("dispatcher result is not a tensor");
  }
  return std::move(std::get<Tensor>(results->back()));
}

}  // namespace wkz::torch_stable
