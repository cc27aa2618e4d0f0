// The size of the lookup tables FFmpeg builds for a Vorbis codebook's code
// lengths (ff_vorbis_len2vlc then init_vlc): a first table of 2^bits entries
// and a subtable for every run of longer codes that shares a prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace wkz::media::codec_setup {

// The entries of the tables for code `lengths` (0: unused), read `table_bits`
// at a time; none where the lengths make no code (FFmpeg refuses them).
std::optional<uint64_t> vorbis_vlc_table_entries(std::span<const uint8_t> lengths, unsigned table_bits);

}  // namespace wkz::media::codec_setup
