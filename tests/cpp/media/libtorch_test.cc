// The binding against the real libtorch of the project's virtual environment.
// The test process loads libtorch_cpu.so itself (the module never does) and
// then attaches exactly as the module does. Skipped when no libtorch is found.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <thread>

#include "media/tensor/concurrent_tensor.h"
#include "media/tensor/container.h"
#include "media/torch/dispatcher.h"
#include "media/torch/stable_abi.h"
#include "media/torch/tensor.h"
#include "media/venv_libtorch.h"

namespace wkz::torch_stable {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while Clang answers through __has_feature, so both are
// asked. The allocation test below skips itself on this flag.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

using media::ConcurrentTensor;
using Bytes = std::vector<uint8_t>;

// Runs before each test. The library has to be loaded before init, which attaches to what the
// process already holds; when loading fails, the skip returns from SetUp and init is not tried.
class RealLibtorch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::load_venv_libtorch()) GTEST_SKIP() << "libtorch_cpu.so not found under .venv";
    auto bound = init();
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  }
};

Tensor from(const Bytes& bytes, std::vector<int64_t> sizes, Dtype dtype) {
  auto t = Tensor::from_data_size(bytes, sizes, dtype);
  // EXPECT and not ASSERT, because ASSERT returns void and cannot be used in a function that
  // returns a Tensor.
  EXPECT_TRUE(t.has_value()) << t.error().to_string();
  return std::move(*t);
}

// Copies the memory of the values as it is, so T must have the width and layout of dtype; nothing
// is converted.
template <class T>
Tensor of(std::vector<T> values, std::vector<int64_t> sizes, Dtype dtype) {
  Bytes bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return from(bytes, std::move(sizes), dtype);
}

template <class T>
std::vector<T> values(const Tensor& t) {
  // Made contiguous first, so a transposed view reads in its own row order and the copy below,
  // which refuses other layouts, accepts it.
  Tensor c = t.contiguous();
  size_t n = static_cast<size_t>(c.numel());
  std::vector<T> out(n);
  // The destination is given in bytes but the last argument in elements. T must be as wide as the
  // tensor's dtype, which is why some callers convert with to_kind first.
  auto copied = Tensor::f_copy_data_u8(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n * sizeof(T)), n);
  EXPECT_TRUE(copied.has_value()) << copied.error();
  return out;
}

TEST_F(RealLibtorch, InitAttachesOnceAndAnswersTheSameTable) {
  auto first = init();
  auto second = init();
  ASSERT_TRUE(first && second);
  // Compares addresses: a second init must answer the very same table and not an equal copy.
  EXPECT_EQ(&first->get(), &second->get());
  EXPECT_EQ(&table(), &first->get());
  // Sends each dtype to libtorch's own constant and back, so two dtypes sharing one constant would
  // be noticed.
  for (int code = 0; code < kDtypeCount; ++code) {
    Dtype d = static_cast<Dtype>(code);
    EXPECT_EQ(dtype_from_runtime(dtype_to_runtime(d)), d) << dtype_name(d);
  }
}

