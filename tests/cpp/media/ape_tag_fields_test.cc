// The APE tag that FFmpeg's ADTS reader reads at the end of the file: each
// field's value is allocated at its stated size before it is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/audio/adts/ape_tag_fields.h"

namespace wkz::media {
namespace {

using Bytes = std::vector<uint8_t>;

void put_le32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A field stating `size` bytes of value, holding `value`.
Bytes field(uint32_t size, const std::string& key, const std::string& value, uint32_t flags = 0) {
  Bytes out;
  put_le32(out, size);
  put_le32(out, flags);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// An ADTS frame's worth of bytes, then `fields` and the tag's footer.
Bytes tagged(const std::vector<Bytes>& fields, uint32_t footer_flags = 0) {
  Bytes out(64, 0x11);
  size_t tag_bytes = 32;
  for (const Bytes& f : fields) {
    out.insert(out.end(), f.begin(), f.end());
    tag_bytes += f.size();
  }
  const std::string preamble = "APETAGEX";
  out.insert(out.end(), preamble.begin(), preamble.end());
  put_le32(out, 2000);
  put_le32(out, static_cast<uint32_t>(tag_bytes));
  put_le32(out, static_cast<uint32_t>(fields.size()));
  put_le32(out, footer_flags);
  out.resize(out.size() + 8, 0);
  return out;
}

TEST(ApeTagFieldsTest, ValuesPastTheEndOfTheDataAreRefused) {
  const std::string past = " bytes after it";
  const struct {
    const char* name;
    Bytes file;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"no tag", Bytes(100, 0x11), ""},
      {"two fields that fit", tagged({field(5, "Title", "hello"), field(2, "Year", "99")}), ""},
      {"a text value of 1.9 GB", tagged({field(1916870771, "Title", "hello")}),
       "APE tag field at byte 64 states a value of 1916870771 bytes, more than the 37" + past},
      {"a binary value stating more than the rest", tagged({field(5, "Title", "hello"), field(500, "Cover", "a.bin", 2)}),
       "APE tag field at byte 83 states a value of 500 bytes, more than the 37" + past},
      {"a field after one whose key the reader stops at", tagged({field(1, "T\x01", "x"), field(900, "Title", "x")}), ""},
      {"a footer flagged as a header, which the reader skips", tagged({field(900, "Title", "x")}, 1u << 29), ""},
      {"a size the reader refuses itself", tagged({field(0x7FFFFFFF, "Title", "x")}), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_ape_tag_fields(c.file);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace wkz::media
