/*
 * Drives the dispatcher bindings against a fake libtorch and checks the stack of 64-bit slots that
 * reaches it. A test builds tensors through the fake, usually installs a hook that plays the part
 * of the operator, then makes a call and inspects the result. Arguments handed over in a call
 * belong to the callee, so a hook that handles an operator must free what it receives before it
 * returns. The fake's live counts of handles, lists and cells then show whether the binding leaked
 * something or freed it twice.
 */
#include "media/torch/dispatcher.h"

#include <gtest/gtest.h>

#include <bit>

#include "fake_torch.h"
#include "media/torch/broken_invariant.h"

namespace wkz::torch_stable {
namespace {

using testing::FakeList;
using testing::FakeTorch;
using Arg = DispatchArg;

// Turns a slot back into the pointer it carries. Nothing checks the type, so the caller must know
// from the argument's kind what the slot holds; a zero slot gives a null pointer.
template <class T>
T* at(StableIValue v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}

// Runs f and returns the text of the BrokenInvariant it throws. If f returns normally, the
// placeholder text comes back, so a missing throw shows up as a readable mismatch in EXPECT_EQ.
// Other exception types pass through and fail the test.
std::string broken_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrokenInvariant& e) {
    return e.what();
  }
  return "(no broken invariant)";
}

class DispatcherTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the live counts start afresh. As a fixture
  // member it also outlives the tensors local to a test body, whose destructors still need it.
  FakeTorch fake;
};

// Passes 17 arguments, one per slot, covering plain values, lists, and optionals both absent and
// present. The hook checks and frees the slots that hold pointers; plain values are checked after
// the call from a copy of the stack.
TEST_F(DispatcherTest, BoxesEveryArgumentKindAndHandsOwnershipToLibtorch) {
  Tensor self = fake.make_of<int32_t>({2}, Dtype::Int32, {4, 5});
  Tensor other = fake.make_of<int32_t>({1}, Dtype::Int32, {6});
  std::vector<StableIValue> seen;
  uint64_t version = 0;
  fake.dispatcher_hook = [&](const std::string& op, const std::string& overload, StableIValue* stack, int32_t* code) {
    EXPECT_EQ(op, "test::probe");
    EXPECT_EQ(overload, "all");
    // Copied before slot 0 is overwritten with the result. Once the hook has freed its arguments,
    // the pointers in this copy dangle, so only slots holding plain values or zero may be read
    // from it later.
    seen.assign(stack, stack + 17);
    version = fake.dispatch_calls().back().version;
    // Check what each slot holds, then free it as libtorch would.
    auto& t = fake.table();
    // A tensor argument travels as a new handle onto the same storage. Deleting it therefore
    // leaves self usable, while passing self's own handle would make the callee free it.
    EXPECT_NE(at<testing::FakeTensor>(stack[0]), &FakeTorch::of(self));
    EXPECT_EQ(at<testing::FakeTensor>(stack[0])->storage, FakeTorch::of(self).storage);
    t.delete_tensor_object(at<AtenTensorOpaque>(stack[0]));
    EXPECT_EQ(at<FakeList>(stack[6])->items, (std::vector<StableIValue>{3, static_cast<StableIValue>(-1)}));
    t.delete_list(at<StableListOpaque>(stack[6]));
    FakeList* tensors = at<FakeList>(stack[7]);
    EXPECT_EQ(tensors->items.size(), 2u);
    // The handles are read out of the list, so they have to be deleted before the list itself.
    for (StableIValue h : tensors->items) t.delete_tensor_object(at<AtenTensorOpaque>(h));
    t.delete_list(at<StableListOpaque>(stack[7]));
    // A present optional is a pointer to a heap cell holding the value, which keeps a present zero
    // or false distinct from an absent optional, sent as a zero slot.
    EXPECT_EQ(*at<StableIValue>(stack[10]), 42u);
    EXPECT_EQ(*at<StableIValue>(stack[12]), 1u);
    EXPECT_EQ(at<testing::FakeTensor>(*at<StableIValue>(stack[14]))->storage, FakeTorch::of(other).storage);
    // The handle inside the cell is owned separately from the cell and is read through it, so it
    // goes first and the cell is deallocated below.
    t.delete_tensor_object(at<AtenTensorOpaque>(*at<StableIValue>(stack[14])));
    EXPECT_EQ(*at<StableIValue>(stack[16]), static_cast<StableIValue>(FakeTorch::runtime_constant(Dtype::Int64)));
    for (int slot : {10, 12, 14, 16}) t.deallocate(at<void>(stack[slot]));
    // Results come back from slot 0 upwards, over the arguments. The handle that was here has
    // already been deleted, so overwriting it loses nothing.
    stack[0] = 7;
    *code = 0;
    return true;
  };
  const Tensor* list[] = {&self, &other};
  const DispatchArg args[] = {
      Arg::of_tensor(self),                                    // 0
      Arg::of_int(-9),                                         // 1
      Arg::of_double(0.25),                                    // 2
      Arg::of_bool(true),                                      // 3
      Arg::of_scalar_type(Dtype::Float64),                     // 4
      Arg::of_memory_format(Arg::MemoryFormat::Preserve),      // 5
      Arg::of_int_list({3, -1}),                               // 6
      Arg::of_tensor_list({list[0], list[1]}),                 // 7
      Arg::none(),                                             // 8
      Arg::of_optional_int(std::nullopt),                      // 9
      Arg::of_optional_int(42),                                // 10
      Arg::of_optional_bool(std::nullopt),                     // 11
      Arg::of_optional_bool(true),                             // 12
      Arg::of_optional_tensor(nullptr),                        // 13
      Arg::of_optional_tensor(&other),                         // 14
      Arg::of_optional_scalar_type(std::nullopt),              // 15
      Arg::of_optional_scalar_type(Dtype::Int64),              // 16
  };
  static constexpr DispatchValueKind kExpected[] = {DispatchValueKind::Int};
  auto results = call_dispatcher("test::probe", "all", args, kExpected);
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(std::get<int64_t>((*results)[0]), 7);
  EXPECT_EQ(version, 0x020B000000000000ULL);
  EXPECT_EQ(static_cast<int64_t>(seen[1]), -9);
  EXPECT_EQ(std::bit_cast<double>(seen[2]), 0.25);
  EXPECT_EQ(seen[3], 1u);
  EXPECT_EQ(seen[4], static_cast<StableIValue>(FakeTorch::runtime_constant(Dtype::Float64)));
  EXPECT_EQ(seen[5], static_cast<StableIValue>(FakeTorch::kPreserveFormat));
  for (int slot : {8, 9, 11, 13, 15}) EXPECT_EQ(seen[slot], 0u) << "slot " << slot;
  // Only self and other remain: the handles made for slots 0, 7 and 14 were all deleted in the
  // hook.
  EXPECT_EQ(fake.live_handles, 2);
  EXPECT_EQ(fake.live_lists, 0);
  EXPECT_EQ(fake.live_cells, 0);
}