TEST_F(RealLibtorch, HandlesReportSizesDtypesAndData) {
  Tensor t = of<int32_t>({1, 2, 3, 4, 5, 6}, {2, 3}, Dtype::Int32);
  EXPECT_EQ(t.size(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(t.kind(), Dtype::Int32);
  EXPECT_EQ(t.dim(), 2);
  EXPECT_EQ(t.numel(), 6);
  EXPECT_TRUE(*t.is_contiguous());
  Tensor tr = t.transpose(0, 1);
  EXPECT_FALSE(*tr.is_contiguous());
  EXPECT_EQ(Tensor::f_copy_data_u8(tr, {}, 0).error(), "f_copy_data_u8 needs a contiguous tensor");
  // Rows 1 2 3 and 4 5 6, read column by column.
  EXPECT_EQ(values<int32_t>(tr), (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
  // No bytes are needed for zero rows, yet the shape must survive with its 80.
  auto empty = Tensor::from_data_size({}, std::vector<int64_t>{0, 80}, Dtype::Float32);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), (std::vector<int64_t>{0, 80}));
  Tensor scalar = of<double>({2.5}, {}, Dtype::Float64);
  EXPECT_EQ(scalar.dim(), 0);
  EXPECT_EQ(values<double>(scalar), std::vector<double>{2.5});
}

TEST_F(RealLibtorch, OperatorsComputeWhatTheirNamesSay) {
  // Rows -4 9 and 16 -1; most expected values below follow from these.
  Tensor x = of<float>({-4, 9, 16, -1}, {2, 2}, Dtype::Float32);
  EXPECT_EQ(values<float>(x.abs()), (std::vector<float>{4, 9, 16, 1}));
  EXPECT_EQ(values<float>(x.abs().sqrt()), (std::vector<float>{2, 3, 4, 1}));
  EXPECT_EQ(values<float>(x.square()), (std::vector<float>{16, 81, 256, 1}));
  EXPECT_EQ(values<float>(of<float>({100, 1000}, {2}, Dtype::Float32).log10()), (std::vector<float>{2, 3}));
  EXPECT_EQ(values<float>(x.clamp_min(0.0)), (std::vector<float>{0, 9, 16, 0}));
  EXPECT_EQ(values<float>(x.clamp_max(10.0)), (std::vector<float>{-4, 9, 10, -1}));
  Tensor ints = of<int32_t>({-3, 7}, {2}, Dtype::Int32);
  // The bound is a double, but the result must keep the tensor's integer dtype.
  Tensor clamped = ints.clamp_min(0.0);
  EXPECT_EQ(clamped.kind(), Dtype::Int32);
  EXPECT_EQ(values<int32_t>(clamped), (std::vector<int32_t>{0, 7}));
  // Positions within each row: -4 stands at 0 in the first and -1 at 1 in the second.
  EXPECT_EQ(values<int64_t>(x.argmin(1, false)), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(x.argmin(1, true).size(), (std::vector<int64_t>{2, 1}));
  Tensor eye = of<float>({1, 0, 0, 1}, {2, 2}, Dtype::Float32);
  EXPECT_TRUE(x.matmul(eye).equal(x));
  EXPECT_EQ(values<float>(x.select(0, 1)), (std::vector<float>{16, -1}));
  EXPECT_EQ(x.unsqueeze(0).size(), (std::vector<int64_t>{1, 2, 2}));
  EXPECT_EQ(x.unsqueeze(0).squeeze_dim(0).size(), (std::vector<int64_t>{2, 2}));
  Tensor index = of<int64_t>({1, 1, 0}, {3}, Dtype::Int64);
  // Picks columns 1, 1 and 0 from each row, so an index may repeat: 9 9 -4, then -1 -1 16.
  EXPECT_EQ(values<float>(x.index_select(1, index)), (std::vector<float>{9, 9, -4, -1, -1, 16}));
  EXPECT_EQ(values<int64_t>(x.to_kind(Dtype::Int64)), (std::vector<int64_t>{-4, 9, 16, -1}));
  const int64_t flat[] = {4};
  EXPECT_EQ(x.f_reshape(flat)->size(), std::vector<int64_t>{4});
  const Tensor* parts[] = {&x, &x};
  EXPECT_EQ(Tensor::cat(parts, 1).size(), (std::vector<int64_t>{2, 4}));
  // Zeros before and after along the last dimension: one in front of the 5 and two behind it.
  const int64_t amounts[] = {1, 2};
  auto padded = Tensor::pad(of<float>({5}, {1}, Dtype::Float32), amounts);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(values<float>(*padded), (std::vector<float>{0, 5, 0, 0}));
  // eye goes in as a clone because the subtraction below uses it again.
  Tensor sum = Tensor::add(x.abs(), eye.shallow_clone());
  EXPECT_EQ(values<float>(sum), (std::vector<float>{5, 9, 16, 2}));
  EXPECT_EQ(values<float>(Tensor::sub(x, eye)), (std::vector<float>{-5, 9, 16, -2}));
  const int64_t three[] = {3};
  EXPECT_EQ(values<int64_t>(Tensor::full(three, int64_t{7}, {Dtype::Int64, Device::cpu()})),
            (std::vector<int64_t>{7, 7, 7}));
  Tensor zero = Tensor::zeros({Dtype::Float32, Device::cpu()});
  EXPECT_EQ(zero.dim(), 0);
  EXPECT_EQ(values<float>(zero), std::vector<float>{0});
  EXPECT_EQ(values<float>(Tensor::scalar_like(x, 0.5)), std::vector<float>{0.5});
  // The scalar takes its dtype from the tensor and not from the double passed in.
  EXPECT_EQ(Tensor::scalar_like(ints, 2.0).kind(), Dtype::Int32);
  std::vector<int32_t> out(2);
  Tensor::copy_data(ints, std::span<int32_t>(out), 2);
  EXPECT_EQ(out, (std::vector<int32_t>{-3, 7}));
}

TEST_F(RealLibtorch, HannWindowAndStftMatchTheirDefinitions) {
  Tensor window = Tensor::hann_window(4, true, {Dtype::Float32, Device::cpu()});
  std::vector<float> w = values<float>(window);
  ASSERT_EQ(w.size(), 4u);
  // The periodic form divides by the length 4 and not by 3, which gives 0, 0.5, 1, 0.5.
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(w[n], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 4), 1e-6);

  std::vector<float> signal = {1, 2, 0, -1, 3, 1, -2, 0.5};
  Tensor x = of<float>(signal, {8}, Dtype::Float32);
  auto spec = x.f_stft(4, 2, 4, &window, false, true, true, std::nullopt);
  ASSERT_TRUE(spec.has_value()) << spec.error().to_string();
  Tensor real = spec->view_as_real();
  // Three frequencies (4 / 2 + 1, one-sided), three frames ((8 - 4) / 2 + 1, no padding at the
  // ends), and a last dimension of real and imaginary part.
  ASSERT_EQ(real.size(), (std::vector<int64_t>{3, 3, 2}));
  std::vector<float> got = values<float>(real);
  for (int f = 0; f < 3; ++f) {
    for (int m = 0; m < 3; ++m) {
      std::complex<double> acc = 0;
      // The transform written out: frame m starts at sample m * 2, is weighted by the window and
      // summed against frequency f.
      for (int n = 0; n < 4; ++n) acc += static_cast<double>(w[n] * signal[m * 2 + n]) * std::polar(1.0, -2 * std::numbers::pi * f * n / 4);
      // Row-major position of a pair: f = 1, m = 2 gives 10 for the real part and 11 for the
      // imaginary one.
      EXPECT_NEAR(got[(f * 3 + m) * 2], acc.real(), 1e-5);
      EXPECT_NEAR(got[(f * 3 + m) * 2 + 1], acc.imag(), 1e-5);
    }
  }
}

TEST_F(RealLibtorch, RefusalsComeBackAsCallErrors) {
  // An empty list is passed on to the operator, so the refusal is libtorch's own, as the function
  // name checked below shows.
  auto refused = Tensor::f_cat(std::span<const Tensor* const>(), 0);
  ASSERT_FALSE(refused.has_value());
  const auto* call = refused.error().get_if<TorchError::Call>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->func, "torch_call_dispatcher");
  // Only required to be non-zero; the exact number is left to libtorch.
  EXPECT_NE(call->code, 0);
  Tensor x = of<float>({1, 2}, {2}, Dtype::Float32);
  const int64_t bad[] = {3};
  EXPECT_FALSE(x.f_reshape(bad).has_value());
}

// libtorch keeps the text of the exception behind a refusal; the module writes
// it to standard error, where the error's "(see stderr)" sends the reader.
TEST_F(RealLibtorch, ARefusalWritesLibtorchsTextToStandardError) {
  // The entry point that tells the text is optional, so its slot may be null.
  if (!table().exception_text) GTEST_SKIP() << "this libtorch does not tell the exception's text";
  Tensor x = of<float>({1, 2}, {2}, Dtype::Float32);
  const int64_t bad[] = {3};
  ::testing::internal::CaptureStderr();
  auto refused = x.f_reshape(bad);
  // The capture ends before the ASSERT below, which could leave the test early with standard error
  // still redirected.
  std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<TorchError::Call>()->func, "torch_call_dispatcher");
  EXPECT_EQ(written, "wkz_renderers: libtorch exception in torch_call_dispatcher: shape '[3]' is invalid for input of "
                     "size 2\n");
}

