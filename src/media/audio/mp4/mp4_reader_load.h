// What FFmpeg's MP4 reader will build from the counts a file's boxes state:
// an index entry per sample of each track and fragment run (again for each
// entry of a track's edit list), an allocation per sample encryption entry,
// per fragment a record for every track, a pointer per metadata key, a
// chapter with its title per index entry of a chapter track, the buffers
// an ALAC decoder takes for the frame length it is told, and the packets'
// bytes, which a parser holds while they begin no frame. None of it
// needs the bytes the counts describe to be present (every sample may name
// the same bytes), so 2 KB can state gigabytes of it. Probing the tracks
// opens a decoder for each. And the steps it takes over them: for each
// packet, a look at every track's next sample, and for each fragment run, at
// every track's record of each fragment that a reference names ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wkz::media {

struct Mp4ReaderLoad {
  struct Track {
    size_t at = 0;             // the trak box's offset
    uint64_t samples = 0;      // stated by its sample size boxes
    // The bytes those samples state, each at most the input's size, and the
    // size its sample size box gives every sample (0 where each has its own).
    uint64_t sample_bytes = 0;
    uint64_t constant_sample_size = 0;
    uint64_t edits = 0;        // entries of its edit lists
    bool has_track_id = false;  // a track header gave it an id the reader keeps
    uint32_t id = 0xFFFFFFFF;   // as the reader takes it: none reads as -1
    // Audio whose one time-to-sample entry has a duration of 1 is indexed by
    // chunk, in pieces of at least 160 samples, whatever its sample size boxes
    // state: the chunks its chunk offset boxes state, and the most samples a
    // chunk takes in its sample-to-chunk boxes.
    uint64_t chunks = 0;
    uint64_t most_samples_per_chunk = 0;
    // The samples its composition offset entries and sync sample groups
    // count, each of which the reader unrolls into an int for an HEVC track
    // with sync sample groups.
    uint64_t composition_offset_samples = 0;
    uint64_t sync_group_samples = 0;
    bool has_sync_groups = false;
  };
  std::vector<Track> tracks;        // in the order the reader makes them
  uint64_t fragment_samples = 0;    // over every track fragment run
  uint64_t fragment_sample_bytes = 0;  // the bytes they state, each at most the input's size
  uint64_t encryption_entries = 0;  // per-sample encryption entries (senc, saiz)
  uint64_t fragment_records = 0;    // fragments and the references to them (moof, sidx, tfra)
  uint64_t fragment_references = 0;  // of those, the references (sidx, tfra)
  uint64_t fragment_runs = 0;        // trun boxes
  uint64_t metadata_keys = 0;        // stated by key boxes, a zeroed pointer each
  // The samples per frame that ALAC configurations state, for which each
  // track's decoder allocates its buffers when it opens.
  uint64_t decoder_frame_samples = 0;
  // The track ids that chapter references (chap) name. For each, the reader
  // makes a chapter of each index entry of the first track of that id,
  // reading its title (up to 64 KiB, from the entry's bytes on to a zero
  // byte) and looking for a chapter of the same number among those it has.
  std::vector<uint32_t> chapter_track_ids;
  bool fragmented = false;           // a moof box is read
  // The first track that had no track id when a movie fragment was read, and
  // that fragment's offset.
  std::optional<std::pair<size_t, size_t>> fragment_before_track_id;
};

// The bytes of memory the reader is estimated to take for `load` of
// `input_bytes` of input, at most.
uint64_t mp4_reader_load_bytes(const Mp4ReaderLoad& load, size_t input_bytes);

// The steps the reader is estimated to take over the tracks' samples, the
// fragment records and the chapters of `input_bytes` of input, at most.
uint64_t mp4_reader_steps(const Mp4ReaderLoad& load, size_t input_bytes);

// Checks `load` against what `input_bytes` of input may make the reader
// take, in memory and in steps, and refuses a
// fragmented file with a track that has no track id, or none yet when a
// fragment is read: FFmpeg cannot index that fragment and then walks some
// 2^30 empty slots per fragment run. The error describes what is refused.
std::expected<void, std::string> check_mp4_reader_load(const Mp4ReaderLoad& load, size_t input_bytes);

}  // namespace wkz::media
