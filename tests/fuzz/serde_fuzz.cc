// libFuzzer target over the MessagePack reader and the JSON state reader,
// driven through toy records shaped like the chat and span records. The first
// byte picks the record and the codec; the rest is the input. Besides "no
// crash, no leak, no undefined behaviour", every value read must survive its
// own round trip: MessagePack exactly (debug texts equal), JSON from the
// second write on (non-finite floats become NaN on the first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "serde/debug_text.h"
#include "serde/json_state_reader.h"
#include "serde/json_state_writer.h"
#include "serde/msgpack_decode.h"
#include "serde/msgpack_encode.h"
#include "toy_records.h"

namespace {

using namespace wkz::serde;

[[noreturn]] void fail(const char* what) {
  __builtin_printf("round trip broke: %s\n", what);
  std::abort();
}

template <class R>
void fuzz_msgpack(std::span<const uint8_t> input) {
  auto value = decode_msgpack<R>(input);
  if (!value) {
    if (value.error().text.empty()) fail("empty error text");
    return;
  }
  std::string text = debug_text(*value);
  auto bytes = encode_msgpack(*value);
  if (!bytes) return;  // a blob that cannot be encoded
  auto again = decode_msgpack<R>(*bytes);
  if (!again) fail("written bytes do not read back");
  if (debug_text(*again) != text) fail("MessagePack value changed");
}

template <class R>
void fuzz_json(std::string_view input) {
  auto value = read_json_state<R>(input);
  if (!value) {
    if (value.error().text.empty()) fail("empty error text");
    return;
  }
  (void)debug_text(*value);
  auto first = write_json_state(*value);
  if (!first) return;
  auto second_value = read_json_state<R>(*first);
  if (!second_value) fail("written state does not read back");
  auto second = write_json_state(*second_value);
  if (!second) fail("state write failed the second time");
  auto third_value = read_json_state<R>(*second);
  if (!third_value) fail("second state does not read back");
  auto third = write_json_state(*third_value);
  if (!third || *third != *second) fail("JSON state changed");
}

template <class R>
void fuzz_both(bool json, std::span<const uint8_t> input) {
  if (json) {
    fuzz_json<R>(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  } else {
    fuzz_msgpack<R>(input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  bool json = data[0] & 0x80;
  switch (data[0] & 0x07) {
    case 0: fuzz_both<toy::Message>(json, input); break;
    case 1: fuzz_both<toy::MessageList>(json, input); break;
    case 2: fuzz_both<toy::TrainingExample>(json, input); break;
    case 3: fuzz_both<toy::StreamingContent>(json, input); break;
    case 4: fuzz_both<toy::AudioPointer>(json, input); break;
    case 5: fuzz_both<toy::ModelEndSampling>(json, input); break;
    case 6: fuzz_both<toy::MessageMetadata>(json, input); break;
    default: fuzz_both<toy::InvokeTool>(json, input); break;
  }
  return 0;
}
