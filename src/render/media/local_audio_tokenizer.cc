/*
 * Turns an audio pointer into dmel levels held in a CPU tensor. load_audio_pointer drives the
 * steps in order: token lookup, metadata check, fetching the bytes through audio_bytes, encoding,
 * conversion. The helpers report failures as plain strings, which load_audio_pointer wraps as
 * encoding errors. The object's parameters and resampler are only read here.
 */
#include "render/media/local_audio_tokenizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "media/audio/dmel_encoder.h"
#include "media/tensor/concurrent_tensor.h"
#include "openai/data_uri.h"
#include "spans/concurrent_dmel_tensor.h"

namespace wkz::render {
namespace {

using tokenizers::TokenizerError;
using Bytes = std::vector<uint8_t>;

// Keeps a data URI's payload, which can be the whole recording, out of error text. The result may
// view the argument, so it must not outlive that string.
std::string_view shown_location(std::string_view location) {
  if (openai::has_data_scheme(location)) return "data:<payload omitted>";
  return location;
}

// Where audio came from, for a message about its content: "file <path>", or
// for a data URI its media type ("in a data: URI of audio/wav"), the payload
// left out.
std::string audio_source(std::string_view location) {
  if (!openai::has_data_scheme(location)) return "file " + std::string(location);
  // The offset 5 skips "data:". For "data:audio/wav;base64,..." the first separator is at 14, so
  // the 9 characters "audio/wav" are taken.
  const std::string_view header = location.substr(5, location.find_first_of(";,") - 5);
  return "in a data: URI of " + std::string(header.empty() ? "unnamed type" : header);
}

// Reads a whole regular file. Devices, pipes and directories are refused: a
// read of /dev/zero or a FIFO would never end.
std::expected<Bytes, std::string> read_file(const std::string& path) {
  // open stops at the first NUL, so such a path would name a different, shorter one.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  // O_NONBLOCK makes opening a FIFO without a writer return at once, so the type check below can
  // refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor on every way out, including an allocation failure while the bytes grow.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  // Checking the open descriptor rather than the path ensures that the file examined is the file
  // read.
  if (::fstat(fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  Bytes bytes;
  // The size is only a hint: the loop runs until read returns 0, so a file that changes length is
  // still read to its end.
  bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

std::expected<Bytes, std::string> audio_bytes(const std::string& location) {
  if (auto payload = openai::base64_data_uri_payload(location)) {
    auto decoded = base64_decode(*payload);
    if (!decoded) return std::unexpected("invalid base64 payload in audio data: URI: " + decoded.error().to_string());
    return Bytes(decoded->begin(), decoded->end());
  }
  if (location.find("://") != std::string::npos) {
    return std::unexpected("LocalAudioTokenizer only supports local file paths and base64 data: URIs, got " +
                           location);
  }
  auto bytes = read_file(location);
  if (!bytes) return std::unexpected("failed to read " + location + ": " + bytes.error());
  return bytes;
}

}  // namespace

std::string LocalAudioTokenizer::fmt() const { return "LocalAudioTokenizer { params: " + params_.debug_string() + " }"; }

tokenizers::TokenizerResult<spans::DmelTokenSpan> LocalAudioTokenizer::load_audio_pointer(
    const tokenizers::ChatTokenizerHandle& tokenizer, const chat::AudioPointer& pointer) const {
  // Looked up first, so a tokenizer without this token fails before any audio is read or decoded.
  auto target = tokenizer->encode_special("audio");
  if (!target) return std::unexpected(std::move(target.error()));
  if (pointer.sample_rate == 0) {
    return std::unexpected(TokenizerError::encoding_error("AudioPointer at " + std::string(shown_location(pointer.location)) +
                                                          " has sample_rate 0; the pointer metadata is malformed"));
  }
  auto bytes = audio_bytes(pointer.location);
  if (!bytes) return std::unexpected(TokenizerError::encoding_error(std::move(bytes.error())));

  auto encoded = media::encode_audio(*bytes, params_, resample_);
  if (!encoded) {
    // Only this failure gets the audio's source put in front; other encoder messages pass
    // unchanged.
    if (encoded.error().non_finite_samples) {
      encoded.error().message = "audio " + audio_source(pointer.location) + " " + encoded.error().message;
    }
    auto error = TokenizerError::encoding_error(std::move(encoded.error().message));
    // The host-exception mark must be carried over by hand, since the new error is built from the
    // message alone.
    if (encoded.error().host_exception) return std::unexpected(std::move(error).with_host_exception());
    return std::unexpected(std::move(error));
  }
  // Releases the input before the conversion below may allocate another tensor; clear alone would
  // keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();

  torch_stable::Tensor levels =
      encoded->dmel.to_device(torch_stable::Device::cpu()).to_kind(torch_stable::Dtype::Uint8).contiguous();
  // Only the levels are kept; the float mel and the token lists go with `encoded`.
  return spans::DmelTokenSpan{spans::make_dmel_tensor(media::ConcurrentTensor(std::move(levels))), *target};
}

}  // namespace wkz::render
