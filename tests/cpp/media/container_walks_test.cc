// The byte-level container walks on hand-made inputs that the ffmpeg tool does
// not write: live Matroska with sizes left unknown, MPEG audio headers of
// every layer against their well-known frame lengths, and MP4 tables whose
// entry counts exceed their boxes or, together, what the input may index.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/audio/matroska/matroska_layout.h"
#include "media/audio/mp4/mp4_boxes.h"
#include "media/audio/mp3/mpeg_audio_frames.h"

namespace wkz::media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An element with a one-byte size, or 0xFF: unknown size.
Bytes element(Bytes id, const Bytes& data, bool unknown_size = false) {
  id.push_back(unknown_size ? 0xFF : static_cast<uint8_t>(0x80 | data.size()));
  return concat({id, data});
}

Bytes float64_be(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

const Bytes kEbmlHeader = element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, {'w', 'e', 'b', 'm'}));
const Bytes kSegmentId = {0x18, 0x53, 0x80, 0x67};
const Bytes kInfoId = {0x15, 0x49, 0xA9, 0x66};
const Bytes kClusterId = {0x1F, 0x43, 0xB6, 0x75};

TEST(MatroskaLayoutTest, LiveRecordingWithUnknownSizesIsWalkedUpToTheFirstUnknownElement) {
  // Timestamps in units of 2 ms: 1500 units are 3 s.
  const Bytes info = element(kInfoId, concat({element({0x2A, 0xD7, 0xB1}, {0x1E, 0x84, 0x80}),
                                              element({0x44, 0x89}, float64_be(1500.0))}));
  const Bytes cluster = element(kClusterId, element({0xE7}, {0x00}), /*unknown_size=*/true);
  const Bytes live = concat({kEbmlHeader, element(kSegmentId, concat({info, cluster}), true)});
  auto layout = check_matroska_layout(live);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  ASSERT_TRUE(layout->duration_seconds.has_value());
  EXPECT_DOUBLE_EQ(*layout->duration_seconds, 3.0);

  // The same segment with the info element's size one byte too large.
  Bytes damaged = live;
  damaged[kEbmlHeader.size() + kSegmentId.size() + 1 + kInfoId.size()] += 40;
  auto refused = check_matroska_layout(damaged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Matroska element runs past the end of its segment at byte " +
                                 std::to_string(kEbmlHeader.size() + kSegmentId.size() + 1));
}

TEST(MpegAudioFramesTest, FrameLengthsOfEachLayerAndVersion) {
  struct Case {
    const char* name;
    Bytes header;
    size_t length;
  } cases[] = {
      {"MPEG-1 layer 3, 128 kbit/s, 44.1 kHz", {0xFF, 0xFB, 0x90, 0x44}, 417},
      {"same, padded", {0xFF, 0xFB, 0x92, 0x44}, 418},
      {"MPEG-1 layer 3, 320 kbit/s, 48 kHz", {0xFF, 0xFB, 0xE4, 0x44}, 960},
      {"MPEG-2 layer 3, 64 kbit/s, 22.05 kHz", {0xFF, 0xF3, 0x80, 0xC4}, 208},
      {"MPEG-2.5 layer 3, 8 kbit/s, 8 kHz", {0xFF, 0xE3, 0x18, 0xC4}, 72},
      {"MPEG-1 layer 2, 192 kbit/s, 48 kHz", {0xFF, 0xFD, 0xA4, 0x04}, 576},
      {"MPEG-1 layer 1, 384 kbit/s, 48 kHz", {0xFF, 0xFF, 0xC4, 0x04}, 384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mpeg_audio_frame_length(c.header), c.length) << c.name;
  }
  const Bytes not_frames[] = {
      {0xFF, 0xFB, 0x00, 0x44},  // free format: no length stated
      {0xFF, 0xFB, 0xF0, 0x44},  // bit-rate index 15
      {0xFF, 0xFB, 0x9C, 0x44},  // sample-rate index 3
      {0xFF, 0xEB, 0x90, 0x44},  // reserved version
      {0xFF, 0xF9, 0x90, 0x44},  // reserved layer
      {0xFF, 0xFB, 0x90},        // cut header
      {'T', 'A', 'G', 0x00},
  };
  for (const Bytes& header : not_frames) EXPECT_FALSE(mpeg_audio_frame_length(header).has_value());
}

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes box(const std::string& type, const Bytes& payload) {
  return concat({be32(static_cast<uint32_t>(8 + payload.size())), Bytes(type.begin(), type.end()), payload});
}

// A full box: version, flags, then the fields.
Bytes full_box(const std::string& type, uint8_t version, uint32_t flags, const Bytes& fields) {
  return box(type, concat({Bytes{version, static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8),
                                 static_cast<uint8_t>(flags)},
                           fields}));
}

