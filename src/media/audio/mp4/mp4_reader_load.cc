#include "media/audio/mp4/mp4_reader_load.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace wkz::media {
namespace {

// An index entry (24 bytes) and a composition offset (8) per sample, and the
// copy of both that applying an edit list makes while the first is alive.
constexpr uint64_t kIndexedSampleBytes = 64;
// A copy of the track's default encryption record with its key id and IV,
// and the pointer to it: about 490 bytes measured.
constexpr uint64_t kEncryptionEntryBytes = 512;
// Per fragment record: its entry (32 bytes) and one of 56 per track.
constexpr uint64_t kFragmentRecordBytes = 32;
constexpr uint64_t kFragmentTrackBytes = 56;
// Per track: the decoder that probing the tracks opens for it (about 0.8 MB
// measured for AAC).
constexpr uint64_t kTrackBytes = uint64_t{1} << 20;
// An int per sample that an HEVC track's composition offsets and sync sample
// groups count, and a zeroed pointer per metadata key.
constexpr uint64_t kUnrolledSampleBytes = 4;
constexpr uint64_t kMetadataKeyBytes = 8;
// A track indexed by chunk takes an entry for each piece of a chunk: 1,024
// samples, or fewer where its sample description states more than one
// sample per frame, but never fewer than 160.
constexpr uint64_t kFewestSamplesPerChunkPiece = 160;
// A chapter: its record and metadata, and a title of up to 64 KiB.
constexpr uint64_t kChapterBytes = 256 + 65536;
// A packet's bytes, held by the parser of a stream whose bytes begin no
// frame until the stream ends, in a buffer that grows by copying: the old
// buffer and the new one are alive at once (2.1 to 2.8 times the packets'
// bytes measured at the peak).
constexpr uint64_t kPacketByteBytes = 3;
// An ALAC decoder's buffers per sample of a frame: three of 32-bit samples
// for each of up to two channels.
constexpr uint64_t kAlacFrameSampleBytes = 3 * 4 * 2;

// The reader may take this much for any input, and this much more per byte.
// A genuine file holds a byte or more per sample (8-bit mono PCM is the
// densest), so its index takes at most about 64 bytes per input byte, twice
// that with a second edit.
constexpr uint64_t kLoadAllowance = uint64_t{64} << 20;
constexpr uint64_t kLoadPerInputByte = 128;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Each packet read looks at the next sample of every track, a rescaling that
// costs about as much as this many steps over fragment records.
constexpr uint64_t kStepsPerTrackPerSample = 4;

// The steps allowed for any input, and the square of the input size divided
// by this. A genuine file takes about samples x tracks steps, and a
// fragmented one about (fragments x tracks)^2 more; its samples and
// fragments take a byte and a hundred bytes or more each, and each track
// some hundreds, so it stays far within the bound. 64 KiB may take some 66
// million steps, about 0.2 s.
constexpr uint64_t kStepAllowance = uint64_t{32} << 20;
constexpr uint64_t kInputBytesSquaredPerStep = 128;

}  // namespace

namespace {

// The index entries of a track: one per sample its sample size boxes state,
// or, indexed by chunk, one per piece of each chunk, whichever is more.
unsigned __int128 track_index_entries(const Mp4ReaderLoad::Track& track) {
  const uint64_t pieces_per_chunk =
      (track.most_samples_per_chunk + kFewestSamplesPerChunkPiece - 1) / kFewestSamplesPerChunkPiece;
  return std::max<unsigned __int128>(track.samples, static_cast<unsigned __int128>(track.chunks) * pieces_per_chunk);
}

// The index entries of every track and run, each track's again for each edit.
unsigned __int128 indexed_samples(const Mp4ReaderLoad& load) {
  unsigned __int128 samples = load.fragment_samples;
  for (const Mp4ReaderLoad::Track& track : load.tracks) {
    samples += track_index_entries(track) * std::max<uint64_t>(track.edits, 1);
  }
  return samples;
}

// The chapters that each chapter reference makes or finds again (the
// index entries of the first track of the id it names, again for each
// edit), summed over the references and at most for one of them.
struct ChapterCounts {
  unsigned __int128 made = 0;
  unsigned __int128 most = 0;
};

ChapterCounts chapter_counts(const Mp4ReaderLoad& load) {
  ChapterCounts counts;
  if (load.chapter_track_ids.empty()) return counts;
  std::unordered_map<uint32_t, const Mp4ReaderLoad::Track*> first_of_id;
  for (const Mp4ReaderLoad::Track& track : load.tracks) first_of_id.try_emplace(track.id, &track);
  for (const uint32_t id : load.chapter_track_ids) {
    const auto found = first_of_id.find(id);
    if (found == first_of_id.end()) continue;
    const unsigned __int128 chapters =
        track_index_entries(*found->second) * std::max<uint64_t>(found->second->edits, 1);
    counts.made += chapters;
    counts.most = std::max(counts.most, chapters);
  }
  return counts;
}

// The bytes of every packet the reader reads, each at most the input's size:
// each track's again for each edit. Indexed by chunk, a track's packets are
// pieces of its chunks, as many bytes as the chunks' samples.
unsigned __int128 packet_bytes(const Mp4ReaderLoad& load, size_t input_bytes) {
  using Wide = unsigned __int128;
  Wide bytes = load.fragment_sample_bytes;
  for (const Mp4ReaderLoad::Track& track : load.tracks) {
    const Wide chunk_bytes =
        std::min<Wide>(Wide{track.most_samples_per_chunk} * track.constant_sample_size, input_bytes);
    const Wide track_bytes = std::max<Wide>(track.sample_bytes, chunk_bytes * track.chunks);
    bytes += track_bytes * std::max<uint64_t>(track.edits, 1);
  }
  return bytes;
}

unsigned __int128 unrolled_samples(const Mp4ReaderLoad& load) {
  using Wide = unsigned __int128;
  Wide samples = 0;
  for (const Mp4ReaderLoad::Track& track : load.tracks) {
    if (track.has_sync_groups) samples += Wide{track.composition_offset_samples} + track.sync_group_samples;
  }
  return samples;
}

}  // namespace

