/*
 * Backs the stable entry-point table with plain heap objects: a tensor handle is a pointer to a
 * FakeTensor, and the free functions here answer the table's slots. The FakeTorch constructor
 * fills the table and installs it, and the functions find the instance through one file-wide
 * pointer, so they work only while a FakeTorch lives. Most of them log their name, let an armed
 * failure answer in their place, and only then read or create handles. Operators go through
 * dispatch instead, which logs the stack, offers the call to a hook, runs the built-in and
 * releases the arguments, leaving the result in slot 0.
 */
#include "fake_torch.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace wkz::testing {
namespace {

using torch_stable::AOTITorchError;
using torch_stable::StableListHandle;

// Table slots are plain functions with no context argument, so this pointer is how they reach
// their state. The constructor sets it and the destructor clears it, hence one FakeTorch at a
// time.
FakeTorch* g_fake = nullptr;

FakeTorch& F() { return *g_fake; }

// Logs before it looks for a failure, so a refused call still shows in entry_calls. On true *code
// is set and the caller must return it at once; on false *code is left unwritten.
bool fails(const char* name, AOTITorchError* code) {
  F().entry_calls.push_back(name);
  return F().take_failure(name, code);
}

// Inverse of runtime_constant, which adds 100: constant 104 gives the Dtype with value 4. Only
// constants made there may be passed in.
Dtype dtype_of(int32_t constant) { return static_cast<Dtype>(constant - 100); }

// The product starts at 1, so a tensor without dimensions has one element, while a zero in any
// dimension gives 0.
int64_t numel_of(const std::vector<int64_t>& sizes) {
  int64_t n = 1;
  for (int64_t s : sizes) n *= s;
  return n;
}

// Element access by value, integers exactly and floats as double.
struct Number {
  // Tells which of the two values counts; the other stays 0. Integers are kept apart from d
  // because a double cannot hold each int64 above 2^53.
  bool is_int;
  int64_t i;
  double d;
};

// Copies through memcpy since p points into a byte buffer, where a typed load could break
// alignment and aliasing rules.
Number read(Dtype dtype, const uint8_t* p) {
  switch (dtype) {
    case Dtype::Uint8: return {true, *p, 0};
    case Dtype::Int8: return {true, static_cast<int8_t>(*p), 0};
    case Dtype::Bool: return {true, *p != 0, 0};
    case Dtype::Int16: { int16_t v; std::memcpy(&v, p, 2); return {true, v, 0}; }
    case Dtype::Int32: { int32_t v; std::memcpy(&v, p, 4); return {true, v, 0}; }
    case Dtype::Int64: { int64_t v; std::memcpy(&v, p, 8); return {true, v, 0}; }
    case Dtype::Float32: { float v; std::memcpy(&v, p, 4); return {false, 0, v}; }
    case Dtype::Float64: { double v; std::memcpy(&v, p, 8); return {false, 0, v}; }
    // A bfloat16 is the upper half of a float32, so shifting left by 16 rebuilds the float: 0x3F80
    // becomes 0x3F800000, which is 1.0.
    case Dtype::BFloat16: {
      uint16_t bits; std::memcpy(&bits, p, 2);
      return {false, 0, std::bit_cast<float>(static_cast<uint32_t>(bits) << 16)};
    }
    // Float16 and Complex64 end here: they can be stored and moved as bytes, but not filled,
    // converted or subtracted.
    default: throw std::runtime_error("fake torch: no arithmetic for this dtype");
  }
}

// Writes sizeof(T) bytes, so callers cast to the exact element type first. Passing as_int() uncast
// for an Int16 would write eight bytes over a two-byte element.
template <class T>
void put(uint8_t* p, T v) { std::memcpy(p, &v, sizeof(T)); }

// Converts as it stores: a float going into an integer type loses its fraction (3.75 becomes 3),
// and an integer too wide for the type keeps its low bits (300 becomes 44 in Uint8).
void write(Dtype dtype, uint8_t* p, Number n) {
  auto as_int = [&] { return n.is_int ? n.i : static_cast<int64_t>(n.d); };
  auto as_double = [&] { return n.is_int ? static_cast<double>(n.i) : n.d; };
  switch (dtype) {
    case Dtype::Uint8: *p = static_cast<uint8_t>(as_int()); return;
    case Dtype::Int8: *p = static_cast<uint8_t>(static_cast<int8_t>(as_int())); return;
    // Tests the number itself and not as_int(), which would cut 0.5 to 0 and store false.
    case Dtype::Bool: *p = (n.is_int ? n.i != 0 : n.d != 0) ? 1 : 0; return;
    case Dtype::Int16: put(p, static_cast<int16_t>(as_int())); return;
    case Dtype::Int32: put(p, static_cast<int32_t>(as_int())); return;
    case Dtype::Int64: put(p, as_int()); return;
    case Dtype::Float32: put(p, static_cast<float>(as_double())); return;
    case Dtype::Float64: put(p, as_double()); return;
    case Dtype::BFloat16:
      // Keeps the upper 16 bits and drops the rest without rounding. The cast to uint16_t also
      // fixes the width put writes.
      put(p, static_cast<uint16_t>(std::bit_cast<uint32_t>(static_cast<float>(as_double())) >> 16));
      return;
    default: throw std::runtime_error("fake torch: no arithmetic for this dtype");
  }
}

// Allocates elements times element size and writes the value once per element: {2, 3} of Int16 is
// 12 bytes and six writes. Empty sizes give one element; a zero dimension gives empty storage and
// no write.
FakeTensor make_filled(std::vector<int64_t> sizes, Dtype dtype, Number value) {
  size_t es = torch_stable::element_size(dtype);
  auto storage = std::make_shared<std::vector<uint8_t>>(numel_of(sizes) * es);
  for (size_t off = 0; off < storage->size(); off += es) write(dtype, storage->data() + off, value);
  return FakeTensor{FakeTorch::runtime_constant(dtype), std::move(sizes), std::move(storage)};
}

// A stack slot is an integer that carries a pointer's value. These casts only reinterpret it; no
// ownership moves and no count changes.
AtenTensorHandle as_handle(StableIValue v) { return reinterpret_cast<AtenTensorHandle>(static_cast<uintptr_t>(v)); }
FakeList* as_list(StableIValue v) { return reinterpret_cast<FakeList*>(static_cast<uintptr_t>(v)); }
StableIValue* as_cell(StableIValue v) { return reinterpret_cast<StableIValue*>(static_cast<uintptr_t>(v)); }
StableIValue of_handle(AtenTensorHandle h) { return reinterpret_cast<uintptr_t>(h); }

// ---- entry points ----

AOTITorchError empty_strided(int64_t ndim, const int64_t* sizes, const int64_t*, int32_t dtype, int32_t device,
                             int32_t index, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_empty_strided", &code)) return code;
  // Accepts the CPU device at index 0 and nothing else. The strides argument is ignored, as a
  // FakeTensor has no strides.
  if (device != FakeTorch::kCpuDeviceType || index != 0) return 9;
  std::vector<int64_t> s(sizes, sizes + ndim);
  // Filled with 0xCD instead of zeros, so that bytes a caller forgot to write do not pass for a
  // zeroed tensor.
  auto storage = std::make_shared<std::vector<uint8_t>>(numel_of(s) * torch_stable::element_size(dtype_of(dtype)), 0xCD);
  *out = F().new_handle(FakeTensor{dtype, std::move(s), std::move(storage)});
  return 0;
}

// Logs directly and does not go through fails, so a failure armed under this name never fires and
// a release always succeeds.
AOTITorchError delete_tensor_object(AtenTensorHandle h) {
  F().entry_calls.push_back("aoti_torch_delete_tensor_object");
  F().delete_handle(h);
  return 0;
}

// The new handle is a copy of the FakeTensor whose storage pointer is shared: bytes written
// through one handle show through the other. Each handle still needs its own delete.
AOTITorchError new_tensor_handle(AtenTensorHandle h, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_new_tensor_handle", &code)) return code;
  *out = F().new_handle(FakeTorch::of(h));
  return 0;
}

AOTITorchError get_data_ptr(AtenTensorHandle h, void** out) {
  AOTITorchError code;
  if (fails("aoti_torch_get_data_ptr", &code)) return code;
  // Counted after the failure check, so refused reads are not included. The pointer handed out
  // lives as long as some handle still shares the storage.
  ++F().data_ptr_reads;
  *out = FakeTorch::of(h).storage->data();
  return 0;
}

AOTITorchError get_dim(AtenTensorHandle h, int64_t* out) {
  AOTITorchError code;
  if (fails("aoti_torch_get_dim", &code)) return code;
  *out = static_cast<int64_t>(FakeTorch::of(h).sizes.size());
  return 0;
}

AOTITorchError get_numel(AtenTensorHandle h, int64_t* out) {
  AOTITorchError code;
  if (fails("aoti_torch_get_numel", &code)) return code;
  *out = numel_of(FakeTorch::of(h).sizes);
  return 0;
}

// Hands out a pointer into the handle's own sizes vector, with no copy: it is valid only until
// that handle is deleted.
AOTITorchError get_sizes(AtenTensorHandle h, int64_t** out) {
  AOTITorchError code;
  if (fails("aoti_torch_get_sizes", &code)) return code;
  *out = FakeTorch::of(h).sizes.data();
  return 0;
}

AOTITorchError get_dtype(AtenTensorHandle h, int32_t* out) {
  AOTITorchError code;
  if (fails("aoti_torch_get_dtype", &code)) return code;
  *out = FakeTorch::of(h).dtype_constant;
  return 0;
}

// Reports the flag given when the tensor was made; nothing is derived from the bytes.
AOTITorchError is_contiguous(AtenTensorHandle h, bool* out) {
  AOTITorchError code;
  if (fails("aoti_torch_is_contiguous", &code)) return code;
  *out = FakeTorch::of(h).contiguous;
  return 0;
}

AOTITorchError scalar_f32(float v, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_scalar_to_tensor_float32", &code)) return code;
  *out = F().new_handle(make_filled({}, Dtype::Float32, {false, 0, v}));
  return 0;
}

AOTITorchError scalar_f64(double v, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_scalar_to_tensor_float64", &code)) return code;
  *out = F().new_handle(make_filled({}, Dtype::Float64, {false, 0, v}));
  return 0;
}

// Logs without asking for a failure, because dispatch does that itself at the point where it can
// also release the arguments. A failure taken here would leave them counted as live.
AOTITorchError call_dispatcher(const char* op, const char* overload, StableIValue* stack, uint64_t version) {
  F().entry_calls.push_back("torch_call_dispatcher");
  return F().dispatch(op, overload, stack, version);
}

// The reserve size is ignored. The count rises only after the failure check, so a refused call
// leaves no list to release.
AOTITorchError new_list(size_t, StableListHandle* out) {
  AOTITorchError code;
  if (fails("torch_new_list_reserve_size", &code)) return code;
  ++F().live_lists;
  *out = reinterpret_cast<StableListHandle>(new FakeList);
  return 0;
}

// On an armed failure v is not in the list, so releasing the list's elements later does not cover
// it and the caller still has to.
AOTITorchError list_push_back(StableListHandle list, StableIValue v) {
  AOTITorchError code;
  if (fails("torch_list_push_back", &code)) return code;
  reinterpret_cast<FakeList*>(list)->items.push_back(v);
  return 0;
}

// As libtorch's: the list goes, its elements are not touched.
AOTITorchError delete_list(StableListHandle list) {
  F().entry_calls.push_back("torch_delete_list");
  --F().live_lists;
  // Only ever grows, unlike live_lists, so a test can tell a list that was freed from one that was
  // never made.
  ++F().deleted_lists;
  delete reinterpret_cast<FakeList*>(list);
  return 0;
}

// Computes a - alpha * b into a new tensor. Unlike a dispatcher call it borrows a and b, so the
// caller keeps both handles.
AOTITorchError subtract(AtenTensorHandle a, AtenTensorHandle b, double alpha, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_aten_subtract_Tensor", &code)) return code;
  FakeTensor& x = FakeTorch::of(a);
  FakeTensor& y = FakeTorch::of(b);
  // Shapes and dtypes must match exactly: there is no broadcasting or promotion, and the refusal
  // comes before any handle is made.
  if (x.sizes != y.sizes || x.dtype_constant != y.dtype_constant) return 3;
  Dtype dt = dtype_of(x.dtype_constant);
  size_t es = torch_stable::element_size(dt);
  FakeTensor r = make_filled(x.sizes, dt, {true, 0, 0});
  for (size_t off = 0; off < r.storage->size(); off += es) {
    Number p = read(dt, x.storage->data() + off), q = read(dt, y.storage->data() + off);
    // Integers are computed as int64 with alpha cut to a whole number, which stays exact where
    // doubles would round: 10 and 3 with alpha 2.0 give 4.
    if (p.is_int) write(dt, r.storage->data() + off, {true, p.i - static_cast<int64_t>(alpha) * q.i, 0});
    else write(dt, r.storage->data() + off, {false, 0, p.d - alpha * q.d});
  }
  *out = F().new_handle(std::move(r));
  return 0;
}

AOTITorchError full(const int64_t* sizes, int64_t count, double value, int32_t* dtype, int32_t* layout,
                    int32_t* device, int32_t index, int32_t* pin, AtenTensorHandle* out) {
  AOTITorchError code;
  if (fails("aoti_torch_aten_full", &code)) return code;
  // dtype and device must be given, while layout and pin must be null. The fill value arrives as a
  // double, so an integer like 2^53 + 1 has already been rounded.
  if (layout || pin || !dtype || !device || *device != FakeTorch::kCpuDeviceType || index != 0) return 9;
  *out = F().new_handle(make_filled(std::vector<int64_t>(sizes, sizes + count), dtype_of(*dtype), {false, 0, value}));
  return 0;
}

// Can be logged and made to fail like the others, but otherwise refuses with 5 and leaves the
// output unwritten.
AOTITorchError pad(AtenTensorHandle, const int64_t*, int64_t, const char*, double*, AtenTensorHandle*) {
  AOTITorchError code;
  if (fails("aoti_torch_aten_pad", &code)) return code;
  return 5;  // not modelled
}

// One instantiation per Dtype, since the table wants a function without arguments for each
// constant.
template <Dtype D>
int32_t dtype_constant() {
  return FakeTorch::runtime_constant(D);
}
int32_t device_cpu() { return FakeTorch::kCpuDeviceType; }
int32_t contiguous_format() { return FakeTorch::kContiguousFormat; }
int32_t preserve_format() { return FakeTorch::kPreserveFormat; }

// Cells come from malloc and must go back through free_cell, which keeps live_cells in step.
// consume uses the same function for cells an operator took over.
void* allocate_cell(size_t size) {
  ++F().live_cells;
  return std::malloc(size);
}
void free_cell(void* cell) {
  --F().live_cells;
  std::free(cell);
}

// Only its address is used, to make the slots the fake does not answer non-null. It is an int and
// not a function, so nothing may call through those slots.
int never_called_marker;

// ---- operators ----

// What each operator's stack slots hold, so the fake can take ownership of
// its arguments as libtorch does: T tensor, L int list, X tensor list,
// c optional cell, C optional tensor cell, - plain.
const std::map<std::string, std::string>& schemas() {
  // Keys are operator, dot, overload, so an empty overload leaves a trailing dot. Each letter
  // stands for one slot, which makes the string's length the argument count: "Lc---" is five. A
  // new operator needs an entry here as well as a branch in run_builtin, or dispatch refuses it
  // first.
  static const std::map<std::string, std::string> kSchemas = {
      {"aten::contiguous.", "T-"}, {"aten::to.dtype", "T----"}, {"aten::zeros.", "Lc---"},
      {"aten::cat.", "X-"},        {"aten::equal.", "TT"},
  };
  return kSchemas;
}

// Releases what the call took over, slot by slot. Lists go through delete_list, so these releases
// also appear in entry_calls and deleted_lists.
void consume(const std::string& schema, StableIValue* stack) {
  for (size_t i = 0; i < schema.size(); ++i) {
    switch (schema[i]) {
      case 'T': F().delete_handle(as_handle(stack[i])); break;
      case 'L': delete_list(reinterpret_cast<StableListHandle>(as_list(stack[i]))); break;
      case 'X': {
        FakeList* list = as_list(stack[i]);
        // The elements go first: delete_list leaves them alone, and once the list is freed their
        // handles could no longer be read.
        for (StableIValue v : list->items) F().delete_handle(as_handle(v));
        delete_list(reinterpret_cast<StableListHandle>(list));
        break;
      }
      case 'c':
        if (stack[i]) free_cell(as_cell(stack[i]));
        break;
      case 'C':
        if (stack[i]) {
          // The handle is read out of the cell, so it has to be released before the cell's memory
          // is.
          F().delete_handle(as_handle(*as_cell(stack[i])));
          free_cell(as_cell(stack[i]));
        }
        break;
      default: break;
    }
  }
}

// Source and target step by their own widths: from Int16 to Float32, element 2 is read at byte 4
// and written at byte 8. The result has storage of its own and counts as contiguous.
FakeTensor convert(const FakeTensor& x, Dtype to) {
  Dtype from = dtype_of(x.dtype_constant);
  FakeTensor r = make_filled(x.sizes, to, {true, 0, 0});
  size_t fs = torch_stable::element_size(from), ts = torch_stable::element_size(to);
  for (int64_t k = 0; k < numel_of(x.sizes); ++k) write(to, r.storage->data() + k * ts, read(from, x.storage->data() + k * fs));
  return r;
}

// Answers an operator; null result with *code set on refusal.
AOTITorchError run_builtin(const std::string& key, StableIValue* stack) {
  if (key == "aten::contiguous.") {
    // This copy shares the input's storage. A contiguous input therefore yields a second handle on
    // the same bytes, and any other gets its own buffer below.
    FakeTensor r = FakeTorch::of(as_handle(stack[0]));
    if (static_cast<int32_t>(stack[1]) != FakeTorch::kContiguousFormat) return 4;
    if (!r.contiguous) {
      // The bytes already stand in row-major order, so they are copied unchanged and only the flag
      // turns.
      r.storage = std::make_shared<std::vector<uint8_t>>(*r.storage);
      r.contiguous = true;
    }
    stack[0] = of_handle(F().new_handle(std::move(r)));
    return 0;
  }
  if (key == "aten::to.dtype") {
    const FakeTensor& x = FakeTorch::of(as_handle(stack[0]));
    Dtype to = dtype_of(static_cast<int32_t>(stack[1]));
    // With the dtype unchanged the result shares x's storage; otherwise convert builds a new
    // buffer. x refers into the input handle, which dispatch deletes only after this function
    // returns.
    stack[0] = of_handle(F().new_handle(x.dtype_constant == FakeTorch::runtime_constant(to) ? x : convert(x, to)));
    return 0;
  }
  if (key == "aten::zeros.") {
    const FakeList* sizes = as_list(stack[0]);
    // An absent dtype cell means Float32.
    Dtype dt = stack[1] ? dtype_of(static_cast<int32_t>(*as_cell(stack[1]))) : Dtype::Float32;
    std::vector<int64_t> s(sizes->items.begin(), sizes->items.end());
    // Refused before any allocation, because a negative element count would turn into a huge size
    // once multiplied by the element size.
    for (int64_t v : s) if (v < 0) return 6;
    stack[0] = of_handle(F().new_handle(make_filled(std::move(s), dt, {true, 0, 0})));
    return 0;
  }
  if (key == "aten::cat.") {
    const FakeList* list = as_list(stack[0]);
    // Joins along dimension 0 only, and needs a first tensor to take dtype and shape from.
    if (list->items.empty() || stack[1] != 0) return 7;
    const FakeTensor& first = FakeTorch::of(as_handle(list->items[0]));
    FakeTensor r{first.dtype_constant, first.sizes, std::make_shared<std::vector<uint8_t>>()};
    // Starts at zero because the loop adds each tensor's rows, the first one's included.
    r.sizes[0] = 0;
    for (StableIValue v : list->items) {
      const FakeTensor& t = FakeTorch::of(as_handle(v));
      if (t.dtype_constant != first.dtype_constant || t.sizes.size() != first.sizes.size() ||
          !std::equal(t.sizes.begin() + 1, t.sizes.end(), first.sizes.begin() + 1)) {
        return 8;
      }
      r.sizes[0] += t.sizes[0];
      // Dimension 0 is outermost in row-major order, so joining is plain appending: 2 x 3 followed
      // by 1 x 3 gives the bytes of a 3 x 3.
      r.storage->insert(r.storage->end(), t.storage->begin(), t.storage->end());
    }
    stack[0] = of_handle(F().new_handle(std::move(r)));
    return 0;
  }
  if (key == "aten::equal.") {
    const FakeTensor& a = FakeTorch::of(as_handle(stack[0]));
    const FakeTensor& b = FakeTorch::of(as_handle(stack[1]));
    // Slot 0 receives 1 or 0 and no handle. Storage is compared byte by byte, so a NaN equals the
    // same NaN, while 0.0 and -0.0 differ.
    stack[0] = a.sizes == b.sizes && a.dtype_constant == b.dtype_constant && *a.storage == *b.storage;
    return 0;
  }
  return 1;
}

}  // namespace

