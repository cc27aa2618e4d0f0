/*
 * Checks how libtorch's C entry points are bound into a StableAbiTable, and how the dtype mapping,
 * the error texts and Tensor behave on top of such a table. FakeTorch stands in for libtorch: it
 * supplies the table, counts live handles and address reads, logs entry calls, and makes a named
 * entry point fail with a chosen code. The binding tests flatten its table into a name-to-pointer
 * map and pass lookups over that map to bind_stable_abi_symbols. The dtype and tensor tests keep a
 * FakeTorch alive for their whole body, and one of them layers a modified copy of its table on
 * top.
 */
#include "media/torch/stable_abi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_torch.h"
#include "media/torch/broken_invariant.h"
#include "media/torch/dtype.h"
#include "media/torch/tensor.h"

namespace wkz::torch_stable {
namespace {

using testing::FakeTorch;

// Pairs names with pointers purely by position: one index runs through the 23 entry points, the 11
// dtype constants and the last three functions. A field added or moved in the table must move here
// to the same place as in kStableAbiSymbolNames, or pointers end up under the wrong names.
std::map<std::string, void*> symbols_of(const StableAbiTable& t) {
  std::map<std::string, void*> m;
  // Function pointers need the cast to become void*; the fields listed without one are object
  // pointers already and convert by themselves.
  const void* fields[] = {
      reinterpret_cast<void*>(t.empty_strided), reinterpret_cast<void*>(t.delete_tensor_object),
      reinterpret_cast<void*>(t.new_tensor_handle), t.copy_, reinterpret_cast<void*>(t.get_data_ptr),
      reinterpret_cast<void*>(t.get_dim), reinterpret_cast<void*>(t.get_numel), reinterpret_cast<void*>(t.get_sizes),
      t.get_strides, reinterpret_cast<void*>(t.get_dtype), t.get_device_type, reinterpret_cast<void*>(t.is_contiguous),
      reinterpret_cast<void*>(t.scalar_to_tensor_float32), reinterpret_cast<void*>(t.scalar_to_tensor_float64),
      t.item_float64, t.item_int64, reinterpret_cast<void*>(t.call_dispatcher),
      reinterpret_cast<void*>(t.new_list_reserve_size), reinterpret_cast<void*>(t.list_push_back),
      reinterpret_cast<void*>(t.delete_list), reinterpret_cast<void*>(t.aten_subtract_tensor),
      reinterpret_cast<void*>(t.aten_full), reinterpret_cast<void*>(t.aten_pad)};
  size_t i = 0;
  for (const void* f : fields) m[std::string(kStableAbiSymbolNames[i++])] = const_cast<void*>(f);
  for (auto* f : t.dtype_constant) m[std::string(kStableAbiSymbolNames[i++])] = reinterpret_cast<void*>(f);
  m[std::string(kStableAbiSymbolNames[i++])] = reinterpret_cast<void*>(t.device_type_cpu);
  m[std::string(kStableAbiSymbolNames[i++])] = reinterpret_cast<void*>(t.memory_format_contiguous_format);
  m[std::string(kStableAbiSymbolNames[i++])] = reinterpret_cast<void*>(t.memory_format_preserve_format);
  return m;
}

TEST(StableAbiBinding, LooksUpAllNamesInTableOrderAndAsksForTheCpuDeviceOnce) {
  FakeTorch fake;
  auto symbols = symbols_of(fake.table());
  // A map keeps one entry per name, so 37 also shows that no name occurs twice in
  // kStableAbiSymbolNames.
  ASSERT_EQ(symbols.size(), 37u);
  std::vector<std::string> asked;
  // The unary plus turns the captureless lambda into a plain function pointer, which can then be
  // cast to void* and compared after binding.
  auto exception_text = +[] { return "text"; };
  // The optional symbol is not among the 37, and the lookup below uses at(), which throws for a
  // name the map lacks, so it has to be added before binding.
  symbols[kExceptionTextSymbol] = reinterpret_cast<void*>(exception_text);
  auto bound = bind_stable_abi_symbols([&](const char* name) {
    asked.push_back(name);
    return symbols.at(name);
  });
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  ASSERT_EQ(asked.size(), 38u);
  for (size_t i = 0; i < 37; ++i) EXPECT_EQ(asked[i], kStableAbiSymbolNames[i]);
  // Then the optional one.
  EXPECT_EQ(asked[37], kExceptionTextSymbol);
  EXPECT_EQ(bound->exception_text, exception_text);
  // Compared as a plain value, without a call, whereas the dtype constants stay functions that are
  // called on use, as dtype_constant[10]() is below.
  EXPECT_EQ(bound->cpu_device_type, FakeTorch::kCpuDeviceType);
  EXPECT_EQ(bound->get_sizes, fake.table().get_sizes);
  EXPECT_EQ(bound->dtype_constant[10](), FakeTorch::runtime_constant(Dtype::Complex64));
  // The process has operator new, so cells come from it.
  EXPECT_EQ(reinterpret_cast<void*>(bound->allocate), dlsym(RTLD_DEFAULT, "_Znwm"));
  // Memory from allocate goes back through the deallocate of the same table, so that the two stay
  // a matching pair.
  void* cell = bound->allocate(8);
  ASSERT_NE(cell, nullptr);
  bound->deallocate(cell);
}

TEST(StableAbiBinding, BindsWithoutTheExceptionTextWhenLibtorchDoesNotExportIt) {
  FakeTorch fake;
  auto symbols = symbols_of(fake.table());
  // Answers null for an unknown name, as dlsym does, instead of throwing; the exception text is
  // the one name missing from this map.
  auto bound = bind_stable_abi_symbols([&](const char* name) -> void* {
    auto found = symbols.find(name);
    return found == symbols.end() ? nullptr : found->second;
  });
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  EXPECT_EQ(bound->exception_text, nullptr);
}

TEST(StableAbiBinding, StopsAtTheFirstMissingNameWithoutLookingFurther) {
  FakeTorch fake;
  auto symbols = symbols_of(fake.table());
  std::vector<std::string> asked;
  auto bound = bind_stable_abi_symbols([&](const char* name) -> void* {
    asked.push_back(name);
    // The name is wrapped in a std::string because == on two char pointers would compare
    // addresses, not text.
    return std::string(name) == "aoti_torch_aten_pad" ? nullptr : symbols.at(name);
  });
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().to_string(), "load error: missing stable-ABI symbol aoti_torch_aten_pad (torch too old?)");
  // aoti_torch_aten_pad is the 23rd name, the last entry point before the dtype constants, so the
  // 14 names after it and the optional one are not asked for.
  EXPECT_EQ(asked.size(), 23u);
  EXPECT_EQ(asked.back(), "aoti_torch_aten_pad");
}

TEST(StableAbiBinding, InitWithoutResidentLibtorchFailsAndStaysUnbound) {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, and that handle holds a
  // reference, which dlclose gives back. With libtorch resident, init() would not meet the failure
  // tested here.
  if (void* resident = dlopen(kLibtorchCpu, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(resident);
    GTEST_SKIP() << "libtorch is resident in this process";
  }
  if (is_bound()) GTEST_SKIP() << "a table is already bound";
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed init is retried from the start
    auto bound = init();
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().to_string(),
              "load error: no resident libtorch_cpu.so found; is `torch` imported in this process?");
    EXPECT_FALSE(is_bound());
  }
  // An unbound table() has to throw: if it returns, FAIL() ends the test, and an exception of
  // another type is not caught here and fails it too.
  try {
    table();
    FAIL() << "table() of an unbound process must not answer";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "wkz_torch_stable::init(path_to_libtorch_cpu) must be called first");
  }
}