uint64_t mp4_reader_load_bytes(const Mp4ReaderLoad& load, size_t input_bytes) {
  using Wide = unsigned __int128;
  const Wide samples = indexed_samples(load);
  const Wide encryption = static_cast<Wide>(load.encryption_entries) * kEncryptionEntryBytes;
  const Wide fragments =
      static_cast<Wide>(load.fragment_records) * (kFragmentRecordBytes + kFragmentTrackBytes * load.tracks.size());
  const Wide bytes = samples * kIndexedSampleBytes + encryption + fragments + Wide{kTrackBytes} * load.tracks.size() +
                     unrolled_samples(load) * kUnrolledSampleBytes +
                     static_cast<Wide>(load.metadata_keys) * kMetadataKeyBytes +
                     chapter_counts(load).most * kChapterBytes + packet_bytes(load, input_bytes) * kPacketByteBytes +
                     static_cast<Wide>(load.decoder_frame_samples) * kAlacFrameSampleBytes;
  return static_cast<uint64_t>(std::min<Wide>(bytes, std::numeric_limits<uint64_t>::max()));
}

uint64_t mp4_reader_steps(const Mp4ReaderLoad& load, size_t input_bytes) {
  using Wide = unsigned __int128;
  const Wide tracks = std::max<uint64_t>(load.tracks.size(), 1);
  // Each chapter's title is read up to a zero byte, at most the input, and
  // its number looked for among the chapters made.
  const ChapterCounts chapters = chapter_counts(load);
  const Wide steps = (static_cast<Wide>(load.fragment_runs) * load.fragment_references +
                      indexed_samples(load) * kStepsPerTrackPerSample) *
                         tracks +
                     unrolled_samples(load) + chapters.made * (chapters.most + input_bytes);
  return static_cast<uint64_t>(std::min<Wide>(steps, std::numeric_limits<uint64_t>::max()));
}

std::expected<void, std::string> check_mp4_reader_load(const Mp4ReaderLoad& load, size_t input_bytes) {
  if (load.fragmented) {
    for (const Mp4ReaderLoad::Track& track : load.tracks) {
      if (track.has_track_id) continue;
      return std::unexpected("MP4 trak box at byte " + std::to_string(track.at) +
                             " has no track header with a track id, in a file with movie fragments");
    }
  }
  if (load.fragment_before_track_id) {
    const auto [track_at, fragment_at] = *load.fragment_before_track_id;
    return std::unexpected("MP4 trak box at byte " + std::to_string(track_at) +
                           " has no track header with a track id before the movie fragment at byte " +
                           std::to_string(fragment_at));
  }
  const auto size = static_cast<uint64_t>(input_bytes);
  const uint64_t allowed = kLoadAllowance + kLoadPerInputByte * size;
  if (const uint64_t needed = mp4_reader_load_bytes(load, input_bytes); needed > allowed) {
    return std::unexpected("MP4 boxes state more than " + std::to_string(input_bytes) +
                           " bytes of input may make the reader index: about " + std::to_string(needed / kMiB) +
                           " MiB for their tracks, samples, edits, encryption entries and fragments, where " +
                           std::to_string(allowed / kMiB) + " MiB are allowed");
  }
  const uint64_t steps_allowed = kStepAllowance + size * size / kInputBytesSquaredPerStep;
  if (const uint64_t steps = mp4_reader_steps(load, input_bytes); steps > steps_allowed) {
    return std::unexpected("MP4 boxes state " + std::to_string(load.tracks.size()) + " tracks and " +
                           std::to_string(load.fragment_runs) + " fragment runs over " +
                           std::to_string(load.fragment_references) + " fragment references: about " +
                           std::to_string(steps) + " steps for the reader, more than the " +
                           std::to_string(steps_allowed) + " that " + std::to_string(input_bytes) +
                           " bytes of input allow");
  }
  return {};
}

}  // namespace wkz::media