FakeTorch::FakeTorch() {
  g_fake = this;
  auto& t = table_;
  t.empty_strided = empty_strided;
  t.delete_tensor_object = delete_tensor_object;
  t.new_tensor_handle = new_tensor_handle;
  t.copy_ = &never_called_marker;
  t.get_data_ptr = get_data_ptr;
  t.get_dim = get_dim;
  t.get_numel = get_numel;
  t.get_sizes = get_sizes;
  t.get_strides = &never_called_marker;
  t.get_dtype = get_dtype;
  t.get_device_type = &never_called_marker;
  t.is_contiguous = is_contiguous;
  t.scalar_to_tensor_float32 = scalar_f32;
  t.scalar_to_tensor_float64 = scalar_f64;
  t.item_float64 = &never_called_marker;
  t.item_int64 = &never_called_marker;
  t.call_dispatcher = wkz::testing::call_dispatcher;
  t.new_list_reserve_size = new_list;
  t.list_push_back = list_push_back;
  t.delete_list = delete_list;
  t.aten_subtract_tensor = subtract;
  t.aten_full = full;
  t.aten_pad = pad;
  t.dtype_constant[0] = dtype_constant<Dtype::Uint8>;
  t.dtype_constant[1] = dtype_constant<Dtype::Int8>;
  t.dtype_constant[2] = dtype_constant<Dtype::Int16>;
  t.dtype_constant[3] = dtype_constant<Dtype::Int32>;
  t.dtype_constant[4] = dtype_constant<Dtype::Int64>;
  t.dtype_constant[5] = dtype_constant<Dtype::Float16>;
  t.dtype_constant[6] = dtype_constant<Dtype::Float32>;
  t.dtype_constant[7] = dtype_constant<Dtype::Float64>;
  t.dtype_constant[8] = dtype_constant<Dtype::Bool>;
  t.dtype_constant[9] = dtype_constant<Dtype::BFloat16>;
  t.dtype_constant[10] = dtype_constant<Dtype::Complex64>;
  t.device_type_cpu = device_cpu;
  t.memory_format_contiguous_format = contiguous_format;
  t.memory_format_preserve_format = preserve_format;
  t.allocate = allocate_cell;
  t.deallocate = free_cell;
  t.cpu_device_type = kCpuDeviceType;
  // Installed last, when the slots above hold their functions and constants.
  installed_ = std::make_unique<torch_stable::ScopedStableAbiTable>(table_);
}

