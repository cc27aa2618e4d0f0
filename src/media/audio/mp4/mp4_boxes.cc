#include "media/audio/mp4/mp4_boxes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "media/audio/common/file_bytes.h"
#include "media/audio/common/id3v2_tags.h"
#include "media/audio/mp4/mp4_reader_load.h"

namespace wkz::media {
namespace {

// The boxes whose payload is a run of boxes that FFmpeg's reader walks; it
// reads a table box wherever one of these holds it, at any depth.
constexpr std::array<std::string_view, 18> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                          "dinf", "udta", "mvex", "moof", "traf", "tref",
                                                          "sinf", "schi", "mfra", "ilst", "wave", "hoov"};

// Where the boxes inside a sample description may start, from its first
// byte: after the fields of an audio entry of version 0, 1 or 2, or of a
// video entry. Each is walked; a wrong guess meets no table box in a valid
// file.
constexpr std::array<size_t, 4> kSampleEntryChildren = {36, 52, 72, 86};

// Deeper than FFmpeg's reader goes.
constexpr int kMaxDepth = 12;

bool is_container(std::string_view type) {
  return std::find(kContainers.begin(), kContainers.end(), type) != kContainers.end();
}

// Where a table's entry count sits in the payload of its box, the bytes of
// other fields between the count and the entries, and the bits each entry
// takes (stz2 packs its sizes in bits).
struct TableLayout {
  size_t count_at = 0;
  size_t fields_after_count = 0;
  uint64_t entry_bits = 0;
  bool counts_samples_of_the_file = false;  // no entries: bounded by the file's bytes instead
};

// The layout of a table that FFmpeg's reader allocates for as many entries
// as it counts, before reading them; none for other boxes and for tables
// FFmpeg skips. `fields` are the first bytes of the box's payload: the reader
// takes the fields before the entries from the file even where the box is
// too short to hold them, and reads zeros past the end of the file. The edit
// list is not among the tables: FFmpeg bounds its count by the box's size
// itself.
std::optional<TableLayout> table_layout(std::string_view type, std::span<const uint8_t, 16> fields) {
  const uint8_t version = fields[0];
  const uint32_t flags = read_be32(fields.data()) & 0xFFFFFF;
  const std::string_view grouping(reinterpret_cast<const char*>(fields.data() + 4), 4);
  if (type == "stco" || type == "stss" || type == "stps") return TableLayout{4, 0, 32};
  if (type == "co64" || type == "stts" || type == "ctts") return TableLayout{4, 0, 64};
  if (type == "stsc") return TableLayout{4, 0, 96};
  // stsz: a sample size before the count; a size other than 0 is every
  // sample's, and no table follows.
  if (type == "stsz" && read_be32(fields.data() + 4) == 0) return TableLayout{8, 0, 32};
  if (type == "stz2") return TableLayout{8, 0, fields[7]};  // the field size, after three reserved bytes
  if (type == "sbgp" && (grouping == "rap " || grouping == "sync")) return TableLayout{version == 1 ? 12u : 8u, 0, 64};
  if (type == "sgpd" && grouping == "sync") {
    // Each entry holds at least a byte, and a length of four before it when
    // version 1 or later states no default length.
    if (version == 0) return TableLayout{8, 0, 8};
    return TableLayout{version >= 2 ? 16u : 12u, 0, read_be32(fields.data() + 8) == 0 ? 40u : 8u};
  }
  // trun: a data offset and the first sample's flags, where the flags name
  // them, then four bytes per entry for each of the sample duration, size,
  // flags and composition offset that the flags name. Where they name none,
  // the entries take no bytes; the reader still makes an index entry for each
  // sample, which is at least a byte of the file.
  if (type == "trun") {
    const auto fields = static_cast<unsigned>(std::popcount(flags & 0xF00u));
    if (fields == 0) return TableLayout{4, 0, 0, true};
    return TableLayout{4, 4u * std::popcount(flags & 0x5u), 32ull * fields};
  }
  return std::nullopt;
}

void add_saturating(uint64_t& total, unsigned __int128 more) {
  total = static_cast<uint64_t>(std::min<unsigned __int128>(total + more, std::numeric_limits<uint64_t>::max()));
}

// The walk over the boxes the reader would meet. The guessed starts of a
// sample description's boxes may reach the same boxes again, and a
// description may run past its box into the boxes after it, so hostile bytes
// could make the walks meet each box many times over. Each run of boxes is
// walked from a given start once, and the walk meets at most one box per
// byte of the file: a valid file's boxes are met a few times each at most,
// and at 8 bytes or more each.
//
// The walk also notes what the reader will build from the boxes' counts
// (`load`), each box once however often the walk meets it. A box that
// applies to a track applies, as in the reader, to the last one begun. The
// reader stops reading the boxes of any box but a movie box at a trak or
// mdat box among them, and so begins a track only in the file's top level or
// in a movie box.
//
// A file without a movie box that the reader reads is read twice: the second
// time, a free box that begins with a movie header or a compressed movie is
// read as the movie box (`retry`), as a hoov box that does is read both
// times. The tracks of the first reading stay.
struct TableWalk {
  std::span<const uint8_t> bytes;
  std::unordered_set<size_t> walked;
  size_t boxes_left;
  Mp4ReaderLoad load;
  std::unordered_set<size_t> noted;
  bool retry = false;
  bool met_movie = false;
  // The sample size each track's fragments take by default (trex, by track
  // id, the first of an id), and the one the current track fragment takes
  // (tfhd, which keeps the previous one where it names no trex).
  std::unordered_map<uint32_t, uint32_t> trex_sample_sizes{};
  uint32_t fragment_sample_size = 0;
  // The sample description whose boxes are being walked, if any.
  std::optional<size_t> description_at{};

