/*
 * Checks the estimates of how much memory FFmpeg's audio decoders need for a stream's set-up data,
 * and the refusal of set-up that is too large for its input. Helpers build Vorbis, Opus and ALAC
 * headers by hand, the cost functions turn them into byte counts, and setup_refusal weighs a count
 * against an allowance that grows with the input. Most Vorbis cases repeat one codebook shape,
 * 16384 codewords of 14 bits with 16 dimensions, because it takes few header bits but over 1 MiB
 * once unpacked. The in-band test feeds packets to one stateful check, so the order of its calls
 * matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/audio/codec_setup/alac_setup.h"
#include "media/audio/codec_setup/inband_setup.h"
#include "media/audio/codec_setup/opus_setup.h"
#include "media/audio/codec_setup/setup_budget.h"
#include "media/audio/codec_setup/vlc_table_size.h"
#include "media/audio/codec_setup/vorbis_setup.h"

namespace wkz::media::codec_setup {
namespace {

// Vorbis bit fields, least significant bit first.
struct LsbBitWriter {
  std::vector<uint8_t> bytes;
  // Counts the bits written in total; its remainder modulo 8 is the next free position in the last
  // byte.
  size_t bits = 0;
  // Values run on across byte borders without padding: write(1, 1) and then write(13, 5) leave 1 |
  // 13 << 1 = 0x1B in the first byte.
  void write(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (bits % 8));
    }
  }
};

// The block sizes are powers of two given by their exponents, the small one in the low nibble: 8
// and 11 give 0xB8, for blocks of 256 and 2048 samples. The fields not set here, the sample rate
// among them, stay zero.
std::vector<uint8_t> vorbis_identification(unsigned channels, unsigned small_bits, unsigned large_bits) {
  std::vector<uint8_t> header(30, 0);
  std::memcpy(header.data(), "\x01vorbis", 7);
  header[11] = static_cast<uint8_t>(channels);
  header[28] = static_cast<uint8_t>(large_bits << 4 | small_bits);
  header[29] = 1;
  return header;
}

// A set-up header of `codebooks` codebooks of `entries` codewords of one
// length, each a vector of `dimensions` (lookup type 1), and nothing after.
std::vector<uint8_t> vorbis_setup(unsigned codebooks, unsigned entries, unsigned length, unsigned dimensions) {
  LsbBitWriter bits;
  for (char c : std::string("\x05vorbis")) bits.write(static_cast<uint8_t>(c), 8);
  // The count is stored less one in 8 bits, so codebooks must be from 1 to 256.
  bits.write(codebooks - 1, 8);
  for (unsigned i = 0; i < codebooks; ++i) {
    bits.write(0x564342, 24);
    bits.write(dimensions, 16);
    bits.write(entries, 24);
    bits.write(1, 1);  // ordered
    bits.write(length - 1, 5);
    // An ordered codebook lists how many codewords have each length, in just enough bits to hold
    // the entries still left. 16384 needs 15 bits, and as this one run covers all the entries, no
    // second length follows.
    unsigned width = 0;
    for (unsigned v = entries; v; v >>= 1) ++width;
    bits.write(entries, width);
    bits.write(1, 4);  // lookup type 1
    bits.write(0, 32);
    bits.write(0, 32);
    bits.write(0, 4);
    bits.write(0, 1);
    // Lookup type 1 stores the largest number of values whose power to the dimensions does not
    // exceed the entries. For 16384 entries and 16 dimensions that is 1, since 2^16 is already
    // 65536.
    bits.write(0, 1);  // one value
  }
  return bits.bytes;
}

// The three headers laced as Ogg's reader and Matroska state them.
std::vector<uint8_t> laced(const std::vector<uint8_t>& id, const std::vector<uint8_t>& comment,
                           const std::vector<uint8_t>& setup) {
  // The first byte is the number of headers less one. Only the first two sizes are stated; the
  // third header runs to the end of the data.
  std::vector<uint8_t> out = {2};
  for (size_t n : {id.size(), comment.size()}) {
    // A size is a run of 255s closed by a smaller byte, so exactly 255 becomes 255, 0. The closing
    // byte is needed even when it is zero.
    for (; n >= 255; n -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(n));
  }
  for (const auto* part : {&id, &comment, &setup}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

const std::vector<uint8_t> kComment = {3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(VorbisVlcTableTest, SubtablesFollowFfmpegsCodeAssignment) {
  struct Case {
    const char* name;
    std::vector<uint8_t> lengths;
    unsigned table_bits;
    uint64_t entries;
  };
  std::vector<uint8_t> complete14(16384, 14);
  std::vector<uint8_t> chain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10};
  std::vector<uint8_t> sparse = {0, 2, 0, 2, 2, 3, 3};
  const Case cases[] = {
      // One subtable of 2^6 under each of the 256 first-level entries.
      {"16384 codes of 14 bits", complete14, 8, 256 + 256 * 64},
      // The codes longer than 8 bits all begin with eight ones: one subtable
      // as wide as the longest needs (2 bits).
      {"a chain of lengths 1 to 10", chain, 8, 256 + 4},
      {"unused entries take nothing", sparse, 8, 256},
      {"one code", {5}, 8, 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorbis_vlc_table_entries(c.lengths, c.table_bits), c.entries) << c.name;
  }
  // More codes than a tree of their lengths holds: FFmpeg refuses them.
  EXPECT_EQ(vorbis_vlc_table_entries(std::vector<uint8_t>{1, 1, 1}, 8), std::nullopt);
}

TEST(VorbisSetupCostTest, CountsIdentificationCodebookVectorsAndTables) {
  const auto id = vorbis_identification(2, 8, 11);
  // The large block of 2048 samples at 4 bytes each, and a quarter more: 10240 bytes a channel.
  const uint64_t per_channel = 2048 * 4 * 5 / 4;
  // No set-up header: the identification header's buffers alone.
  EXPECT_EQ(vorbis_setup_cost(laced(id, kComment, {})).bytes, 2 * per_channel);
  // The unpacked vectors take 1,048,576 bytes and the 16640 table entries of 4 bytes take 66,560,
  // so one codebook costs 1,115,136 bytes.
  const uint64_t codebook = 16384ull * 16 * 4 + (256 + 256 * 64) * 4;
  for (unsigned books : {1u, 4u, 255u}) {
    const SetupCost cost = vorbis_setup_cost(laced(id, kComment, vorbis_setup(books, 16384, 14, 16)));
    EXPECT_EQ(cost.bytes, 2 * per_channel + books * codebook) << books;
    EXPECT_EQ(cost.what, "set-up header of " + std::to_string(books) + " codebooks for 2 channels");
  }
  // The same headers, each behind a 16-bit size (the other form FFmpeg reads).
  const auto setup = vorbis_setup(3, 16384, 14, 16);
  // This form begins with 0, 30, the big-endian size of the identification header, where the laced
  // form begins with 2.
  std::vector<uint8_t> sized;
  for (const auto* part : {&id, &kComment, &setup}) {
    sized.push_back(static_cast<uint8_t>(part->size() >> 8));
    sized.push_back(static_cast<uint8_t>(part->size()));
    sized.insert(sized.end(), part->begin(), part->end());
  }
  EXPECT_EQ(vorbis_setup_cost(sized).bytes, 2 * per_channel + 3 * codebook);
}

TEST(VorbisSetupCostTest, DataThatIsNoVorbisHeadersCostsNothing) {
  EXPECT_EQ(vorbis_setup_cost({}).bytes, 0u);
  // Well-formed lacing around content that is not Vorbis: two headers of one byte each and an
  // empty third.
  EXPECT_EQ(vorbis_setup_cost(std::vector<uint8_t>{2, 1, 1, 9, 9}).bytes, 0u);
  const auto bad_blocks = vorbis_identification(2, 11, 8);  // small block larger than the large one
  EXPECT_EQ(vorbis_setup_cost(laced(bad_blocks, kComment, vorbis_setup(1, 16, 4, 1))).bytes, 0u);
}

std::vector<uint8_t> opus_head(uint8_t channels, uint8_t family, uint8_t streams) {
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0,
                               family};
  // Family 0 has no mapping table, so the streams argument is ignored and the header still counts
  // as one stream. Other families add the stream count, zero coupled streams and a mapping of each
  // channel to its own index.
  if (family != 0) {
    head.push_back(streams);
    head.push_back(0);
    for (uint8_t c = 0; c < channels; ++c) head.push_back(c);
  }
  return head;
}

std::vector<uint8_t> alac_config(uint32_t frame_length, uint8_t sample_size, uint8_t channels) {
  // The box states its own size, 36: these 12 bytes, 4 of frame length and 20 of remaining fields.
  // Adding or dropping a field means changing it.
  std::vector<uint8_t> box = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  for (int shift : {24, 16, 8, 0}) box.push_back(static_cast<uint8_t>(frame_length >> shift));
  box.insert(box.end(), {0, sample_size, 40, 10, 14, channels, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbb, 0x80});
  return box;
}

TEST(SetupBudgetTest, RefusesWhatTheDecoderWouldTakeBeyondTheAllowance) {
  const auto id = vorbis_identification(1, 8, 11);
  const auto large_books = laced(id, kComment, vorbis_setup(255, 16384, 14, 16));
  const auto few_books = laced(id, kComment, vorbis_setup(8, 16384, 14, 16));
  struct Case {
    const char* name;
    AVCodecID codec;
    std::vector<uint8_t> extradata;
    size_t input_bytes;
    const char* refusal;  // its start; none when allowed
  };
  // One buffer of 16,777,216 samples at 4 bytes is 64 MiB. The 384 MiB for 16-bit stereo are three
  // such buffers for each channel, and the 128 MiB for 24-bit mono are two. For Vorbis, 2 MB of
  // input raise the allowance to about 308 MiB, above the 271 MiB that 8000 bytes could not cover.
  const Case cases[] = {
      {"255 Vorbis codebooks of 16384 x 16", AV_CODEC_ID_VORBIS, large_books, 8000,
       "the set-up header of 255 codebooks for 1 channel would take the decoder about 271 MiB, more than the 64 MiB "
       "that 8000 bytes of input allow"},
      {"8 such codebooks", AV_CODEC_ID_VORBIS, few_books, 8000, nullptr},
      {"255 codebooks in 2 MB of input", AV_CODEC_ID_VORBIS, large_books, 2'000'000, nullptr},
      {"ALAC of 16,777,216 samples per frame", AV_CODEC_ID_ALAC, alac_config(4096 * 4096, 16, 2), 4000,
       "the ALAC configuration of 16777216 samples per frame would take the decoder about 384 MiB"},
      {"ALAC of 16,777,216 samples per frame, 24-bit mono", AV_CODEC_ID_ALAC, alac_config(4096 * 4096, 24, 1), 4000,
       "the ALAC configuration of 16777216 samples per frame would take the decoder about 128 MiB"},
      {"ALAC of 4096 samples per frame", AV_CODEC_ID_ALAC, alac_config(4096, 16, 2), 4000, nullptr},
      // 255 streams take less than the allowance for any input.
      {"Opus of 255 streams", AV_CODEC_ID_OPUS, opus_head(255, 255, 255), 0, nullptr},
      {"AAC is not read", AV_CODEC_ID_AAC, large_books, 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = setup_refusal(setup_cost(c.codec, c.extradata), c.input_bytes);
    if (!c.refusal) {
      EXPECT_EQ(refusal, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(refusal) << c.name;
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the rest of the message free.
      EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << c.name << ": " << *refusal;
    }
  }
  EXPECT_EQ(opus_setup_cost(opus_head(255, 255, 255)).bytes, 255 * kOpusStreamBytes);
  EXPECT_EQ(opus_setup_cost(opus_head(2, 0, 0)).bytes, kOpusStreamBytes);
  EXPECT_EQ(opus_setup_cost(opus_head(6, 1, 4)).what, "Opus channel mapping of 4 streams");
}

TEST(InbandSetupCheckTest, HeaderPacketsCountTogetherWithTheTracksSetUp) {
  const auto id = vorbis_identification(1, 8, 11);
  const uint64_t id_bytes = 2048 * 4 * 5 / 4;
  const uint64_t codebook = 16384ull * 16 * 4 + (256 + 256 * 64) * 4;
  const auto eight_books = vorbis_setup(8, 16384, 14, 16);
  const std::vector<uint8_t> audio = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // 8000 bytes of input allow 64 MiB and 1,024,000 bytes: room for seven
  // rebuilds of 8 codebooks (about 8.7 MiB each) beside the track's own.
  InbandSetupCheck check(AV_CODEC_ID_VORBIS, vorbis_setup_cost(laced(id, kComment, eight_books)).bytes, 8000);
  const uint64_t allowed = (uint64_t{64} << 20) + 128 * 8000;
  int rebuilds = 0;
  std::optional<std::string> refusal;
  // The cap of 100 ends the loop if the check never refuses. From the second round on, the lone
  // set-up header follows a complete pair, so an identification header must count for one set-up
  // header only.
  while (!refusal && rebuilds < 100) {
    EXPECT_EQ(check.refusal(audio), std::nullopt);
    // A set-up header with no identification header before it is ignored by
    // the decoder, and costs nothing.
    EXPECT_EQ(check.refusal(eight_books), std::nullopt);
    refusal = check.refusal(id);
    if (!refusal) refusal = check.refusal(eight_books);
    ++rebuilds;
  }
  // The track's own set-up and each rebuild cost 8,931,328 bytes. The 59,201,536 left after the
  // first hold six rebuilds, and the refused round is counted too, giving 7.
  EXPECT_EQ(rebuilds, static_cast<int>((allowed - (id_bytes + 8 * codebook)) / (id_bytes + 8 * codebook)) + 1);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("the Vorbis headers that the track's packets carry again would take the decoder about ", 0),
            0u)
      << *refusal;

  // Other codecs' packets are never set-up data, whatever their first byte.
  InbandSetupCheck opus(AV_CODEC_ID_OPUS, opus_setup_cost(opus_head(2, 0, 0)).bytes, 8000);
  const auto large_books = laced(id, kComment, vorbis_setup(255, 16384, 14, 16));
  // A single one of these counted as Vorbis set-up would pass the allowance; repeating it also
  // shows that nothing adds up over time.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(opus.refusal(large_books), std::nullopt);
}

}  // namespace
}  // namespace wkz::media::codec_setup