FakeTorch::~FakeTorch() {
  // The table is uninstalled before g_fake is cleared; the other way round, an installed entry
  // point could reach F() with no instance behind it.
  installed_.reset();
  g_fake = nullptr;
}

FakeTorch& FakeTorch::current() { return *g_fake; }

void FakeTorch::tell_exception_text(std::string text) {
  exception_text = std::move(text);
  // Captures nothing, so that it converts to a plain function pointer, and thus finds the text
  // through F(). The pointer it returns holds until the text is replaced or the instance ends.
  table_.exception_text = [] { return F().exception_text.c_str(); };
}

// Counts down the calls to let through, then fires once. With after = 1 the first call passes and
// lowers it to 0, the second gets the code and erases the entry, and the third passes again.
bool FakeTorch::take_failure(const std::string& name, int32_t* code) {
  auto it = failures_.find(name);
  if (it == failures_.end()) return false;
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  *code = it->second.code;
  failures_.erase(it);
  return true;
}

// Takes the bytes as they come and does not compare them with the shape, so callers must pass
// elements times element size. contiguous = false only sets the flag; the bytes are still
// row-major.
Tensor FakeTorch::make(std::vector<int64_t> sizes, Dtype dtype, std::vector<uint8_t> bytes, bool contiguous) {
  FakeTensor t{runtime_constant(dtype), std::move(sizes), std::make_shared<std::vector<uint8_t>>(std::move(bytes)),
               contiguous};
  return Tensor::adopt(new_handle(std::move(t)));
}