Bytes in_sample_table(const Bytes& table) {
  return concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}),
                 box("moov", box("trak", box("mdia", box("minf", box("stbl", table)))))});
}

// An mp4a sample description of version 0, holding `children` after its fields.
Bytes sample_description(const Bytes& children) {
  return full_box("stsd", 0, 0, concat({be32(1), box("mp4a", concat({Bytes(28, 0), children}))}));
}

// A file and what the table walk says of it.
struct TableCountCase {
  const char* name;
  Bytes file;
  std::string error;  // empty: accepted
};

void expect_table_counts(std::span<const TableCountCase> cases) {
  for (const TableCountCase& c : cases) {
    auto checked = check_mp4_table_counts(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

TEST(Mp4TableCountsTest, CountsBeyondTheBoxAreRefusedWhereverTheReaderMeetsThem) {
  const Bytes two_words = concat({be32(7), be32(9)});
  const TableCountCase cases[] = {
      {"chunk offsets that fit", in_sample_table(full_box("stco", 0, 0, concat({be32(2), two_words}))), ""},
      {"a third chunk offset claimed", in_sample_table(full_box("stco", 0, 0, concat({be32(3), two_words}))),
       "MP4 stco box at byte 56 states an entry count of 3, more than its 8 bytes of entries hold"},
      {"the found count", in_sample_table(full_box("stco", 0, 0, be32(0x03030303))),
       "MP4 stco box at byte 56 states an entry count of 50529027, more than its 0 bytes of entries hold"},
      {"64-bit offsets", in_sample_table(full_box("co64", 0, 0, concat({be32(2), two_words}))),
       "MP4 co64 box at byte 56 states an entry count of 2, more than its 8 bytes of entries hold"},
      {"sample to chunk", in_sample_table(full_box("stsc", 0, 0, concat({be32(1), two_words}))),
       "MP4 stsc box at byte 56 states an entry count of 1, more than its 8 bytes of entries hold"},
      {"time to sample", in_sample_table(full_box("stts", 0, 0, concat({be32(1), two_words}))), ""},
      {"composition offsets", in_sample_table(full_box("ctts", 0, 0, concat({be32(2), two_words}))),
       "MP4 ctts box at byte 56 states an entry count of 2, more than its 8 bytes of entries hold"},
      {"sync samples", in_sample_table(full_box("stss", 0, 0, concat({be32(3), two_words}))),
       "MP4 stss box at byte 56 states an entry count of 3, more than its 8 bytes of entries hold"},
      {"sample sizes", in_sample_table(full_box("stsz", 0, 0, concat({be32(0), be32(3), two_words}))),
       "MP4 stsz box at byte 56 states an entry count of 3, more than its 8 bytes of entries hold"},
      {"one size for every sample leaves no table",
       in_sample_table(full_box("stsz", 0, 0, concat({be32(400), be32(100000)}))), ""},
      {"4-bit compact sizes", in_sample_table(full_box("stz2", 0, 0, concat({be32(4), be32(16), two_words}))), ""},
      {"16-bit compact sizes", in_sample_table(full_box("stz2", 0, 0, concat({be32(16), be32(5), two_words}))),
       "MP4 stz2 box at byte 56 states an entry count of 5, more than its 8 bytes of entries hold"},
      {"random access sample groups, version 1",
       in_sample_table(full_box("sbgp", 1, 0, concat({Bytes{'r', 'a', 'p', ' '}, be32(0), be32(2), two_words}))),
       "MP4 sbgp box at byte 56 states an entry count of 2, more than its 8 bytes of entries hold"},
      {"roll groups, which the reader skips",
       in_sample_table(full_box("sbgp", 0, 0, concat({Bytes{'r', 'o', 'l', 'l'}, be32(0xFFFFFFFF)}))), ""},
      {"sync group descriptions with their own lengths",
       in_sample_table(full_box("sgpd", 1, 0, concat({Bytes{'s', 'y', 'n', 'c'}, be32(0), be32(2), two_words}))),
       "MP4 sgpd box at byte 56 states an entry count of 2, more than its 8 bytes of entries hold"},
      {"a box cut off by the end of the file",
       in_sample_table(concat({be32(0x1000), Bytes{'s', 't', 'c', 'o', 0, 0, 0, 0}, be32(2), be32(7)})),
       "MP4 stco box at byte 56 states an entry count of 2, more than its 4 bytes of entries hold"},
      {"a count cut off by the end of the file, read with zeros for the bytes missing",
       in_sample_table(concat({be32(0x1000), Bytes{'c', 't', 't', 's', 0, 0, 0, 0x6B, 0x08, 0x00, 0x21}})),
       "MP4 ctts box at byte 56 states an entry count of 134226176, more than its 0 bytes of entries hold"},
      {"fields cut off before the count, which reads as none",
       in_sample_table(concat({be32(0x1000), Bytes{'s', 't', 's', 'z', 0, 0, 0, 0, 0}})), ""},
      {"the found shape: a track, then composition offsets running past the end",
       concat({be32(9), Bytes{'t', 'r', 'a', 'k', 0}, be32(0xFF00), Bytes{'c', 't', 't', 's', 0, 0, 0, 0x6B, 0x08, 0x00, 0x21}}),
       "MP4 ctts box at byte 9 states an entry count of 134226176, more than its 0 bytes of entries hold"},
      {"a 64-bit box size",
       in_sample_table(concat({be32(1), Bytes{'s', 't', 'c', 'o'}, be32(0), be32(28), Bytes(4, 0), be32(2), be32(7)})),
       "MP4 stco box at byte 56 states an entry count of 2, more than its 4 bytes of entries hold"},
      {"in the extension boxes of a sample description",
       in_sample_table(sample_description(full_box("stco", 0, 0, be32(1000)))),
       "MP4 stco box at byte 108 states an entry count of 1000, more than its 0 bytes of entries hold"},
      {"behind the handler box of a metadata box",
       concat({box("moov", box("udta", full_box("meta", 0, 0, concat({full_box("hdlr", 0, 0, Bytes(20, 0)),
                                                                       full_box("stco", 0, 0, be32(9))}))))}),
       "MP4 stco box at byte 60 states an entry count of 9, more than its 0 bytes of entries hold"},
      {"after an ID3v2 tag",
       concat({Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 2, 0, 0}, full_box("stco", 0, 0, be32(9))}),
       "MP4 stco box at byte 12 states an entry count of 9, more than its 0 bytes of entries hold"},
      {"inside media data, which the reader never walks", box("mdat", full_box("stco", 0, 0, be32(9))), ""},
  };
  expect_table_counts(cases);
}

TEST(Mp4TableCountsTest, DescriptionsRunningIntoEachOtherAreRefusedPastOneBoxPerByte) {
  // Each description runs to the end of the file, and its boxes start where
  // the next sample description box does: walking each run to the end would
  // meet the boxes after it once per box before them.
  const Bytes unit = full_box("stsd", 0, 0, concat({be32(1), be32(0), Bytes{'m', 'p', '4', 'a'}, Bytes(28, 0)}));
  auto to_the_end = [&unit](int descriptions) {
    Bytes units;
    for (int i = 0; i < descriptions; ++i) units.insert(units.end(), unit.begin(), unit.end());
    Bytes file = in_sample_table(units);
    const size_t first = file.size() - units.size() + 16;  // the first description's size
    for (int i = 0; i < descriptions; ++i) {
      const size_t at = first + i * unit.size();
      const Bytes size = be32(static_cast<uint32_t>(file.size() - at));
      std::copy(size.begin(), size.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return file;
  };
  const Bytes file = to_the_end(300);
  auto refused = check_mp4_table_counts(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "MP4 boxes overlap: walking them meets more boxes than the " +
                                 std::to_string(file.size()) + " bytes hold");
  // A few such descriptions are walked whole.
  EXPECT_TRUE(check_mp4_table_counts(to_the_end(3)).has_value());
  // One that runs past the end is refused: the reader cannot skip a box in
  // it that runs past the end too, and reads the boxes within that box.
  Bytes past = to_the_end(3);
  past[past.size() - 3 * unit.size() + 16] = 0xFF;
  refused = check_mp4_table_counts(past);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "MP4 sample description at byte " + std::to_string(past.size() - 3 * unit.size() + 16) +
                                 " runs past the end of the data");
}

TEST(Mp4TableCountsTest, TrackFragmentRunsCountTheFieldsTheirFlagsName) {
  // Flags 0x301: a data offset, then a duration and a size per sample.
  const Bytes runs = full_box("trun", 0, 0x301, concat({be32(2), be32(0), Bytes(16, 0)}));
  const Bytes fragment = box("moof", box("traf", runs));
  EXPECT_TRUE(check_mp4_table_counts(fragment).has_value());
  Bytes longer = fragment;
  longer[31] = 3;  // three samples
  auto refused = check_mp4_table_counts(longer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "MP4 trun box at byte 16 states an entry count of 3, more than its 16 bytes of entries hold");

  // With no field per sample, each sample still takes a byte of the file.
  const Bytes defaults = box("moof", box("traf", full_box("trun", 0, 0, be32(32))));
  EXPECT_TRUE(check_mp4_table_counts(defaults).has_value());
  Bytes more = defaults;
  more[31] = 33;
  refused = check_mp4_table_counts(more);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "MP4 trun box at byte 16 states 33 samples, more than the 32 bytes of the file hold");
}

// A track with a track header naming `id`, holding `tables` in its sample
// table: a sample size box of one size for `samples` samples, and with
// `edits` an edit list of that many entries.
Bytes track(uint32_t id, uint32_t samples, uint32_t edits = 0, const Bytes& tables = {}) {
  Bytes edit_list;
  if (edits > 0) {
    Bytes entries;
    for (uint32_t i = 0; i < edits; ++i) entries = concat({entries, be32(1000), be32(0), be32(0x10000)});
    edit_list = box("edts", full_box("elst", 0, 0, concat({be32(edits), entries})));
  }
  const Bytes sizes = full_box("stsz", 0, 0, concat({be32(1), be32(samples)}));
  return box("trak", concat({full_box("tkhd", 0, 0, concat({be32(0), be32(0), be32(id), Bytes(72, 0)})), edit_list,
                             box("mdia", box("minf", box("stbl", concat({sizes, tables}))))}));
}

Bytes movie(std::initializer_list<Bytes> tracks) {
  return concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", concat(tracks))});
}

// A movie fragment whose run counts `samples` samples of no fields each.
Bytes fragment(uint32_t samples) { return box("moof", box("traf", full_box("trun", 0, 0, be32(samples)))); }

Bytes padding(size_t bytes) { return box("free", Bytes(bytes - 8, 0)); }

// A file and whether the walk refuses it for what the reader would index.
struct IndexBoundCase {
  const char* name;
  Bytes file;
  bool refused;
};

void expect_index_bound(std::span<const IndexBoundCase> cases) {
  for (const IndexBoundCase& c : cases) {
    auto checked = check_mp4_table_counts(c.file);
    if (!c.refused) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_TRUE(checked.error().starts_with("MP4 boxes state more than " + std::to_string(c.file.size()) +
                                            " bytes of input may make the reader index: about "))
        << c.name << ": " << checked.error();
  }
}

// `samples` sample sizes of 32 bits, each `size`.
Bytes repeated_sizes(uint32_t samples, uint32_t size) {
  Bytes entries;
  for (uint32_t i = 0; i < samples; ++i) entries = concat({entries, be32(size)});
  return entries;
}

TEST(Mp4TableCountsTest, WhatTheReaderWouldIndexIsHeldToTheInputSizeOverEveryCount) {
  // The reader may index 64 MiB and 128 bytes per input byte; a sample takes
  // 64 bytes of it, an encryption entry 512, a track 1 MiB, a sample of an
  // ALAC frame 24. Each case is over or under by a wide margin, so that the
  // figures do not restate the weights.
  const Bytes senc_of_a_million = full_box("senc", 0, 0, be32(1000000));
  // A track whose ALAC sample description tells the decoder of frames of
  // `frame` samples.
  const auto alac_track = [](uint32_t frame) {
    const Bytes configuration = full_box("alac", 0, 0, concat({be32(frame), Bytes(20, 0)}));
    return in_sample_table(
        full_box("stsd", 0, 0, concat({be32(1), box("alac", concat({Bytes(28, 0), configuration}))})));
  };
  const IndexBoundCase cases[] = {
      {"one track of 500,000 samples", movie({track(1, 500000)}), false},
      {"one track of 80 million samples", movie({track(1, 80000000)}), true},
      {"two tracks of 600,000 samples, each within the bound alone", movie({track(1, 600000), track(2, 600000)}),
       true},
      {"400,000 samples under one edit", movie({track(1, 400000, 1)}), false},
      {"400,000 samples under four edits", movie({track(1, 400000, 4)}), true},
      {"4,000 edits over the most samples a box states", movie({track(1, 0xFFFFFFFF, 4000)}), true},
      {"a million encryption entries of no bytes", movie({track(1, 10, 0, senc_of_a_million)}), true},
      {"50,000 encryption entries", movie({track(1, 10, 0, full_box("senc", 0, 0, be32(50000)))}), false},
      {"a million auxiliary encryption sizes of one default",
       movie({track(1, 10, 0, full_box("saiz", 0, 0, concat({Bytes{1}, be32(1000000)})))}), true},
      {"runs of 40,000 samples in 15 fragments, beside a 600,000-sample track",
       [] {
         Bytes file = movie({track(1, 600000)});
         for (int i = 0; i < 15; ++i) file = concat({file, fragment(40000)});
         return concat({file, padding(40000)});
       }(),
       true},
      {"the same runs alone",
       [] {
         Bytes file = movie({track(1, 0)});
         for (int i = 0; i < 15; ++i) file = concat({file, fragment(40000)});
         return concat({file, padding(40000)});
       }(),
       false},
      {"5,000 fragments of 400 tracks",
       [] {
         Bytes tracks;
         for (uint32_t i = 1; i <= 400; ++i) tracks = concat({tracks, track(i, 0)});
         Bytes file = concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", tracks)});
         for (int i = 0; i < 5000; ++i) file = concat({file, box("moof", {})});
         return file;
       }(),
       true},
      {"an ALAC decoder told of frames of 4,096 samples", alac_track(4096), false},
      {"an ALAC decoder told of frames of 16,777,216 samples", alac_track(0x1000000), true},
      {"5,000 fragments of 4 tracks",
       [] {
         Bytes file = movie({track(1, 0), track(2, 0), track(3, 0), track(4, 0)});
         for (int i = 0; i < 5000; ++i) file = concat({file, box("moof", {})});
         return file;
       }(),
       false},
  };
  expect_index_bound(cases);
  // 80 million samples at 64 bytes and three times their bytes (one each),
  // and a track at 1 MiB: 5,112.8 MiB.
  auto refused = check_mp4_table_counts(movie({track(1, 80000000)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "MP4 boxes state more than 172 bytes of input may make the reader index: about 5112 MiB for their "
            "tracks, samples, edits, encryption entries and fragments, where 64 MiB are allowed");
}

TEST(Mp4TableCountsTest, PacketBytesAreHeldToTheInputSizeWhereSamplesShareTheirBytes) {
  // Every sample of these files names the same few bytes, which the reader
  // reads again as each packet; a parser holds them all where they begin no
  // frame. A sample counts at most the input's size.
  const auto trex = [](uint32_t size) {
    return box("mvex", full_box("trex", 0, 0, concat({be32(1), be32(1), be32(0), be32(size), be32(0)})));
  };
  // `runs` runs of `samples` samples in one fragment of track 1, whose
  // header gives a default size where `size` is set.
  const auto runs = [](uint32_t count, uint32_t samples, std::optional<uint32_t> size) {
    Bytes header = size ? full_box("tfhd", 0, 0x10, concat({be32(1), be32(*size)})) : full_box("tfhd", 0, 0, be32(1));
    Bytes body = header;
    for (uint32_t i = 0; i < count; ++i) body = concat({body, full_box("trun", 0, 0, be32(samples))});
    return box("moof", box("traf", body));
  };
  // One run of `samples` samples, each of the size it states.
  const auto sized_run = [](uint32_t samples, uint32_t size) {
    return box("moof", box("traf", concat({full_box("tfhd", 0, 0, be32(1)),
                                           full_box("trun", 0, 0x200,
                                                    concat({be32(samples), repeated_sizes(samples, size)}))})));
  };
  // A track whose sample size table gives each of `samples` samples `size`.
  const auto sized_table = [](uint32_t samples, uint32_t size) {
    return track(1, 0, 0, full_box("stsz", 0, 0, concat({be32(0), be32(samples), repeated_sizes(samples, size)})));
  };
  const IndexBoundCase cases[] = {
      {"2,000 runs of 42 samples of 576 bytes by the track's default",
       concat({movie({track(1, 0), trex(576)}), runs(2000, 42, std::nullopt)}), true},
      {"the same runs of 576 bytes by the fragment's default",
       concat({movie({track(1, 0), trex(1)}), runs(2000, 42, 576)}), true},
      {"the same runs of one byte", concat({movie({track(1, 0), trex(576)}), runs(2000, 42, 1)}), false},
      {"a run of 2,000 samples of 4 GiB each, each counted as the input",
       concat({movie({track(1, 0), trex(0)}), sized_run(2000, 0xFFFFFFFF)}), false},
      {"a run of 8,000 samples of 4 GiB each", concat({movie({track(1, 0), trex(0)}), sized_run(8000, 0xFFFFFFFF)}),
       true},
      {"a table of 2,000 samples of 4 GiB each", movie({sized_table(2000, 0xFFFFFFFF)}), false},
      {"a table of 8,000 samples of 4 GiB each", movie({sized_table(8000, 0xFFFFFFFF)}), true},
  };
  expect_index_bound(cases);
}

// `tracks` tracks, a segment index naming `references` fragments ahead, and
// one fragment of `runs` runs of one sample.
Bytes references_ahead(uint32_t tracks, uint32_t references, uint32_t runs) {
  Bytes headers;
  for (uint32_t i = 1; i <= tracks; ++i) headers = concat({headers, track(i, 0)});
  Bytes entries;
  for (uint32_t i = 0; i < references; ++i) entries = concat({entries, be32(100), be32(10), be32(0x90000000)});
  const Bytes sidx = full_box("sidx", 0, 0, concat({be32(1), be32(1000), be32(0), be32(0), Bytes{0, 0},
                                                    Bytes{static_cast<uint8_t>(references >> 8),
                                                          static_cast<uint8_t>(references)},
                                                    entries}));
  Bytes fragment_runs;
  for (uint32_t i = 0; i < runs; ++i) fragment_runs = concat({fragment_runs, full_box("trun", 0, 0, be32(1))});
  return concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", headers), sidx,
                 box("moof", box("traf", fragment_runs))});
}

TEST(Mp4TableCountsTest, TheReadersStepsAreHeldToTheSquareOfTheInputSize) {
  // The reader looks, for each run, at every track's record of each fragment
  // named ahead, and for each sample at every track's next one: runs x
  // references x tracks plus 4 x samples x tracks steps, at most 32 Mi plus
  // the square of the input size over 128.
  const Bytes within = references_ahead(20, 1000, 1000);  // 20 million steps
  EXPECT_TRUE(check_mp4_table_counts(within).has_value());
  const Bytes over = references_ahead(60, 1000, 1000);  // 60 million, and 4 x 1000 x 60
  const uint64_t size = over.size();
  auto refused = check_mp4_table_counts(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "MP4 boxes state 60 tracks and 1000 fragment runs over 1000 fragment references: about "
                             "60240000 steps for the reader, more than the " +
                                 std::to_string((uint64_t{32} << 20) + size * size / 128) + " that " +
                                 std::to_string(size) + " bytes of input allow");
  // Fragments that no reference names ahead cost no such steps.
  EXPECT_TRUE(check_mp4_table_counts(references_ahead(60, 0, 1000)).has_value());
  // 20 tracks of 25,000 samples each: 40 million steps in 3,000 bytes.
  Bytes tracks;
  for (uint32_t i = 1; i <= 20; ++i) tracks = concat({tracks, track(i, 25000)});
  refused = check_mp4_table_counts(movie({tracks}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("MP4 boxes state 20 tracks and 0 fragment runs over 0 fragment references: "
                                          "about 40000000 steps"))
      << refused.error();
}

TEST(Mp4TableCountsTest, AFragmentedFileNeedsATrackIdForEveryTrack) {
  // Without one, FFmpeg's reader cannot index the fragments, and walks some
  // 2^30 empty slots for each fragment run.
  const Bytes untracked = box("trak", {});
  // The second track, after the file type box, the movie box's header and the first track.
  const std::string refused_second = "MP4 trak box at byte " + std::to_string(16 + 8 + track(1, 0).size()) +
                                     " has no track header with a track id, in a file with movie fragments";
  const TableCountCase cases[] = {
      {"an empty track after a whole one, with fragments", concat({movie({track(1, 0), untracked}), fragment(1)}),
       refused_second},
      {"the same without fragments", movie({track(1, 0), untracked}), ""},
      {"a track id of 2^31, which the reader takes for none", concat({movie({track(1, 0), track(0x80000000, 0)}),
                                                                    fragment(1)}),
       refused_second},
      {"a track id of 2^31 - 1", concat({movie({track(1, 0), track(0x7FFFFFFF, 0)}), fragment(1)}), ""},
      {"a track header after the track, which the reader gives to the last track begun",
       concat({movie({track(1, 0), untracked, full_box("tkhd", 0, 0, concat({be32(0), be32(0), be32(2)}))}),
               fragment(1)}),
       ""},
      {"the same after the fragment, which the reader reads without the id",
       concat({movie({track(1, 0), untracked}), fragment(1),
               full_box("tkhd", 0, 0, concat({be32(0), be32(0), be32(2)}))}),
       "MP4 trak box at byte " + std::to_string(16 + 8 + track(1, 0).size()) +
           " has no track header with a track id before the movie fragment at byte " +
           std::to_string(16 + 8 + track(1, 0).size() + 8)},
      {"a track header after an mdat box in the track, where the reader stops reading it",
       concat({movie({track(1, 0), box("trak", concat({box("mdat", {}), full_box("tkhd", 0, 0, be32(0))}))}),
               fragment(1)}),
       refused_second},
  };
  expect_table_counts(cases);
}

TEST(Mp4TableCountsTest, EachBoxIsCountedWhereTheReaderReadsIt) {
  // Each refused case took FFmpeg's reader from 0.5 to 2 GB or seconds, as
  // the walk read the boxes before; each accepted one is its twin that the
  // reader reads within the bound.
  const Bytes header = box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0});
  const Bytes movie_header = full_box("mvhd", 0, 0, concat({be32(0), be32(0), be32(1000), be32(0)}));
  const Bytes samples = full_box("stsz", 0, 0, concat({be32(1), be32(400000)}));
  Bytes four_edits;
  for (int i = 0; i < 4; ++i) four_edits = concat({four_edits, be32(1000), be32(0), be32(0x10000)});
  // A track under four edits whose media information box holds `media_boxes`.
  auto edited = [&](const Bytes& media_boxes) {
    return box("trak", concat({full_box("tkhd", 0, 0, concat({be32(0), be32(0), be32(1), Bytes(72, 0)})),
                               box("edts", full_box("elst", 0, 0, concat({be32(4), four_edits}))),
                               box("mdia", box("minf", media_boxes))}));
  };
  // Such a track of 400,000 samples, with `before_table` in its data
  // information box.
  auto edited_track = [&](const Bytes& before_table) {
    return edited(concat({box("dinf", before_table), box("stbl", samples)}));
  };
  // The same track with `children` among the boxes of its sample description.
  auto described_track = [&](const Bytes& children) {
    return edited(box("stbl", concat({sample_description(children), samples})));
  };
  // A track indexed by chunk (one time-to-sample entry of duration 1): 42
  // chunks of `per_chunk` samples.
  auto chunk_indexed = [](uint32_t per_chunk) {
    Bytes offsets;
    for (int i = 0; i < 42; ++i) offsets = concat({offsets, be32(100)});
    return in_sample_table(concat({full_box("stts", 0, 0, concat({be32(1), be32(1), be32(1)})),
                                   full_box("stsc", 0, 0, concat({be32(1), be32(1), be32(per_chunk), be32(1)})),
                                   full_box("stsz", 0, 0, concat({be32(1), be32(1)})),
                                   full_box("stco", 0, 0, concat({be32(42), offsets}))}));
  };
  auto keys = [&](uint32_t count) {
    const Bytes handler = full_box("hdlr", 0, 0, concat({be32(0), {'m', 'd', 't', 'a'}, Bytes(13, 0)}));
    const Bytes meta = full_box("meta", 0, 0, concat({handler, full_box("keys", 0, 0, be32(count))}));
    return concat({header, box("moov", meta)});
  };
  const Bytes offsets_of_250_million = full_box("ctts", 0, 0, concat({be32(1), be32(250000000), be32(0)}));
  auto sync_group = [](uint32_t samples) {
    return full_box("sbgp", 0, 0, concat({{'s', 'y', 'n', 'c'}, be32(1), be32(samples), be32(1)}));
  };
  // A track naming track 2 as its chapter track `references` times, and
  // track 2 of `count` samples.
  auto chapters = [&](uint32_t count, uint32_t references) {
    Bytes names;
    for (uint32_t i = 0; i < references; ++i) names = concat({names, be32(2)});
    const Bytes named = box("trak", concat({full_box("tkhd", 0, 0, concat({be32(0), be32(0), be32(1), Bytes(72, 0)})),
                                            box("tref", box("chap", names))}));
    return concat({header, box("moov", concat({named, track(2, count)}))});
  };
  const std::string over = "MP4 boxes state more than ";
  struct Case {
    const char* name;
    Bytes file;
    std::string error_start;  // empty: accepted
  } cases[] = {
      // The reader stops reading the data information box at the trak box
      // and begins no track: the samples are the edited track's.
      {"a trak box in a track's data information box", concat({header, box("moov", edited_track(box("trak", {})))}),
       over},
      {"400,000 samples under one edit", concat({header, box("moov", track(1, 400000, 1))}), ""},
      // Whether the reader reads a movie box there, and so which track takes
      // the samples after the description, the walk cannot tell.
      {"a movie box holding a track among a sample description's boxes",
       concat({header, box("moov", described_track(box("moov", box("trak", {}))))}),
       "MP4 sample description at byte 240 holds a movie box at byte 276"},
      {"a free box there, the samples the edited track's",
       concat({header, box("moov", described_track(box("free", box("trak", {}))))}), over},
      // A file without a movie box is read again, a free box that begins
      // with a movie header read as the movie box.
      {"a movie box typed free", concat({header, box("free", concat({movie_header, track(1, 80000000)}))}), over},
      {"the same beside a movie box", concat({header, box("moov", track(1, 10)),
                                              box("free", concat({movie_header, track(1, 80000000)}))}),
       ""},
      {"a free box that begins otherwise", concat({header, box("free", concat({track(1, 80000000)}))}), ""},
      {"a compressed movie box in a free box",
       concat({header, box("free", box("cmov", concat({box("dcom", {'z', 'l', 'i', 'b'}),
                                                       box("cmvd", be32(1 << 30))})))}),
       "MP4 compressed movie box (cmov) at byte 24 is not read"},
      {"audio indexed by chunk, 42 chunks of 2^31 - 1024 samples", chunk_indexed(0x7FFFFC00), over},
      {"audio indexed by chunk, 42 chunks of 4,096 samples", chunk_indexed(4096), ""},
      // Unrolled for an HEVC track with sync sample groups.
      {"composition offsets counting 250 million samples, with a sync sample group",
       in_sample_table(concat({offsets_of_250_million, sync_group(1)})), over},
      {"the same without", in_sample_table(offsets_of_250_million), ""},
      {"a sync sample group counting 250 million samples", in_sample_table(sync_group(250000000)), over},
      {"200 million metadata keys", keys(200000000), over},
      // Made once per reference, each looked for among those made.
      {"2,000 chapters named 2,000 times", chapters(2000, 2000), "MP4 boxes state "},
      {"500 chapters named 8,000 times", chapters(500, 8000), "MP4 boxes state 2 tracks and 0 fragment runs"},
      {"20 chapters named once", chapters(20, 1), ""},
      {"a thousand metadata keys", keys(1000), ""},
  };
  for (const Case& c : cases) {
    auto checked = check_mp4_table_counts(c.file);
    if (c.error_start.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_TRUE(checked.error().starts_with(c.error_start)) << c.name << ": " << checked.error();
  }
}

TEST(Mp4TableCountsTest, CompressedMovieBoxesAreRefusedWhereTheReaderWouldInflateThem) {
  const Bytes zlib = box("cmov", concat({box("dcom", {'z', 'l', 'i', 'b'}), box("cmvd", concat({be32(1 << 30)}))}));
  auto refused = check_mp4_table_counts(concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", zlib)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "MP4 compressed movie box (cmov) at byte 24 is not read");
  // Another method, which the reader refuses itself.
  const Bytes other = box("cmov", concat({box("dcom", {'l', 'z', 'm', 'a'}), box("cmvd", be32(1 << 30))}));
  EXPECT_TRUE(check_mp4_table_counts(concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", other)})));
}

TEST(Mp4TableCountsTest, ADecoderConfigurationLongerThanTheRestOfTheFileIsRefused) {
  // An esds box as ffmpeg writes it: the ES descriptor (id, no flags), the
  // decoder configuration descriptor (object type, stream type, buffer size,
  // bit rates), then the decoder specific info with `config_length` stated
  // and two bytes present, each length in four groups of seven bits.
  auto esds = [](Bytes es_fields, Bytes config_length) {
    const Bytes config_fields = {0x40, 0x15, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    return full_box("esds", 0, 0,
                    concat({Bytes{0x03, 0x80, 0x80, 0x80, 0x22}, es_fields, Bytes{0x04, 0x80, 0x80, 0x80, 0x14},
                            config_fields, Bytes{0x05}, config_length, Bytes{0x12, 0x10}}));
  };
  const Bytes plain_es = {0, 1, 0};
  const Bytes es_with_url = {0, 1, 0x40, 3, 'a', 'b', 'c'};
  const Bytes two = {0x80, 0x80, 0x80, 0x02};
  const Bytes most = {0xFF, 0xFF, 0xFF, 0x7F};  // 2^28 - 1, the longest a descriptor states
  // The box is at byte 108; its decoder specific info holds two bytes, the
  // last two of the file.
  const TableCountCase cases[] = {
      {"a configuration the box holds", in_sample_table(sample_description(esds(plain_es, two))), ""},
      {"2^28 - 1 bytes stated", in_sample_table(sample_description(esds(plain_es, most))),
       "MP4 esds box at byte 108 states a decoder configuration of 268435455 bytes, more than the 2 bytes of the "
       "data after it"},
      {"after an ES descriptor naming a URL", in_sample_table(sample_description(esds(es_with_url, most))),
       "MP4 esds box at byte 108 states a decoder configuration of 268435455 bytes, more than the 2 bytes of the "
       "data after it"},
      // The reader reads on past the box into the file's other bytes.
      {"past the box but within the file",
       concat({in_sample_table(sample_description(esds(plain_es, Bytes{0x80, 0x80, 0x80, 0x0A}))), Bytes(8, 0)}),
       ""},
      {"one byte past the file",
       concat({in_sample_table(sample_description(esds(plain_es, Bytes{0x80, 0x80, 0x80, 0x0B}))), Bytes(8, 0)}),
       "MP4 esds box at byte 108 states a decoder configuration of 11 bytes, more than the 10 bytes of the data "
       "after it"},
      // Before any track the reader skips the box.
      {"before any track",
       concat({box("ftyp", {'M', '4', 'A', ' ', 0, 0, 0, 0}), box("moov", box("udta", esds(plain_es, most)))}), ""},
  };
  expect_table_counts(cases);
}

}  // namespace
}  // namespace wkz::media
