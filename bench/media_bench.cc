// The dmel encoder on 60 s of 16 kHz audio: the whole path from WAV bytes, the
// decoding alone, and the signal path alone from a sample tensor. The audio is
// WKZ_DMEL_BENCH_WAV when set (dmel_bench.py passes the clip it also times in
// torch), else a synthetic float WAV. libtorch is loaded from the project's .venv.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "media/audio/dmel_encoder.h"
#include "media/audio/host_tensors.h"
#include "media/torch/stable_abi.h"

namespace {

namespace fs = std::filesystem;
using wkz::media::EncoderParams;
using Bytes = std::vector<uint8_t>;

// The search runs once and its outcome, failure included, is kept for later callers. The first
// library that loads decides the result: if init then fails, no further directory is tried.
bool attach_libtorch() {
  static const bool attached = [] {
    fs::path lib_dir = fs::path(WKZ_SOURCE_DIR) / ".venv" / "lib";
    std::error_code ec;
    // The error_code overload turns a missing .venv into an empty loop instead of an exception, so
    // the benchmark is skipped with a message.
    for (const auto& entry : fs::directory_iterator(lib_dir, ec)) {
      auto candidate = entry.path() / "site-packages" / "torch" / "lib" / "libtorch_cpu.so";
      // RTLD_GLOBAL exposes the library's symbols to later lookups, so loading has to come before
      // init. The handle is never closed, which keeps the library mapped until exit.
      if (fs::exists(candidate) && dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
        return wkz::torch_stable::init().has_value();
      }
    }
    return false;
  }();
  return attached;
}

// Writes the low n bytes of v, least significant first, as WAV needs: 16000 in four bytes is 80 3E
// 00 00. n must not exceed 4, the width of v.
void put(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A mono WAV of 32-bit floats: a 440 Hz tone of amplitude 0.4 with light noise from a fixed seed,
// behind a 44-byte header.
Bytes synthetic_wav(size_t samples, uint32_t rate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> values(samples);
  for (size_t i = 0; i < samples; ++i) {
    values[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate)) + noise(rng);
  }
  Bytes out;
  uint32_t data_size = static_cast<uint32_t>(samples * 4);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8 bytes of tag and length, hence 44 - 8 = 36 plus the data.
  // For 60 s at 16 kHz the data is 960,000 * 4 = 3,840,000 bytes.
  put(out, 36 + data_size, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(out, 16, 4);
  // Format 3 is IEEE float; it must agree with the 4-byte frames and 32 bits per sample written
  // below.
  put(out, 3, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 4, 4);
  put(out, 4, 2);
  put(out, 32, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(out, data_size, 4);
  // The samples are copied in the host's byte order, which matches the file format on
  // little-endian machines.
  const auto* raw = reinterpret_cast<const uint8_t*>(values.data());
  out.insert(out.end(), raw, raw + data_size);
  return out;
}

const Bytes& clip() {
  static const Bytes bytes = [] {
    if (const char* path = std::getenv("WKZ_DMEL_BENCH_WAV")) {
      std::ifstream in(path, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    return synthetic_wav(60 * 16000, 16000);
  }();
  return bytes;
}

// A resampler that fails whenever it is called, so a clip needing conversion ends the benchmark
// with an error instead of adding resampling to the timing.
wkz::media::Resampler no_resampling() {
  return [](std::span<const float>, uint32_t, int64_t) -> wkz::media::ResampleResult {
    return std::unexpected(
        wkz::media::ResampleFailure{wkz::media::ResampleFailure::Kind::kFailed, "the benchmark clip must be at 16 kHz"});
  };
}

EncoderParams v0_params() {
  EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  return params;
}

// Loading the library and preparing the clip happen before the loop and are not timed. UseRealTime
// reports wall-clock time, so work done on other threads counts too.
void BM_EncodeAudio60s(benchmark::State& state) {
  if (!attach_libtorch()) return state.SkipWithError("libtorch not found under .venv");
  const Bytes& bytes = clip();
  EncoderParams params = v0_params();
  for (auto _ : state) {
    auto encoded = wkz::media::encode_audio(bytes, params, no_resampling());
    if (!encoded) return state.SkipWithError(encoded.error().message.c_str());
    benchmark::DoNotOptimize(encoded->dmel.get());
  }
}
BENCHMARK(BM_EncodeAudio60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs without attaching libtorch, so it still gives a figure where the other two are skipped.
void BM_DecodeAudio60s(benchmark::State& state) {
  const Bytes& bytes = clip();
  for (auto _ : state) {
    auto decoded = wkz::media::decode_audio_mono(bytes, "input.wav");
    if (!decoded) return state.SkipWithError(decoded.error().message.c_str());
    benchmark::DoNotOptimize(decoded->samples.data());
  }
}
BENCHMARK(BM_DecodeAudio60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decodes and builds the tensor once, outside the loop; every iteration reads the same tensor,
// leaving only the signal path in the timing.
void BM_DmelFromAudio60s(benchmark::State& state) {
  if (!attach_libtorch()) return state.SkipWithError("libtorch not found under .venv");
  auto decoded = wkz::media::decode_audio_mono(clip(), "input.wav");
  if (!decoded) return state.SkipWithError(decoded.error().message.c_str());
  // A single dimension: the tensor is one flat run of mono samples.
  const int64_t sizes[] = {static_cast<int64_t>(decoded->samples.size())};
  auto audio = wkz::media::tensor_from_values(std::span<const float>(decoded->samples), sizes);
  for (auto _ : state) {
    auto features = wkz::media::dmel_from_audio(audio, 16000, 1600, 800, 1600, -7.0f, 2.0f, 80, 16);
    if (!features) return state.SkipWithError(features.error().c_str());
    benchmark::DoNotOptimize(features->levels.get());
  }
}
BENCHMARK(BM_DmelFromAudio60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