// A tensor larger than the address space: libtorch's allocator refuses it, in
// the entry points and in operators alike, and that is std::bad_alloc.
TEST_F(RealLibtorch, AnAllocationLibtorchCannotMakeIsBadAlloc) {
  if (!table().exception_text) GTEST_SKIP() << "this libtorch does not tell the exception's text";
  // Without this skip the sanitizer would end the whole test process and not just this test.
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot make";
  // At one byte per element this is 4 PiB: more than can be allocated, yet small enough that the
  // size in bytes does not overflow int64. A wider dtype is not needed to get the refusal.
  const int64_t huge[] = {int64_t{1} << 52};
  ::testing::internal::CaptureStderr();
  EXPECT_THROW((void)Tensor::empty_contiguous(huge, Dtype::Uint8), std::bad_alloc);
  EXPECT_THROW((void)Tensor::f_zeros(huge, Dtype::Uint8), std::bad_alloc);
  EXPECT_THROW((void)Tensor::zeros(huge, {Dtype::Uint8, Device::cpu()}), std::bad_alloc);
  Tensor x = of<uint8_t>({1}, {1}, Dtype::Uint8);
  // One element plus 2^52 - 1 of padding makes the same 2^52 bytes, this time requested inside an
  // operator.
  EXPECT_THROW((void)Tensor::pad(x, std::vector<int64_t>{0, (int64_t{1} << 52) - 1}), std::bad_alloc);
  // An allocation failure is told by the exception alone, so no text may have been written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The process goes on as before.
  EXPECT_EQ(*media::tensor_to_container_bytes(x), (Bytes{0x04, 0x01, 0x01, 1}));
}