// One argument and three results: the stack must be sized for the larger of the two counts, or the
// hook would write past its end. The spare slots arrive as zero.
TEST_F(DispatcherTest, StackHasRoomForResultsBeyondTheArgumentsAndReadsBoolFromTheLowByte) {
  std::vector<StableIValue> received;
  // The low byte is 0 although the whole slot is nonzero, so a test of the full slot would wrongly
  // read true. The later 0x101 has low byte 1 and reads true.
  StableIValue answer = 0x100;
  fake.dispatcher_hook = [&](const std::string&, const std::string&, StableIValue* stack, int32_t*) {
    received.assign(stack, stack + 3);
    stack[0] = 5;
    stack[1] = std::bit_cast<StableIValue>(1.5);
    stack[2] = answer;
    return true;
  };
  static constexpr DispatchValueKind kExpected[] = {DispatchValueKind::Int, DispatchValueKind::Double,
                                                    DispatchValueKind::Bool};
  const DispatchArg one_arg[] = {Arg::of_int(11)};
  auto results = call_dispatcher("test::three", "", one_arg, kExpected);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(received, (std::vector<StableIValue>{11, 0, 0}));
  EXPECT_EQ(std::get<int64_t>((*results)[0]), 5);
  EXPECT_EQ(std::get<double>((*results)[1]), 1.5);
  EXPECT_FALSE(std::get<bool>((*results)[2]));
  // The hook captured answer by reference, so the second call returns the new value without a new
  // hook.
  answer = 0x101;
  EXPECT_TRUE(std::get<bool>(call_dispatcher("test::three", "", one_arg, kExpected)->at(2)));
}

