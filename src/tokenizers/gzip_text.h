// Opening a compiled-in gzip vocabulary: one gzip member, header validated,
// CRC-32 and length trailer verified, the result required to be UTF-8.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/status.h"

namespace wkz::tokenizers {

// The decompressed text, or the I/O failure ("invalid gzip header",
// "corrupt deflate stream", "corrupt gzip stream does not have a matching
// checksum", "corrupt gzip stream does not have a matching length",
// "stream did not contain valid UTF-8", ...). Bytes after the first member
// are not read. zlib running out of working memory throws std::bad_alloc.
std::expected<std::string, IoError> gunzip_utf8(std::string_view blob);

}  // namespace wkz::tokenizers