AtenTensorHandle FakeTorch::new_handle(FakeTensor tensor) {
  ++live_handles;
  return reinterpret_cast<AtenTensorHandle>(new FakeTensor(std::move(tensor)));
}

// Pairs with new_handle: each handle is deleted exactly once. The storage goes with the last
// FakeTensor that shares it.
void FakeTorch::delete_handle(AtenTensorHandle handle) {
  --live_handles;
  delete reinterpret_cast<FakeTensor*>(handle);
}

int32_t FakeTorch::dispatch(const char* op, const char* overload, StableIValue* stack, uint64_t version) {
  std::string key = std::string(op) + "." + overload;
  auto schema = schemas().find(key);
  size_t slots = schema != schemas().end() ? schema->second.size() : 0;
  // Logged before a hook or built-in can overwrite slot 0. An unknown operator is logged with an
  // empty stack, as its slot count is not known. Logged handles may be deleted by the time a test
  // reads them, so they serve as values only.
  dispatch_calls_.push_back({op, overload, std::vector<StableIValue>(stack, stack + slots), version});
  int32_t code = 0;
  if (dispatcher_hook) {
    bool handled = false;
    try {
      handled = dispatcher_hook(op, overload, stack, &code);
    } catch (...) {
      // A hook that throws stands for a call that failed inside: the call has
      // still taken its arguments, as every call does.
      if (schema != schemas().end()) consume(schema->second, stack);
      throw;
    }
    // A hook that answers has also taken charge of the arguments: nothing is consumed on this
    // path. One that returns false must leave the stack as it found it for the built-in.
    if (handled) return code;
  }
  // Checked before the armed failure, which therefore stays armed, and nothing is consumed, since
  // what the slots own is unknown.
  if (schema == schemas().end()) return 1;
  if (take_failure("torch_call_dispatcher", &code)) {
    // An armed failure still releases the arguments, as a real failed call does, so a caller that
    // released them too would show up as a wrong count.
    consume(schema->second, stack);
    return code;
  }
  // Arguments are read before they are consumed; results overwrite slot 0.
  std::vector<StableIValue> args(stack, stack + slots);
  code = run_builtin(key, stack);
  // Uses the saved copy because slot 0 of stack may now hold the result: consuming stack would
  // delete the result and leak the input. It runs after a refusal as well.
  consume(schema->second, args.data());
  return code;
}

}  // namespace wkz::testing