  std::expected<void, std::string> check_box(std::string_view type, size_t pos, size_t body_at, size_t end, int depth);
  std::expected<void, std::string> check_tables_in(size_t begin, size_t end, int depth, std::string_view parent);
  std::expected<size_t, std::string> check_sample_entry(size_t entry, int depth);
  std::expected<void, std::string> note_load(std::string_view type, size_t pos, size_t body_at, size_t end);
  std::expected<void, std::string> check_decoder_config(size_t pos, size_t body_at) const;
  // The type the reader reads the box at `pos` of type `type` as.
  std::string_view read_as(std::string_view type, size_t pos) const;
  // The 32-bit field at `at`, as the reader takes it: bytes past the end read as zero.
  uint32_t field(size_t at) const {
    uint8_t four[4] = {};
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) four[i] = bytes[at + i];
    return read_be32(four);
  }
};

std::string_view TableWalk::read_as(std::string_view type, size_t pos) const {
  if (type != "hoov" && !(type == "free" && retry)) return type;
  // The type of the box the payload begins with, read past the box's size
  // field whatever that holds.
  const uint32_t first = field(pos + 12);
  for (const char* movie : {"mvhd", "cmov"}) {
    if (first == read_be32(reinterpret_cast<const uint8_t*>(movie))) return "moov";
  }
  return type;
}