// Conversion fails partway: everything made for the call so far is released
// and libtorch is never called.
TEST_F(DispatcherTest, ReleasesEverythingItMadeWhenAnArgumentFailsToConvert) {
  Tensor a = fake.make_of<int64_t>({1}, Dtype::Int64, {1});
  Tensor b = fake.make_of<int64_t>({1}, Dtype::Int64, {2});
  struct Case {
    const char* entry;
    // Number of calls to entry that succeed before one fails. For torch_list_push_back, 1 fails on
    // the second integer of the IntList, while 3 gets past both integers and tensor a and fails on
    // b, when b's new handle exists but is not yet in the list.
    int after;
    std::string func;
  };
  // Conversion order: Tensor a (handle 1), IntList (list 1), OptionalInt (cell),
  // TensorList [a, b] (list 2, handles 2 and 3), OptionalTensor b (cell, handle 4).
  const Case cases[] = {
      {"aoti_torch_new_tensor_handle", 0, "aoti_torch_new_tensor_handle"},
      {"aoti_torch_new_tensor_handle", 1, "aoti_torch_new_tensor_handle"},
      {"aoti_torch_new_tensor_handle", 2, "aoti_torch_new_tensor_handle"},
      {"aoti_torch_new_tensor_handle", 3, "aoti_torch_new_tensor_handle"},
      {"torch_new_list_reserve_size", 0, "torch_new_list_reserve_size"},
      {"torch_new_list_reserve_size", 1, "torch_new_list_reserve_size"},
      {"torch_list_push_back", 1, "torch_list_push_back"},
      {"torch_list_push_back", 3, "torch_list_push_back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " after " + std::to_string(c.after));
    fake.fail(c.entry, 13, c.after);
    // The call log accumulates across cases, so each case compares against its own starting size.
    size_t calls = fake.dispatch_calls().size();
    const DispatchArg args[] = {Arg::of_tensor(a), Arg::of_int_list({1, 2}), Arg::of_optional_int(3),
                                Arg::of_tensor_list({&a, &b}), Arg::of_optional_tensor(&b)};
    auto result = call_dispatcher_tensor("aten::cat", "", args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TorchError::call(c.func, 13));
    EXPECT_EQ(fake.dispatch_calls().size(), calls);
    // Just a and b are left. This is checked per case, so a leak is pinned to the failure point
    // named in the trace.
    EXPECT_EQ(fake.live_handles, 2);
    EXPECT_EQ(fake.live_lists, 0);
    EXPECT_EQ(fake.live_cells, 0);
  }
}

// Once the dispatcher has been called, the arguments are no longer the caller's, even on failure.
// Releasing them again as in a failed conversion would be a double free.
TEST_F(DispatcherTest, AFailedCallReportsTheDispatcherAndLeavesArgumentsToLibtorch) {
  Tensor a = fake.make_of<float>({2}, Dtype::Float32, {1, 2});
  fake.fail("torch_call_dispatcher", 5);
  const DispatchArg args[] = {Arg::of_tensor(a), Arg::of_memory_format(Arg::MemoryFormat::Contiguous)};
  auto result = call_dispatcher_tensor("aten::contiguous", "", args);
  EXPECT_EQ(result.error(), TorchError::call("torch_call_dispatcher", 5));
  EXPECT_EQ(fake.live_handles, 1);  // the fake consumed the call's handle, as libtorch does

  // The failure is armed again because the call above used it up. This time it goes through
  // contiguous(), which throws a broken invariant where the f_ methods return the error.
  fake.fail("torch_call_dispatcher", 5);
  EXPECT_EQ(broken_text([&] { a.contiguous(); }),
            "wkz_torch_stable::compat op failed (see stderr for the libtorch exception): "
            "Call { func: \"torch_call_dispatcher\", code: 5 }");
}

TEST_F(DispatcherTest, NamesWithNulAreBrokenInvariantsAndMakeNothing) {
  Tensor a = fake.make({1}, Dtype::Uint8, {1});
  const DispatchArg args[] = {Arg::of_tensor(a)};
  // The explicit length keeps the NUL in the view: 9 characters of name, the NUL and one more make
  // 11. Without it the view would end at the NUL and the name would look valid.
  EXPECT_EQ(broken_text([&] { (void)call_dispatcher_tensor(std::string_view("aten::abs\0x", 11), "", args); }),
            "op name with NUL");
  EXPECT_EQ(broken_text([&] { (void)call_dispatcher_tensor("aten::abs", std::string_view("\0", 1), args); }),
            "overload with NUL");
  EXPECT_EQ(fake.live_handles, 1);
}

// Each block destroys its result on leaving scope, so the final counts cover x alone.
TEST_F(DispatcherTest, OperatorsSendTheirDocumentedStacks) {
  Tensor x = fake.make_of<float>({2, 2}, Dtype::Float32, {1, 2, 3, 4});
  {
    Tensor zeros = Tensor::zeros({Dtype::Float32, Device::cpu()});
    EXPECT_EQ(zeros.size(), std::vector<int64_t>{});
    // Starts at a value other than the expected one, so a read that did not happen cannot pass as
    // zero.
    float value = -1;
    std::memcpy(&value, FakeTorch::of(zeros).storage->data(), 4);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(fake.dispatch_calls().back().op, "aten::zeros");
    EXPECT_EQ(fake.dispatch_calls().back().stack[2], 0u);
  }
  {
    Tensor as_int = x.to_kind(Dtype::Int64);
    const auto& call = fake.dispatch_calls().back();
    EXPECT_EQ(call.op, "aten::to");
    EXPECT_EQ(call.overload, "dtype");
    EXPECT_EQ(call.stack[1], static_cast<StableIValue>(FakeTorch::runtime_constant(Dtype::Int64)));
    // Everything after the dtype is zero; with self and the dtype that makes five slots.
    EXPECT_EQ((std::vector<StableIValue>(call.stack.begin() + 2, call.stack.end())),
              (std::vector<StableIValue>{0, 0, 0}));
    EXPECT_EQ(as_int.kind(), Dtype::Int64);
  }
  {
    Tensor c = x.contiguous();
    EXPECT_EQ(fake.dispatch_calls().back().stack[1], static_cast<StableIValue>(FakeTorch::kContiguousFormat));
  }
  {
    const Tensor* empty[] = {};
    auto refused = Tensor::f_cat(std::span<const Tensor* const>(empty, 0), 0);
    // The error names the dispatcher, so the empty list was built and sent, and the refusal came
    // from the callee. The list must still be gone afterwards.
    EXPECT_EQ(refused.error(), TorchError::call("torch_call_dispatcher", 7));
    EXPECT_EQ(fake.live_lists, 0);
  }
  EXPECT_EQ(fake.live_handles, 1);
  EXPECT_EQ(fake.live_cells, 0);
}

// Calls stft once with every optional absent and once with all six present. Slots 1 to 8 follow
// the order of the f_stft parameters, after the input in slot 0.
TEST_F(DispatcherTest, StftSendsAbsentOptionalsAsZeroAndAWindowAsACellWithANewHandle) {
  Tensor signal = fake.make_of<float>({4}, Dtype::Float32, {1, 2, 3, 4});
  Tensor window = fake.make_of<float>({2}, Dtype::Float32, {1, 1});
  std::vector<StableIValue> stack_seen;
  bool window_shared = false;
  fake.dispatcher_hook = [&](const std::string& op, const std::string&, StableIValue* stack, int32_t*) {
    EXPECT_EQ(op, "aten::stft");
    stack_seen.assign(stack, stack + 9);
    auto& t = fake.table();
    // An absent window is a zero slot, and reading a cell through it would dereference null.
    if (stack[4]) {
      auto* handle = at<AtenTensorOpaque>(*at<StableIValue>(stack[4]));
      window_shared = FakeTorch::of(handle).storage == FakeTorch::of(window).storage && handle != window.get();
      t.delete_tensor_object(handle);
    }
    for (int slot : {2, 3, 4, 6, 7, 8}) if (stack[slot]) t.deallocate(at<void>(stack[slot]));
    stack[0] = reinterpret_cast<uintptr_t>(stack[0]);  // the input handle is the result
    return true;
  };
  auto bare = signal.f_stft(2, std::nullopt, std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  for (int slot : {2, 3, 4, 6, 7, 8}) EXPECT_EQ(stack_seen[slot], 0u) << slot;
  EXPECT_EQ(stack_seen[1], 2u);
  auto full = signal.f_stft(2, 1, 2, &window, true, true, true, false);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(window_shared);
  EXPECT_EQ(stack_seen[5], 1u);
  EXPECT_EQ(fake.live_cells, 0);
  // The signal, the window and the two results, each of which took over the input handle of its
  // call.
  EXPECT_EQ(fake.live_handles, 4);
}

// The bound 0.0 first becomes a Float64 scalar tensor, then aten::to turns it into an Int32 one,
// and that is the operand clamp_min receives.
TEST_F(DispatcherTest, ClampBuildsItsOperandInTheTensorsDtypeAndDestroysIt) {
  Tensor x = fake.make_of<int32_t>({2}, Dtype::Int32, {-5, 5});
  fake.dispatcher_hook = [&](const std::string& op, const std::string& overload, StableIValue* stack, int32_t*) {
    // Returning false leaves the operator to the fake's own handling, which the aten::to
    // conversion before the clamp relies on.
    if (op != "aten::clamp_min") return false;
    EXPECT_EQ(overload, "Tensor");
    auto* operand = at<AtenTensorOpaque>(stack[1]);
    EXPECT_EQ(FakeTorch::of(operand).dtype_constant, FakeTorch::runtime_constant(Dtype::Int32));
    EXPECT_EQ(FakeTorch::of(operand).sizes, std::vector<int64_t>{});
    fake.table().delete_tensor_object(operand);
    return true;  // slot 0 keeps self's new handle as the result
  };
  // Drops the entries logged while x was made, so the search below covers the clamp alone.
  fake.entry_calls.clear();
  Tensor clamped = x.clamp_min(0.0);
  EXPECT_NE(std::find(fake.entry_calls.begin(), fake.entry_calls.end(), "aoti_torch_scalar_to_tensor_float64"),
            fake.entry_calls.end());
  EXPECT_EQ(fake.dispatch_calls()[fake.dispatch_calls().size() - 2].op, "aten::to");
  EXPECT_EQ(fake.live_handles, 2);  // x and the result; both scalars are gone
}

TEST_F(DispatcherTest, CompatibilityAssertionsAndCopies) {
  // Both the dtype and the device are unsupported here, and the expected text is the dtype one,
  // which fixes the order of the two checks. The message prints Float64 as Double and Float32 as
  // Float.
  EXPECT_EQ(broken_text([] { Tensor::hann_window(4, true, {Dtype::Float64, Device::other(1)}); }),
            "assertion `left == right` failed: only float32 hann windows are supported\n  left: Double\n right: Float");
  EXPECT_EQ(broken_text([] { Tensor::zeros({Dtype::Float32, Device::other(3)}); }),
            "assertion `left == right` failed: only CPU tensors are supported\n  left: Other(3)\n right: Cpu");

  Tensor x = fake.make_of<int32_t>({3}, Dtype::Int32, {7, 8, 9});
  std::vector<int32_t> out(3);
  Tensor::copy_data(x, std::span<int32_t>(out), 3);
  EXPECT_EQ(out, (std::vector<int32_t>{7, 8, 9}));
  std::vector<int64_t> wide(3);
  EXPECT_EQ(broken_text([&] { Tensor::copy_data(x, std::span<int64_t>(wide), 3); }),
            "assertion `left == right` failed: copy_data dtype mismatch\n  left: Int32\n right: Int64");
  EXPECT_EQ(broken_text([&] { Tensor::copy_data(x, std::span<int32_t>(out.data(), 2), 3); }), "copy_data dst too small");
  // A copy of zero elements must return without asking for the data pointer, so the read count
  // stays the same even with an empty destination.
  int reads = fake.data_ptr_reads;
  Tensor::copy_data(x, std::span<int32_t>(), 0);
  EXPECT_EQ(fake.data_ptr_reads, reads);
  // Changes the fake tensor in place, so x fails the contiguity check from here on and this case
  // has to come last.
  FakeTorch::of(x).contiguous = false;
  EXPECT_EQ(broken_text([&] { Tensor::copy_data(x, std::span<int32_t>(out), 3); }),
            "copy_data needs a contiguous tensor");
}

// sub runs first because it only borrows a and b; after the moves into add they can no longer be
// used as operands.
TEST_F(DispatcherTest, AddConsumesBothOperandsAndSubLendsThem) {
  Tensor a = fake.make_of<int64_t>({2}, Dtype::Int64, {10, 20});
  Tensor b = fake.make_of<int64_t>({2}, Dtype::Int64, {1, 2});
  Tensor diff = Tensor::sub(a, b);
  std::vector<int64_t> v(2);
  Tensor::copy_data(diff, std::span<int64_t>(v), 2);
  EXPECT_EQ(v, (std::vector<int64_t>{9, 18}));
  Tensor sum = Tensor::add(std::move(a), std::move(b));
  Tensor::copy_data(sum, std::span<int64_t>(v), 2);
  EXPECT_EQ(v, (std::vector<int64_t>{11, 22}));
  // Only diff and sum hold handles, although a and b are still in scope: add released both
  // operands.
  EXPECT_EQ(fake.live_handles, 2);
}

}  // namespace
}  // namespace wkz::torch_stable
