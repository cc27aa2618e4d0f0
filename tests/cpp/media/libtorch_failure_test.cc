#include "media/torch/libtorch_failure.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>

#include "fake_torch.h"
#include "media/torch/broken_invariant.h"
#include "media/torch/dispatcher.h"
#include "media/torch/tensor.h"

namespace wkz::torch_stable {
namespace {

using testing::FakeTorch;

// Texts libtorch gives for a failed call: its CPU allocator's refusal as
// written by this and by older releases, std::bad_alloc's what(), MKL's FFT
// and a tensor's size storage out of memory; then refusals of another kind.
struct TextCase {
  std::string text;
  bool out_of_memory;
};
const TextCase kTexts[] = {
    {"[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: you tried to allocate "
     "3840000 bytes. Error code 12 (Cannot allocate memory)",
     true},
    {"[enforce fail at CPUAllocator.cpp:64] . DefaultCPUAllocator: not enough memory: you tried to allocate 80 bytes.",
     true},
    {"std::bad_alloc", true},
    {"MKL FFT error: Intel oneMKL DFTI ERROR: Not enough memory to allocate work area", true},
    {"Could not allocate memory for Tensor SizesAndStrides!", true},
    {"Could not allocate memory to change Tensor SizesAndStrides!", true},
    {"shape '[3]' is invalid for input of size 2", false},
    {"Trying to create tensor with negative dimension -1: [-1]", false},
    {"expected std::bad_alloc", false},
    {"", false},
};

TEST(LibtorchFailure, OnlyAllocationFailuresReadAsOutOfMemory) {
  for (const TextCase& c : kTexts) EXPECT_EQ(is_out_of_memory_text(c.text), c.out_of_memory) << c.text;
}

// What a failed call gives with each text: std::bad_alloc for an allocation
// failure, otherwise the Call error with the text written to standard error.
struct Outcome {
  bool bad_alloc = false;
  std::optional<TorchError> error;
  std::string written;
};

template <class Call>
Outcome outcome_of(Call&& call) {
  Outcome out;
  ::testing::internal::CaptureStderr();
  try {
    auto result = call();
    if (!result) out.error = result.error();
  } catch (const std::bad_alloc&) {
    out.bad_alloc = true;
  }
  out.written = ::testing::internal::GetCapturedStderr();
  return out;
}

TEST(LibtorchFailure, AnAllocationFailureThrowsAndAnyOtherIsACallErrorWithItsTextOnStandardError) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.text);
    FakeTorch fake;
    fake.tell_exception_text(c.text);
    Tensor a = fake.make_of<int32_t>({2}, Dtype::Int32, {1, 2});
    Tensor b = fake.make_of<int32_t>({1}, Dtype::Int32, {3});
    struct Entry {
      std::string name;
      std::function<std::expected<Tensor, TorchError>()> call;
    };
    const Entry entries[] = {
        {"aoti_torch_empty_strided", [] { return Tensor::empty_contiguous(std::vector<int64_t>{4}, Dtype::Uint8); }},
        {"torch_call_dispatcher", [&] { return Tensor::f_cat(std::vector<const Tensor*>{&a, &b}, 0); }},
        // The second tensor's handle for the list: the list and the first handle are released first.
        {"aoti_torch_new_tensor_handle", [&] { return Tensor::f_cat(std::vector<const Tensor*>{&a, &b}, 0); }},
    };
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.name);
      fake.fail(e.name, 7, e.name == "aoti_torch_new_tensor_handle" ? 1 : 0);
      Outcome out = outcome_of(e.call);
      EXPECT_EQ(out.bad_alloc, c.out_of_memory);
      if (c.out_of_memory) {
        EXPECT_EQ(out.written, "");
      } else {
        EXPECT_EQ(out.error, TorchError::call(e.name, 7));
        EXPECT_EQ(out.written, "wkz_renderers: libtorch exception in " + e.name + ": " + c.text + "\n");
      }
      EXPECT_EQ(fake.live_handles, 2);
      EXPECT_EQ(fake.live_lists, 0);
      EXPECT_EQ(fake.live_cells, 0);
    }
    // A compatibility form: an allocation failure is not a broken invariant.
    fake.fail("torch_call_dispatcher", 7);
    ::testing::internal::CaptureStderr();
    if (c.out_of_memory) {
      EXPECT_THROW(a.contiguous(), std::bad_alloc);
    } else {
      EXPECT_THROW(a.contiguous(), BrokenInvariant);
    }
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(LibtorchFailure, WithoutTheTextEveryFailureIsACallErrorAndNothingIsWritten) {
  FakeTorch fake;
  ASSERT_EQ(fake.table().exception_text, nullptr);
  fake.fail("aoti_torch_empty_strided", 3);
  Outcome out = outcome_of([] { return Tensor::empty_contiguous(std::vector<int64_t>{4}, Dtype::Uint8); });
  EXPECT_FALSE(out.bad_alloc);
  EXPECT_EQ(out.error, TorchError::call("aoti_torch_empty_strided", 3));
  EXPECT_EQ(out.written, "");
}

}  // namespace
}  // namespace wkz::torch_stable