// Notes the load of a box of type `type` at `pos` whose payload is
// `bytes[body_at, end)`. The reader takes a box's fields from the file even
// where the box is too short to hold them.
std::expected<void, std::string> TableWalk::note_load(std::string_view type, size_t pos, size_t body_at, size_t end) {
  if (!noted.insert(pos).second) return {};
  const uint8_t version = body_at < bytes.size() ? bytes[body_at] : 0;
  const uint32_t flags = field(body_at) & 0xFFFFFF;
  Mp4ReaderLoad::Track* track = load.tracks.empty() ? nullptr : &load.tracks.back();
  const size_t left = bytes.size() - std::min(bytes.size(), body_at);
  // The 32-bit entries of a table whose count is at `count_at` in the
  // payload, as many as its box holds, from `first_at` in each entry of
  // `entry_bytes`, to `note`.
  auto each_entry = [&](size_t count_at, size_t entry_bytes, size_t first_at, auto note) {
    const size_t entries_at = body_at + count_at + 4;
    const uint64_t held = end > entries_at ? (end - entries_at) / entry_bytes : 0;
    const uint64_t count = std::min<uint64_t>(field(body_at + count_at), held);
    for (uint64_t i = 0; i < count; ++i) note(field(entries_at + i * entry_bytes + first_at));
  };
  // A sample's bytes as a packet reads them: at most the input.
  auto clamped = [&](uint64_t size) { return std::min<uint64_t>(size, bytes.size()); };
  if (type == "trak") {
    load.tracks.push_back({.at = pos});
  } else if ((type == "stco" || type == "co64") && track) {
    track->chunks += field(body_at + 4);
  } else if (type == "stsc" && track) {
    // A count the reader takes as negative it takes for one, or for the next
    // entry's count.
    each_entry(4, 12, 4, [track](uint32_t samples) {
      if (samples >= 0x80000000u) return;
      track->most_samples_per_chunk = std::max<uint64_t>(track->most_samples_per_chunk, samples);
    });
  } else if (type == "ctts" && track) {
    // Counts the reader takes as negative it skips.
    each_entry(4, 8, 0, [track](uint32_t samples) {
      if (samples < 0x80000000u) track->composition_offset_samples += samples;
    });
  } else if (type == "sbgp" && track && field(body_at + 4) == read_be32(reinterpret_cast<const uint8_t*>("sync"))) {
    each_entry(version == 1 ? 12 : 8, 8, 0, [track](uint32_t samples) {
      track->has_sync_groups = true;
      track->sync_group_samples += samples;
    });
  } else if (type == "chap") {
    for (size_t at = body_at; end - at >= 4; at += 4) load.chapter_track_ids.push_back(field(at));
  } else if (type == "alac") {
    // An ALAC configuration: the samples per frame follow the version and flags.
    load.decoder_frame_samples += field(body_at + 4);
  } else if (type == "keys") {
    load.metadata_keys += field(body_at + 4);
  } else if (type == "tkhd" && track) {
    // The track id follows the creation and modification times. An id of
    // 2^31 or more reads as negative, which the reader takes for none.
    track->id = field(body_at + (version == 1 ? 20 : 12));
    track->has_track_id = track->id < 0x80000000u;
  } else if ((type == "stsz" || type == "stz2") && track) {
    const uint32_t count = field(body_at + 8);
    track->samples += count;
    if (type == "stsz" && field(body_at + 4) != 0) {
      track->constant_sample_size = field(body_at + 4);
      add_saturating(track->sample_bytes, static_cast<unsigned __int128>(count) * clamped(field(body_at + 4)));
    } else if (type == "stsz") {
      each_entry(8, 4, 0, [&](uint32_t size) { add_saturating(track->sample_bytes, clamped(size)); });
    } else {
      // Sizes of 4, 8, 16 or 32 bits (the reader refuses others), after three
      // reserved bytes and the field size.
      const uint64_t bits = body_at + 7 < bytes.size() ? bytes[body_at + 7] : 0;
      const size_t entries_at = body_at + 12;
      const bool read = bits == 4 || bits == 8 || bits == 16 || bits == 32;
      const uint64_t held = !read || end <= entries_at ? 0 : (end - entries_at) * 8 / bits;
      for (uint64_t i = 0; i < std::min<uint64_t>(count, held); ++i) {
        const uint64_t bit = i * bits;
        const uint32_t size = static_cast<uint32_t>(
            ((uint64_t{field(entries_at + bit / 8)} << (bit % 8)) >> (32 - bits)) & ((uint64_t{1} << bits) - 1));
        add_saturating(track->sample_bytes, clamped(size));
      }
    }
  } else if (type == "elst" && track) {
    // The reader takes as many entries as the box holds.
    const size_t held = end - body_at > 8 ? end - body_at - 8 : 0;
    track->edits += held / (version == 1 ? 20 : 12);
  } else if (type == "trex") {
    trex_sample_sizes.try_emplace(field(body_at + 4), field(body_at + 16));
  } else if (type == "tfhd") {
    // The track id, then the base offset, description index, duration and
    // size that the flags name.
    if (const auto trex = trex_sample_sizes.find(field(body_at + 4)); trex != trex_sample_sizes.end()) {
      const size_t size_at = body_at + 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0) + ((flags & 0x8) ? 4 : 0);
      fragment_sample_size = (flags & 0x10) ? field(size_at) : trex->second;
    }
  } else if (type == "trun") {
    ++load.fragment_runs;
    const uint32_t count = field(body_at + 4);
    load.fragment_samples += count;
    if (flags & 0x200) {
      // Each entry's fields in the order duration, size, flags, composition
      // offset, after the data offset and first sample's flags.
      const size_t entry_bytes = 4u * std::popcount(flags & 0xF00u);
      const size_t first_at = 4u * std::popcount(flags & 0x5u) + ((flags & 0x100) ? 4 : 0);
      each_entry(4, entry_bytes, first_at,
                 [&](uint32_t size) { add_saturating(load.fragment_sample_bytes, clamped(size)); });
    } else {
      add_saturating(load.fragment_sample_bytes, static_cast<unsigned __int128>(count) * clamped(fragment_sample_size));
    }
  } else if (type == "senc") {
    load.encryption_entries += field(body_at + 4);
  } else if (type == "saiz") {
    // An auxiliary type and parameter where the flags say, the default size, then the count.
    load.encryption_entries += field(body_at + ((flags & 1) ? 13 : 5));
  } else if (type == "moof") {
    load.fragmented = true;
    ++load.fragment_records;
    for (const Mp4ReaderLoad::Track& begun : load.tracks) {
      if (begun.has_track_id || load.fragment_before_track_id) continue;
      load.fragment_before_track_id = {begun.at, pos};
    }
  } else if (type == "sidx") {
    // References of 12 bytes, counted after the times and a reserved field;
    // past the end of the file each reads as the same fragment.
    const size_t count_at = version == 1 ? 30 : 22;
    const uint64_t stated = field(body_at + count_at) >> 16;
    const uint64_t references = std::min<uint64_t>(stated, (left > count_at + 2 ? left - count_at - 2 : 0) / 12 + 1);
    load.fragment_records += references;
    load.fragment_references += references;
  } else if (type == "cmov") {
    // A compressed movie box is inflated to the size it states, and the
    // tables inside are beyond the checks here.
    if (field(body_at + 4) == read_be32(reinterpret_cast<const uint8_t*>("dcom")) &&
        field(body_at + 8) == read_be32(reinterpret_cast<const uint8_t*>("zlib"))) {
      return std::unexpected("MP4 compressed movie box (cmov) at byte " + std::to_string(pos) + " is not read");
    }
  }
  return {};
}