TEST(TorchErrorText, EveryVariantHasItsTextAndDebugForm) {
  // `text` is what to_string gives a user, `debug` what debug_string gives. The shape error has no
  // prefix in its text, and its debug form escapes the inner quotes.
  struct Case {
    TorchError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {TorchError::load("x"), "load error: x", "Load(\"x\")"},
      {TorchError::call("aoti_torch_get_sizes", 3), "aoti_torch_get_sizes failed with AOTITorchError 3 (see stderr)",
       "Call { func: \"aoti_torch_get_sizes\", code: 3 }"},
      {TorchError::unknown_dtype(50), "unknown runtime dtype constant 50", "UnknownDtype(50)"},
      {TorchError::shape("bad \"shape\""), "bad \"shape\"", "Shape(\"bad \\\"shape\\\"\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(DtypeTable, RuntimeConstantsRoundTripAndUnknownConstantIsReported) {
  FakeTorch fake;
  // Walks the enum by its codes from 0 to kDtypeCount - 1. The round trip also shows that the
  // constants are distinct: two dtypes sharing one could not both come back as themselves.
  for (int code = 0; code < kDtypeCount; ++code) {
    Dtype d = static_cast<Dtype>(code);
    EXPECT_EQ(dtype_to_runtime(d), FakeTorch::runtime_constant(d));
    EXPECT_EQ(dtype_from_runtime(dtype_to_runtime(d)), d);
  }
  // A constant the fake runtime knows but Dtype has no value for; the error carries the number so
  // that it can be reported.
  auto unknown = dtype_from_runtime(FakeTorch::kComplex128Constant);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), TorchError::unknown_dtype(FakeTorch::kComplex128Constant));

  EXPECT_EQ(dtype_name(Dtype::Float16), "Float16");
  EXPECT_EQ(dtype_compat_name(Dtype::Float16), "Half");
  EXPECT_EQ(dtype_compat_name(Dtype::Int32), "Int");
  EXPECT_EQ(dtype_compat_name(Dtype::Float64), "Double");
  EXPECT_EQ(dtype_compat_name(Dtype::Complex64), "ComplexFloat");
  // Two 4-byte floats, real and imaginary.
  EXPECT_EQ(element_size(Dtype::Complex64), 8u);
  EXPECT_EQ(dtype_python_name(Dtype::Int32), "int32");
  EXPECT_EQ(dtype_python_name(Dtype::Float32), "float32");
  // Not every dtype has a Python name; the missing one is an empty optional, not an empty string.
  EXPECT_EQ(dtype_python_name(Dtype::Float64), std::nullopt);
}