TEST_F(RealLibtorch, ContainerMatchesTheByteFormat) {
  // Dtype 0x04, two dimensions, sizes 2 and 3, then the elements.
  EXPECT_EQ(*media::tensor_to_container_bytes(from({1, 2, 3, 4, 5, 6}, {2, 3}, Dtype::Uint8)),
            (Bytes{0x04, 0x02, 0x02, 0x03, 1, 2, 3, 4, 5, 6}));
  const int64_t two_three[] = {2, 3};
  // A tensor of one repeated value takes a shorter form: 0xFE, dtype, dimension count and sizes,
  // then the value's own dtype and the value once, here four zero bytes for a float32.
  EXPECT_EQ(*media::tensor_to_container_bytes(Tensor::zeros(two_three, {Dtype::Float32, Device::cpu()})),
            (Bytes{0xFE, 0x00, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // A transposed view is written in its own row-major order.
  Tensor m = of<int16_t>({1, 2, 3, 4, 5, 6}, {2, 3}, Dtype::Int16);
  // Sizes come out as 3 and 2, and each int16 has its low byte first: 1 0, 4 0, 2 0 and so on.
  EXPECT_EQ(*media::tensor_to_container_bytes(m.transpose(0, 1)),
            (Bytes{0x07, 0x02, 0x03, 0x02, 1, 0, 4, 0, 2, 0, 5, 0, 3, 0, 6, 0}));
  // Large int64 constants come back exactly.
  for (int64_t v : {(int64_t{1} << 53) + 1, INT64_MAX, INT64_MIN}) {
    const int64_t four[] = {4};
    Tensor filled = of<int64_t>({v, v, v, v}, {4}, Dtype::Int64);
    auto bytes = media::tensor_to_container_bytes(filled);
    ASSERT_TRUE(bytes.has_value());
    // Makes sure the one-value form was chosen, since that is where exactness is at stake: through
    // a double, 2^53 + 1 would come back as 2^53.
    EXPECT_EQ((*bytes)[0], 0xFE);
    auto back = media::tensor_from_container_bytes(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->size(), std::vector<int64_t>(four, four + 1));
    EXPECT_EQ(values<int64_t>(*back), (std::vector<int64_t>{v, v, v, v}));
  }
  // uint8 header with a float64 value; bool header with an int32 value.
  Bytes u8 = {0xFE, 0x04, 0x01, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x0F, 0x40};  // 3.75
  // The header's dtype decides the result, so the float64 value loses its fraction and both
  // elements read 3.
  EXPECT_EQ(values<uint8_t>(*media::tensor_from_container_bytes(u8)), (std::vector<uint8_t>{3, 3}));
  // Zero rows need no element data, and the two bytes after the sizes do not cause a refusal.
  auto zero_rows = media::tensor_from_container_bytes(Bytes{0x01, 0x02, 0x00, 0x05, 1, 2});
  ASSERT_TRUE(zero_rows.has_value());
  EXPECT_EQ(zero_rows->size(), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(zero_rows->kind(), Dtype::Float64);
  for (Dtype d : {Dtype::Float32, Dtype::Float64, Dtype::Int32, Dtype::Int64, Dtype::Uint8, Dtype::Bool,
                  Dtype::BFloat16, Dtype::Int16}) {
    Bytes raw(3 * element_size(d));
    // The bytes differ from each other (1, 38, 75, ...), so the tensor is not one repeated value
    // and is stored in full. Bool alternates 0 and 1, the only bytes valid for it.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = d == Dtype::Bool ? i % 2 : static_cast<uint8_t>(i * 37 + 1);
    Tensor t = from(raw, {3}, d);
    auto back = media::tensor_from_container_bytes(*media::tensor_to_container_bytes(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind(), d);
    // For the float types these bit patterns may be NaN, which never equals itself, so equality is
    // not demanded there; the next line still compares them after conversion.
    EXPECT_TRUE(back->equal(t) || d == Dtype::Float32 || d == Dtype::Float64 || d == Dtype::BFloat16);
    EXPECT_EQ(values<uint8_t>(back->to_kind(Dtype::Uint8)), values<uint8_t>(t.to_kind(Dtype::Uint8)));
  }
}

TEST_F(RealLibtorch, ConcurrentTensorsCompareAndJoinAcrossThreads) {
  ConcurrentTensor a(of<int64_t>({1, 2, 3}, {1, 3}, Dtype::Int64));
  ConcurrentTensor b(of<int64_t>({1, 2, 3}, {1, 3}, Dtype::Int64));
  ConcurrentTensor narrow(of<int32_t>({1, 2, 3}, {1, 3}, Dtype::Int32));
  EXPECT_TRUE(a.eq(b));
  // Same values and shape, but the dtype differs, and that alone makes them unequal.
  EXPECT_FALSE(a.eq(narrow));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 300; ++k) {
        ConcurrentTensor mine = i % 2 ? a : b;  // copies shared across threads
        // Odd threads compare a with b and even ones b with a, so both orders run at the same time
        // on the same two tensors.
        bool same = i % 2 ? mine.eq(b) : b.eq(a);
        // Counted in an atomic and checked once after the join.
        if (!same) ++mismatches;
        Tensor clone = mine.tensor();
        if (mine.size(1) != 3) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  ConcurrentTensor joined = a;
  // joined began as a copy of a, so the same data is appended to itself. a must keep its single
  // row, which the size check below confirms.
  joined.concat(0, a);
  EXPECT_EQ(joined.size(0), 2);
  EXPECT_EQ(a.size(0), 1);
  auto bytes = joined.to_container_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto back = ConcurrentTensor::from_container_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  // The joined tensor must survive the byte format as well, with its two rows.
  EXPECT_TRUE(back->eq(joined));
}

}  // namespace
}  // namespace wkz::torch_stable