// Checks the elementary stream descriptor box (esds) at `pos`, whose payload
// starts at `body_at`, as the reader reads it once a track is begun: version
// and flags, an ES descriptor, then a decoder configuration descriptor, in
// which a decoder specific info descriptor states the length of the codec's
// configuration. The reader allocates that length, up to 2^28 - 1 bytes,
// before it reads the bytes, and reads them from the file past the box's end
// if need be; a length the rest of the file cannot fill would have it reserve
// up to 256 MiB for a read that fails.
std::expected<void, std::string> TableWalk::check_decoder_config(size_t pos, size_t body_at) const {
  size_t at = body_at + 4;
  auto next_byte = [&]() -> uint8_t { return at < bytes.size() ? bytes[at++] : 0; };
  // A descriptor's tag, then its length in up to four groups of seven bits,
  // each but the last with its high bit set.
  auto descriptor = [&](uint8_t& tag) {
    tag = next_byte();
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t group = next_byte();
      length = (length << 7) | (group & 0x7F);
      if (!(group & 0x80)) break;
    }
    return length;
  };
  uint8_t tag = 0;
  descriptor(tag);
  at += 2;  // the ES id, or the id that stands in for the descriptor
  if (tag == 0x03) {
    // Stream dependence, URL and OCR stream flags name the fields that follow.
    const uint8_t flags = next_byte();
    if (flags & 0x80) at += 2;
    if (flags & 0x40) at += next_byte();
    if (flags & 0x20) at += 2;
  }
  descriptor(tag);
  if (tag != 0x04) return {};
  at += 13;  // object type, stream type, buffer size, maximum and average bit rates
  const uint32_t length = descriptor(tag);
  const size_t left = bytes.size() - std::min(bytes.size(), at);
  if (tag != 0x05 || length <= left) return {};
  return std::unexpected("MP4 esds box at byte " + std::to_string(pos) + " states a decoder configuration of " +
                         std::to_string(length) + " bytes, more than the " + std::to_string(left) +
                         " bytes of the data after it");
}