TEST(TensorHandle, QueriesReportTheFailingEntryPoint) {
  FakeTorch fake;
  Tensor t = fake.make_of<int32_t>({2, 3}, Dtype::Int32, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(t.sizes(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(t.dtype(), Dtype::Int32);
  // Each query gets its own code, so an error that named the wrong entry point or carried a stale
  // code would show.
  fake.fail("aoti_torch_get_sizes", 3);
  EXPECT_EQ(t.sizes().error().to_string(), "aoti_torch_get_sizes failed with AOTITorchError 3 (see stderr)");
  fake.fail("aoti_torch_get_dtype", 4);
  EXPECT_EQ(t.dtype().error(), TorchError::call("aoti_torch_get_dtype", 4));
  fake.fail("aoti_torch_is_contiguous", 5);
  EXPECT_EQ(t.is_contiguous().error(), TorchError::call("aoti_torch_is_contiguous", 5));
  fake.fail("aoti_torch_get_data_ptr", 6);
  EXPECT_EQ(t.data_ptr().error(), TorchError::call("aoti_torch_get_data_ptr", 6));

  Tensor unknown = fake.make({}, Dtype::Uint8, {0});
  // Written straight into the fake's record, since make takes a Dtype and none maps to this
  // constant. The get_dtype failure set above no longer applies, so the query gets as far as
  // translating the constant.
  FakeTorch::of(unknown).dtype_constant = FakeTorch::kComplex128Constant;
  EXPECT_EQ(unknown.dtype().error(), TorchError::unknown_dtype(FakeTorch::kComplex128Constant));
}

TEST(TensorHandle, DestroyingAndMovingGiveEachHandleBackOnce) {
  FakeTorch fake;
  {
    Tensor a = fake.make({1}, Dtype::Uint8, {7});
    Tensor b = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    Tensor c = fake.make({1}, Dtype::Uint8, {8});
    // Assignment has to release the handle c already owns before or while taking b's: two handles
    // are live before this line and one after it.
    c = std::move(b);
    EXPECT_EQ(fake.live_handles, 1);
  }
  // Three Tensor objects were destroyed but only one still held a handle; the two moved-from ones
  // had nothing to give back.
  EXPECT_EQ(fake.live_handles, 0);
}

// Captures the arguments of aoti_torch_empty_strided.
struct EmptyStridedCall {
  int64_t ndim;
  // Copies, because the pointers passed to the entry point belong to the caller and may be gone
  // when the test looks at them.
  std::vector<int64_t> sizes, strides;
  int32_t dtype, device, index;
};
// Globals, because the table holds plain function pointers, which cannot carry captured state.
EmptyStridedCall g_empty_call;
torch_stable::AOTITorchError (*g_real_empty)(int64_t, const int64_t*, const int64_t*, int32_t, int32_t, int32_t,
                                             AtenTensorHandle*);
// Records the arguments, then forwards to the saved function, so the caller still gets a real fake
// tensor and failures set on the fake still take effect. g_real_empty must be set before the first
// call.
torch_stable::AOTITorchError capture_empty(int64_t ndim, const int64_t* sizes, const int64_t* strides, int32_t dtype,
                                           int32_t device, int32_t index, AtenTensorHandle* out) {
  g_empty_call = {ndim, {sizes, sizes + ndim}, {strides, strides + ndim}, dtype, device, index};
  return g_real_empty(ndim, sizes, strides, dtype, device, index, out);
}

TEST(TensorHandle, EmptyContiguousAsksForRowMajorStridesOnTheCpu) {
  FakeTorch fake;
  StableAbiTable t = fake.table();
  // Saved before the field is replaced; the other way round, capture_empty would call itself
  // without end.
  g_real_empty = t.empty_strided;
  t.empty_strided = capture_empty;
  ScopedStableAbiTable scoped(t);
  const int64_t sizes[] = {2, 3, 4};
  auto tensor = Tensor::empty_contiguous(sizes, Dtype::Float64);
  ASSERT_TRUE(tensor.has_value());
  EXPECT_EQ(g_empty_call.ndim, 3);
  // Each stride is the product of the sizes to its right: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(g_empty_call.strides, (std::vector<int64_t>{12, 4, 1}));
  EXPECT_EQ(g_empty_call.dtype, FakeTorch::runtime_constant(Dtype::Float64));
  EXPECT_EQ(g_empty_call.device, FakeTorch::kCpuDeviceType);
  EXPECT_EQ(g_empty_call.index, 0);

  auto scalar = Tensor::empty_contiguous({}, Dtype::Int8);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(g_empty_call.ndim, 0);
  fake.fail("aoti_torch_empty_strided", 2);
  EXPECT_EQ(Tensor::empty_contiguous(sizes, Dtype::Int8).error(), TorchError::call("aoti_torch_empty_strided", 2));

  // Strides that leave the 64-bit range are refused before libtorch is asked,
  // also when a zero size makes the tensor empty.
  fake.entry_calls.clear();
  const int64_t huge[] = {5, int64_t{1} << 40, 0, int64_t{1} << 40};
  EXPECT_EQ(Tensor::empty_contiguous(huge, Dtype::Uint8).error(),
            TorchError::shape("empty_contiguous: strides of shape [5, 1099511627776, 0, 1099511627776] do not fit in "
                              "64 bits"));
  EXPECT_TRUE(fake.entry_calls.empty());
  // The outermost size enters no stride, so 2^62 is accepted there: from the right, the strides
  // are 1, 3 and 3 * 0 = 0.
  const int64_t outer_huge[] = {int64_t{1} << 62, 0, 3};
  ASSERT_TRUE(Tensor::empty_contiguous(outer_huge, Dtype::Uint8).has_value());
  EXPECT_EQ(g_empty_call.strides, (std::vector<int64_t>{0, 3, 1}));
}

TEST(TensorHandle, FromDataSizeCopiesBytesOrRefusesBeforeCreatingAnything) {
  FakeTorch fake;
  const std::vector<uint8_t> six = {1, 2, 3, 4, 5, 6};
  const int64_t two_three[] = {2, 3};
  {
    auto t = Tensor::from_data_size(six, two_three, Dtype::Uint8);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*FakeTorch::of(*t).storage, six);
  }
  {
    const int64_t empty_rows[] = {0, 80};
    auto t = Tensor::from_data_size({}, empty_rows, Dtype::Float32);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(fake.data_ptr_reads, 1);  // only the first copy read an address
    EXPECT_EQ(t->sizes(), (std::vector<int64_t>{0, 80}));
  }
  {
    const std::vector<uint8_t> four = {1, 0, 0, 0};
    // No sizes means a scalar: the product over none is one element, so an Int32 needs 4 bytes.
    auto t = Tensor::from_data_size(four, {}, Dtype::Int32);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->sizes(), std::vector<int64_t>{});
  }
  // Cleared so that the check after the loop sees only calls made by the refused inputs.
  fake.entry_calls.clear();
  struct Refusal {
    std::vector<int64_t> sizes;
    size_t bytes;
    Dtype dtype;
    std::string text;
  };
  // One row for each check: 2 * 3 * 4 = 24 bytes against 12 given, a negative size, 2^40 * 2^40 =
  // 2^80 elements, and 2^62 elements of 8 bytes, whose count fits but whose 2^65 bytes do not.
  const Refusal refusals[] = {
      {{2, 3}, 12, Dtype::Int32, "from_data_size: 12 bytes for shape [2, 3] dtype Int32 (expected 24)"},
      {{-1, 2}, 0, Dtype::Uint8, "from_data_size: negative size in shape [-1, 2]"},
      {{1LL << 40, 1LL << 40}, 0, Dtype::Uint8,
       "from_data_size: element count of shape [1099511627776, 1099511627776] does not fit in 64 bits"},
      {{1LL << 62}, 0, Dtype::Int64,
       "from_data_size: byte count of shape [4611686018427387904] dtype Int64 does not fit in 64 bits"},
  };
  for (const Refusal& r : refusals) {
    std::vector<uint8_t> bytes(r.bytes);
    auto t = Tensor::from_data_size(bytes, r.sizes, r.dtype);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), TorchError::shape(r.text));
    EXPECT_EQ(Tensor::from_data_size_text(bytes, r.sizes, r.dtype).error(), r.text);
  }
  EXPECT_TRUE(fake.entry_calls.empty());

  fake.fail("aoti_torch_get_data_ptr", 9);
  auto failed = Tensor::from_data_size(six, two_three, Dtype::Uint8);
  EXPECT_EQ(failed.error(), TorchError::call("aoti_torch_get_data_ptr", 9));
  // The address is read after the tensor is created, so this failure path has a handle to give
  // back; zero shows that it did.
  EXPECT_EQ(fake.live_handles, 0);
}

