// Edge coverage for g++-built code under clang's libFuzzer driver: g++ emits
// a call per basic block (-fsanitize-coverage=trace-pc), which the link
// redirects to __wrap___sanitizer_cov_trace_pc (-Wl,--wrap, see
// coverage.cmake), and this shim turns the caller's address into a hit in
// 8-bit counters that libFuzzer reads.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
constexpr size_t kCounters = size_t{1} << 16;
alignas(64) uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;
}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  counter = static_cast<uint8_t>(counter + 1);
}

// g++ also reports float comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