// Checks a box of type `type` at `pos` whose payload is `bytes[body_at, end)`.
std::expected<void, std::string> TableWalk::check_box(std::string_view type, size_t pos, size_t body_at, size_t end,
                                                      int depth) {
  const std::span<const uint8_t> body = bytes.subspan(body_at, end - body_at);
  if (auto noted_load = note_load(type, pos, body_at, end); !noted_load) return noted_load;
  if (is_container(type)) return check_tables_in(body_at, end, depth + 1, type);
  if (type == "esds" && !load.tracks.empty()) return check_decoder_config(pos, body_at);
  if (type == "meta") {
    // FFmpeg looks for the handler box in steps of four bytes and reads the
    // boxes from it on.
    for (size_t at = 0; body.size() - at > 8; at += 4) {
      if (std::string_view(reinterpret_cast<const char*>(body.data() + at), 4) == "hdlr") {
        return check_tables_in(body_at + at - 4, end, depth + 1, type);
      }
    }
    return {};
  }
  if (type == "stsd") {
    // Version and flags, a count, then the sample descriptions. FFmpeg
    // bounds a description by its size alone, not by this box. One that runs
    // past the end of the file is damaged: the reader cannot skip a box in it
    // that runs past the end too, and reads the boxes within that box instead.
    size_t entry = body_at + 8;
    while (entry < end && end - entry >= 8) {
      auto entry_end = check_sample_entry(entry, depth);
      if (!entry_end) return std::unexpected(entry_end.error());
      if (*entry_end == 0) break;
      entry = *entry_end;
    }
    return {};
  }
  // A count cut off by the end of the file reads with zeros for the bytes
  // missing: 0x08 0x00 0x21 at the end is a count of 134,226,176.
  std::array<uint8_t, 16> fields{};
  std::copy_n(bytes.begin() + body_at, std::min(fields.size(), bytes.size() - body_at), fields.begin());
  const std::optional<TableLayout> layout = table_layout(type, fields);
  if (!layout) return {};
  const uint32_t count = field(body_at + layout->count_at);
  if (layout->counts_samples_of_the_file) {
    if (count <= bytes.size()) return {};
    return std::unexpected("MP4 " + std::string(type) + " box at byte " + std::to_string(pos) + " states " +
                           std::to_string(count) + " samples, more than the " + std::to_string(bytes.size()) +
                           " bytes of the file hold");
  }
  const size_t entries_at = layout->count_at + 4 + layout->fields_after_count;
  const uint64_t held = body.size() > entries_at ? body.size() - entries_at : 0;
  if ((static_cast<uint64_t>(count) * layout->entry_bits + 7) / 8 <= held) return {};
  return std::unexpected("MP4 " + std::string(type) + " box at byte " + std::to_string(pos) +
                         " states an entry count of " + std::to_string(count) + ", more than its " +
                         std::to_string(held) + " bytes of entries hold");
}

// Checks the sample description at `entry` in a sample description box at
// `depth`; gives where it ends, or 0 where it is too short to be one.
std::expected<size_t, std::string> TableWalk::check_sample_entry(size_t entry, int depth) {
  const size_t size = read_be32(bytes.data() + entry);
  if (size < 8) return 0;
  if (size > bytes.size() - entry) {
    return std::unexpected("MP4 sample description at byte " + std::to_string(entry) +
                           " runs past the end of the data");
  }
  const size_t entry_end = entry + size;
  const std::optional<size_t> outer = description_at;
  description_at = entry;
  for (size_t children : kSampleEntryChildren) {
    if (children >= entry_end - entry) continue;
    if (auto inner = check_tables_in(entry + children, entry_end, depth + 1, "stsd"); !inner) {
      return std::unexpected(inner.error());
    }
  }
  description_at = outer;
  return entry_end;
}

