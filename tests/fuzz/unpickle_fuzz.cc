// libFuzzer target over the readers behind wkz_unpickle_from_bytes
// (decode_msgpack) and __setstate__ (read_json_state), run on the real chat and
// span records with the real libtorch behind the dmel tensor. The first byte
// picks the record (low bits) and the codec (top bit); the rest is the input.
//
// Every input must give a value or an error with a text. A value read by
// either reader must survive both round trips: its MessagePack bytes read back
// to a value that writes the same bytes and compares equal (or, where a NaN
// weight makes == false, has the same debug text); its JSON state reads back
// and is stable from the first write on (a non-finite float is written as
// null and read back as NaN, which is written as null again).
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "media/torch/stable_abi.h"
#include "python/spans/span_records.h"
#include "serde/codecs.h"

namespace {

using namespace wkz;

[[noreturn]] void fail(const char* record, const char* what) {
  std::fprintf(stderr, "%s: %s\n", record, what);
  std::abort();
}

template <class R>
bool same_value(const R& a, const R& b) {
  return a == b || serde::debug_text(a) == serde::debug_text(b);
}

// Returns the size of the value's MessagePack bytes (0 when it has none).
template <class R>
size_t check_msgpack_value(const char* name, const R& value) {
  (void)serde::debug_text(value);
  auto bytes = serde::encode_msgpack(value);
  if (!bytes) {
    if (bytes.error().text.empty()) fail(name, "encode error without text");
    return 0;
  }
  auto again = serde::decode_msgpack<R>(*bytes);
  if (!again) fail(name, "written bytes do not read back");
  if (!same_value(value, *again)) fail(name, "value changed through MessagePack");
  auto rewritten = serde::encode_msgpack(*again);
  if (!rewritten || *rewritten != *bytes) fail(name, "MessagePack bytes changed on the second write");
  return bytes->size();
}

// A constant-form dmel tensor of a few input bytes may hold millions of
// elements; its JSON state (one number per byte) then costs seconds and
// gigabytes under ASan without reaching any new code, so such values skip the
// JSON round trip.
constexpr size_t kJsonCheckLimit = size_t{1} << 16;

template <class R>
void check_json_value(const char* name, const R& value) {
  auto first = serde::write_json_state(value);
  if (!first) {
    if (first.error().text.empty()) fail(name, "state write error without text");
    return;
  }
  auto again = serde::read_json_state<R>(*first);
  if (!again) fail(name, "written state does not read back");
  auto second = serde::write_json_state(*again);
  if (!second || *second != *first) fail(name, "JSON state changed on the second write");
}

template <class R>
void fuzz_msgpack(const char* name, std::span<const uint8_t> input) {
  auto value = serde::decode_msgpack<R>(input);
  if (!value) {
    if (value.error().text.empty()) fail(name, "decode error without text");
    return;
  }
  if (check_msgpack_value(name, *value) <= kJsonCheckLimit) check_json_value(name, *value);
}

template <class R>
void fuzz_json(const char* name, std::string_view input) {
  auto value = serde::read_json_state<R>(input);
  if (!value) {
    if (value.error().text.empty()) fail(name, "state error without text");
    return;
  }
  if (check_msgpack_value(name, *value) <= kJsonCheckLimit) check_json_value(name, *value);
}

template <class R>
void fuzz(const char* name, bool json, std::span<const uint8_t> input) {
  if (json) {
    fuzz_json<R>(name, std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  } else {
    fuzz_msgpack<R>(name, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::path lib_dir = std::filesystem::path(WKZ_SOURCE_DIR) / ".venv" / "lib";
  for (const auto& entry : std::filesystem::directory_iterator(lib_dir)) {
    auto candidate = entry.path() / "site-packages" / "torch" / "lib" / "libtorch_cpu.so";
    if (std::filesystem::exists(candidate) && dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) break;
  }
  auto bound = torch_stable::init();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().to_string().c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  bool json = (data[0] & 0x80) != 0;
  switch ((data[0] & 0x7F) % 28) {
    case 0: fuzz<chat::Message>("Message", json, input); break;
    case 1: fuzz<chat::MessageList>("MessageList", json, input); break;
    case 2: fuzz<chat::InvokeTool>("InvokeTool", json, input); break;
    case 3: fuzz<py::TrainingExampleRecord>("TrainingExample", json, input); break;
    case 4: fuzz<py::TokenSpanRecord>("TokenSpan", json, input); break;
    case 5: fuzz<chat::ParseUpdate>("ParseUpdate", json, input); break;
    case 6: fuzz<chat::StreamingContent>("StreamingContent", json, input); break;
    case 7: fuzz<chat::StreamingMessageHeader>("StreamingMessageHeader", json, input); break;
    case 8: fuzz<chat::ToolDeclareJson>("ToolDeclareJson", json, input); break;
    case 9: fuzz<chat::ToolSpecJson>("ToolSpecJson", json, input); break;
    case 10: fuzz<chat::StructuredToolCall>("StructuredToolCall", json, input); break;
    case 11: fuzz<chat::ToolArg>("ToolArg", json, input); break;
    case 12: fuzz<chat::MessageMetadata>("MessageMetadata", json, input); break;
    case 13: fuzz<chat::TrainingMetadata>("TrainingMetadata", json, input); break;
    case 14: fuzz<chat::MessageMetadataProduct>("MessageMetadataProduct", json, input); break;
    case 15: fuzz<chat::Author>("Author", json, input); break;
    case 16: fuzz<chat::ImagePointer>("ImagePointer", json, input); break;
    case 17: fuzz<chat::AudioPointer>("AudioPointer", json, input); break;
    case 18: fuzz<chat::ThinkingEffort>("ThinkingEffort", json, input); break;
    case 19: fuzz<chat::ModelEndSampling>("ModelEndSampling", json, input); break;
    case 20: fuzz<spans::DmelTokenSpan>("DmelTokenSpan", json, input); break;
    case 21: fuzz<spans::EncodedTextTokenSpan>("EncodedTextTokenSpan", json, input); break;
    case 22: fuzz<spans::ImageAssetPointerTokenSpan>("ImageAssetPointerTokenSpan", json, input); break;
    case 23: fuzz<spans::PaddingTokenSpan>("PaddingTokenSpan", json, input); break;
    case 24: fuzz<chat::Text>("Text", json, input); break;
    case 25: fuzz<chat::Thinking>("Thinking", json, input); break;
    case 26: fuzz<chat::ToolError>("ToolError", json, input); break;
    default: fuzz<chat::ToolMetadata>("ToolMetadata", json, input); break;
  }
  return 0;
}
