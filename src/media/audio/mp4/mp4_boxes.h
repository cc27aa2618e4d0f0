// The boxes of an MP4/QuickTime file. FFmpeg's MP4 reader accepts a file
// whose last box is cut short when the sample data it needs is whole, and
// sizes its sample tables from the entry counts the boxes state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz::media {

// Checks that each top-level box of `bytes` fits in them; the error describes
// the first box that runs past the end.
std::expected<void, std::string> check_mp4_boxes(std::span<const uint8_t> bytes);

// Checks that each sample table and track fragment run that FFmpeg's MP4
// reader would size from its entry count, wherever the reader would meet it
// (after any leading ID3v2 tags), holds that many entries in its box and the
// bytes present; the error describes the first that does not. FFmpeg
// allocates for the count before reading the entries, so 20 bytes could
// otherwise make it take gigabytes. Then checks what the reader would build
// from all the counts together against the size of `bytes`
// (check_mp4_reader_load), and refuses a compressed movie box, whose tables
// would be read from inflated bytes.
std::expected<void, std::string> check_mp4_table_counts(std::span<const uint8_t> bytes);

}  // namespace wkz::media