TEST(TensorHandle, CopyDataU8ChecksRoomThenContiguity) {
  FakeTorch fake;
  Tensor t = fake.make_of<int16_t>({3}, Dtype::Int16, {1, -2, 3});
  std::vector<uint8_t> dst(6);
  ASSERT_TRUE(Tensor::f_copy_data_u8(t, dst, 3).has_value());
  // The elements' bytes in little-endian order: -2 is 0xFFFE in 16 bits and is stored as FE FF.
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 0, 0xFE, 0xFF, 3, 0}));

  std::vector<uint8_t> short_dst(5);
  FakeTorch::of(t).contiguous = false;
  fake.entry_calls.clear();
  // Both conditions fail here, 5 bytes for 3 * 2 = 6 and a non-contiguous tensor. The room error
  // wins, and the count below shows that contiguity was not even asked for.
  EXPECT_EQ(Tensor::f_copy_data_u8(t, short_dst, 3).error(), "f_copy_data_u8: dst 5 bytes < needed 6");
  EXPECT_EQ(std::count(fake.entry_calls.begin(), fake.entry_calls.end(), "aoti_torch_is_contiguous"), 0);
  // Zero elements need zero bytes, so the empty destination passes the room check and the
  // contiguity check is reached.
  EXPECT_EQ(Tensor::f_copy_data_u8(t, {}, 0).error(), "f_copy_data_u8 needs a contiguous tensor");

  FakeTorch::of(t).contiguous = true;
  int reads = fake.data_ptr_reads;
  // Copying nothing succeeds without reading the tensor's address, which the unchanged counter
  // shows.
  EXPECT_TRUE(Tensor::f_copy_data_u8(t, {}, 0).has_value());
  EXPECT_EQ(fake.data_ptr_reads, reads);
  fake.fail("aoti_torch_is_contiguous", 2);
  EXPECT_EQ(Tensor::f_copy_data_u8(t, dst, 3).error(),
            "aoti_torch_is_contiguous failed with AOTITorchError 2 (see stderr)");
}

TEST(TensorHandle, FullFillsEveryElementOnTheCpu) {
  FakeTorch fake;
  const int64_t sizes[] = {2, 2};
  auto t = Tensor::f_full(sizes, 1.5, Dtype::Float32);
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  std::vector<float> values(4);
  // 16 bytes are the four floats of a 2 by 2 tensor, copied out because the storage is a plain
  // byte buffer.
  std::memcpy(values.data(), FakeTorch::of(*t).storage->data(), 16);
  EXPECT_EQ(values, (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
  fake.fail("aoti_torch_aten_full", 3);
  EXPECT_EQ(Tensor::f_full(sizes, 0, Dtype::Int8).error(), TorchError::call("aoti_torch_aten_full", 3));
}

}  // namespace
}  // namespace wkz::torch_stable
