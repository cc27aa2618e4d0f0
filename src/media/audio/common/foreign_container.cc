#include "media/audio/common/foreign_container.h"

#include <cstring>

namespace wkz::media {
namespace {

bool has(std::span<const uint8_t> bytes, size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// MPEG transport packets of 188 bytes, each starting with the sync byte:
// three in a row, as one packet's worth of bytes may begin with it by chance.
bool is_mpeg_transport_stream(std::span<const uint8_t> bytes) {
  constexpr size_t kPacket = 188;
  if (bytes.size() < 3 * kPacket) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (bytes[i * kPacket] != 0x47) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> foreign_container_name(std::span<const uint8_t> bytes) {
  // Sony Wave64's RIFF GUID, then its WAVE GUID.
  static constexpr std::string_view kWave64Riff("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16);
  static constexpr std::string_view kWave64Wave("wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16);
  static constexpr std::string_view kAsf("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16);
  static constexpr std::string_view kPackStart("\x00\x00\x01\xba", 4);
  if (has(bytes, 0, "FORM") && (has(bytes, 8, "AIFF") || has(bytes, 8, "AIFC"))) return "aiff";
  if (has(bytes, 0, "RIFF") && has(bytes, 8, "AVI ")) return "avi";
  if (has(bytes, 0, kWave64Riff) && has(bytes, 24, kWave64Wave)) return "w64";
  if (has(bytes, 0, ".snd")) return "au";
  if (has(bytes, 0, "caff")) return "caf";
  if (has(bytes, 0, "wvpk")) return "wv";
  if (has(bytes, 0, "Creative Voice File\x1a")) return "voc";
  if (has(bytes, 0, "MAC ")) return "ape";
  if (has(bytes, 0, "#!AMR")) return "amr";
  if (has(bytes, 0, kAsf)) return "asf";
  if (has(bytes, 0, kPackStart)) return "mpeg";
  if (is_mpeg_transport_stream(bytes)) return "mpegts";
  return std::nullopt;
}

}  // namespace wkz::media