// Checks the boxes in `bytes[begin, end)`, the payload of a box of type
// `parent`. A box is bounded by its parent, as FFmpeg bounds it.
std::expected<void, std::string> TableWalk::check_tables_in(size_t begin, size_t end, int depth,
                                                            std::string_view parent) {
  if (depth > kMaxDepth || !walked.insert(begin).second) return {};
  size_t pos = begin;
  while (pos < end && end - pos >= 8) {
    const std::string_view stated(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
    const std::string_view type = read_as(stated, pos);
    if ((type == "trak" || type == "mdat") && parent != "root" && parent != "moov") {
      // Where the boxes are a sample description's, the reader goes on to
      // read the next description from there. The boxes may be a guess, so
      // such a description running past the end is not refused.
      if (parent != "stsd" || read_be32(bytes.data() + pos) > bytes.size() - pos) return {};
      auto next = check_sample_entry(pos, depth - 1);
      if (!next) return std::unexpected(next.error());
      return {};
    }
    // Only a movie box in the top level is surely read: the reader may never
    // reach one deeper (as in a wave box, which it reads only in a track).
    if (type == "moov" && parent == "root") met_movie = true;
    // The reader may read a movie box among a sample description's boxes,
    // and begin tracks in it that take the counts of the boxes after the
    // description; where the boxes start there is a guess, so which track
    // takes them would be too. No genuine file holds one there.
    if (type == "moov" && description_at) {
      return std::unexpected("MP4 sample description at byte " + std::to_string(*description_at) +
                             " holds a movie box at byte " + std::to_string(pos));
    }
    uint64_t size = read_be32(bytes.data() + pos);
    size_t header = 8;
    if (size == 1 && end - pos >= 16) {  // a 64-bit size follows the type
      size = (static_cast<uint64_t>(read_be32(bytes.data() + pos + 8)) << 32) | read_be32(bytes.data() + pos + 12);
      header = 16;
    } else if (size == 0) {
      size = end - pos;  // the last box, running to the end
    }
    if (size < header) return {};
    const size_t box_end = size > end - pos ? end : pos + size;
    if (boxes_left-- == 0) {
      return std::unexpected("MP4 boxes overlap: walking them meets more boxes than the " +
                             std::to_string(bytes.size()) + " bytes hold");
    }
    if (auto checked = check_box(type, pos, pos + header, box_end, depth); !checked) return checked;
    pos = box_end;
  }
  return {};
}

// The fragments that the track fragment random access boxes (tfra) name.
// The reader may look for them, outside its walk of the boxes, in the box
// at the offset from the end that the last four bytes state, where that box
// is an mfra box of that size, and reads the tfra boxes there one after the
// other, each from where the last one's size leads and each up to the end of
// the file.
uint64_t random_access_records(std::span<const uint8_t> bytes) {
  if (bytes.size() < 16) return 0;
  const size_t stated = read_be32(bytes.data() + bytes.size() - 4);
  if (stated < 16 || stated > bytes.size()) return 0;
  const size_t at = bytes.size() - stated;
  auto type_at = [bytes](size_t pos) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
  };
  if (read_be32(bytes.data() + at) != stated || type_at(at) != "mfra") return 0;
  uint64_t records = 0;
  size_t pos = at + 8;
  while (bytes.size() - pos >= 24 && type_at(pos) == "tfra") {
    // Version and flags, the track id and the field lengths, then the count.
    // Each entry holds a time and an offset, then three numbers of 1 to 4
    // bytes each.
    const uint8_t version = bytes[pos + 8];
    const uint32_t lengths = read_be32(bytes.data() + pos + 16);
    const size_t entry = (version == 1 ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3;
    const size_t entries_at = pos + 24;
    const uint64_t held = (bytes.size() - std::min(bytes.size(), entries_at)) / entry + 1;
    records += std::min<uint64_t>(read_be32(bytes.data() + pos + 20), held);
    const size_t size = read_be32(bytes.data() + pos);
    if (size == 0 || size > bytes.size() - pos) break;
    pos += size;
  }
  return records;
}

}  // namespace

std::expected<void, std::string> check_mp4_boxes(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t left = bytes.size() - pos;
    uint64_t size = left >= 8 ? read_be32(bytes.data() + pos) : 0;
    if (left >= 8 && size == 0) return {};  // the last box, running to the end
    if (left >= 16 && size == 1) {  // a 64-bit size follows the type
      size = (static_cast<uint64_t>(read_be32(bytes.data() + pos + 8)) << 32) | read_be32(bytes.data() + pos + 12);
    }
    if (size < 8 || size > left) {
      return std::unexpected("MP4 box runs past the end of the data at byte " + std::to_string(pos));
    }
    pos += size;
  }
  return {};
}

std::expected<void, std::string> check_mp4_table_counts(std::span<const uint8_t> bytes) {
  TableWalk walk{bytes, {}, bytes.size() + 1024, {}, {}};
  const size_t start = std::min(leading_id3v2_tags_size(bytes), bytes.size());
  if (auto walked = walk.check_tables_in(start, bytes.size(), 0, "root"); !walked) return walked;
  if (!walk.met_movie) {
    walk.retry = true;
    walk.walked.clear();
    walk.noted.clear();
    walk.boxes_left = bytes.size() + 1024;
    if (auto walked = walk.check_tables_in(start, bytes.size(), 0, "root"); !walked) return walked;
  }
  const uint64_t random_access = random_access_records(bytes);
  walk.load.fragment_records += random_access;
  walk.load.fragment_references += random_access;
  return check_mp4_reader_load(walk.load, bytes.size());
}

}  // namespace wkz::media
