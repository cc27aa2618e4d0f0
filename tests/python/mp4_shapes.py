"""Hand-made MP4 inputs of at most 64 KiB that state far more than their bytes
hold, built from a short M4A that ffmpeg writes, and the box surgery they need.

Each builder takes the bytes of an ffmpeg M4A (0.1 s or more of AAC, `moov`
after `mdat`, as ffmpeg writes it by default; fragmented where named) and
returns the altered file. Used by the peak-memory and decode tests, the fuzz
seeds and bench/mp4_limits.py.
"""

import struct
import subprocess
import zlib

# 99% of what a 64 KiB input may make the reader index (64 MiB and 128 bytes
# per input byte), in bytes, less its one track's 1 MiB: the shapes "at the
# limit" state this much.
AT_LIMIT = ((64 << 20) + 128 * 65536 - (1 << 20)) * 99 // 100
# A sample takes 64 bytes of it and three times its bytes: one byte for the
# samples of constant_sample_size and repeated_edits, and for fragment_runs
# the 514 that ffmpeg's fragment header gives.
ONE_BYTE_SAMPLE = 64 + 3
FRAGMENT_SAMPLE = 64 + 3 * 514

# Boxes whose payload is a run of boxes.
CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"mvex", b"moof", b"traf", b"dinf", b"udta"}


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def parse(data):
    """The boxes of `data` as [type, payload or children] lists, containers opened."""
    boxes, pos = [], 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        payload = data[pos + 8:pos + size]
        boxes.append([kind, parse(payload) if kind in CONTAINERS else payload])
        pos += size
    return boxes


def write(boxes):
    return b"".join(box(kind, write(body) if isinstance(body, list) else body) for kind, body in boxes)


def find(boxes, *path):
    """The first box along `path` of types, as its [type, body] list."""
    for kind, body in boxes:
        if kind == path[0]:
            found = [kind, body]
            return found if len(path) == 1 else find(body, *path[1:])
    raise KeyError(path)


def replace(children, kind, new_boxes):
    """`children` with the first box of `kind` replaced by `new_boxes`."""
    at = next(i for i, (k, _) in enumerate(children) if k == kind)
    children[at:at + 1] = new_boxes


def padded(data, size):
    """`data` with a `free` box at the end that brings it to `size` bytes."""
    assert len(data) + 8 <= size, (len(data), size)
    return data + box(b"free", bytes(size - len(data) - 8))


def ffmpeg_m4a(path, movflags=None, duration=0.1, codec="aac", sample_rate=16000):
    args = ["-movflags", movflags] if movflags else []
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate={sample_rate}:duration={duration}", "-ac", "1", "-c:a", codec,
                    *args, str(path)], check=True)
    return path.read_bytes()


def ffmpeg_silent_m4a(path):
    """0.5 s of silent AAC at 16 kHz, whose frames take a few bytes each."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                    "-t", "0.5", "-c:a", "aac", str(path)], check=True)
    return path.read_bytes()


def ffmpeg_ac3_fragments(path):
    """A fragmented MP4 of 0.2 s of AC-3, which FFmpeg's reader parses."""
    return ffmpeg_m4a(path, "frag_keyframe+empty_moov+delay_moov", 0.2, "ac3", 48000)


def stbl_of(boxes):
    return find(boxes, b"moov", b"trak", b"mdia", b"minf", b"stbl")[1]


def fragment_runs(fragmented, runs=1000, samples=65536, size=65536):
    """A fragmented M4A whose first track fragment holds `runs` runs that name
    no per-sample field, each counting `samples` samples."""
    boxes = parse(fragmented)
    traf = find(boxes, b"moof", b"traf")[1]
    replace(traf, b"trun", [[b"trun", struct.pack(">II", 0, samples)]] * runs)
    return padded(write(boxes), size)


def constant_sample_size(m4a, samples=80_000_000, ctts=False):
    """An M4A whose one track states `samples` samples of one byte each in one
    chunk (the sample size box gives one size for all), one duration for all,
    and with `ctts` one composition offset entry over them."""
    boxes = parse(m4a)
    stbl = stbl_of(boxes)
    for kind, payload in [(b"stts", struct.pack(">IIII", 0, 1, samples, 1024)),
                          (b"stsc", struct.pack(">IIIII", 0, 1, 1, samples, 1)),
                          (b"stsz", struct.pack(">III", 0, 1, samples))]:
        replace(stbl, kind, [[kind, payload]])
    if ctts:
        stbl.append([b"ctts", struct.pack(">IIII", 0, 1, samples, 0)])
    return write(boxes)


def stream_encryption_entries(m4a, samples=1_000_000):
    """An M4A whose sample table holds a track encryption box (not protected by
    default, per-sample IV size 0) and a sample encryption box stating
    `samples` entries, each of no bytes."""
    boxes = parse(m4a)
    stbl = stbl_of(boxes)
    tenc = struct.pack(">I", 0) + bytes([0, 0, 0, 0]) + bytes(range(16))  # reserved, pattern, protected, IV size, KID
    stbl.append([b"tenc", tenc])
    stbl.append([b"senc", struct.pack(">II", 0, samples)])
    return write(boxes)


def repeated_edits(m4a, edits=4000, samples=20000):
    """An M4A whose track states `samples` one-byte samples (as
    constant_sample_size) and an edit list of `edits` entries, each over all
    of them."""
    boxes = parse(constant_sample_size(m4a, samples))
    trak = find(boxes, b"moov", b"trak")[1]
    entries = struct.pack(">iii", samples * 1024, 0, 0x10000) * edits  # duration, media time, rate 1
    elst = struct.pack(">II", 0, edits) + entries
    trak[:] = [item for item in trak if item[0] != b"edts"]
    trak.insert(1, [b"edts", [[b"elst", elst]]])
    return write(boxes)


def compressed_movie(m4a, samples=16_000_000):
    """An M4A whose movie box is a compressed movie (`cmov`, zlib) holding
    its sample table with a sample size table of `samples` entries."""
    boxes = parse(m4a)
    stbl = stbl_of(boxes)
    replace(stbl, b"stsz", [[b"stsz", struct.pack(">III", 0, 0, samples) + bytes(4 * samples)]])
    replace(stbl, b"stts", [[b"stts", struct.pack(">IIII", 0, 1, samples, 1024)]])
    replace(stbl, b"stsc", [[b"stsc", struct.pack(">IIIII", 0, 1, 1, samples, 1)]])
    moov = write([find(boxes, b"moov")])
    compressed = zlib.compress(moov, 9)
    cmov = box(b"dcom", b"zlib") + box(b"cmvd", struct.pack(">I", len(moov)) + compressed)
    replace(boxes, b"moov", [[b"moov", [[b"cmov", cmov]]]])
    return write(boxes)


def empty_track_appended(fragmented):
    """A fragmented M4A (one fragment per frame) with an empty `trak` box, no
    track header in it, appended to its movie box."""
    boxes = parse(fragmented)
    find(boxes, b"moov")[1].append([b"trak", []])
    return write(boxes)


def references_ahead(tracks=800, references=800, runs=1200):
    """A fragmented MP4 written from scratch: `tracks` tracks of a track
    header each, a segment index naming `references` fragments ahead, then
    one fragment whose track fragment (of the last track) holds `runs` runs
    of one sample. FFmpeg's reader looks at every track's record of every
    fragment named ahead for each run."""
    headers = b"".join(box(b"trak", full_box(b"tkhd", 0, 0, struct.pack(">IIII", 0, 0, i + 1, 0)))
                       for i in range(tracks))
    defaults = box(b"mvex", full_box(b"trex", 0, 0, struct.pack(">IIIII", tracks, 1, 1, 1, 0)))  # duration, size 1
    header = full_box(b"mvhd", 0, 0, struct.pack(">IIII", 0, 0, 1000, 0) + bytes(80))
    moov = box(b"moov", header + headers + defaults)
    # Reference ID, timescale, earliest time, first offset, reserved, count; then size, duration, flags.
    entries = struct.pack(">III", 100, 10, 0x90000000) * references
    sidx = full_box(b"sidx", 0, 0, struct.pack(">IIIIHH", tracks, 1000, 0, 70000, 0, references) + entries)
    traf = box(b"traf", full_box(b"tfhd", 0, 0, struct.pack(">I", tracks)) +
               full_box(b"trun", 0, 0, struct.pack(">I", 1)) * runs)
    return box(b"ftyp", b"isom\0\0\0\0isom") + moov + sidx + box(b"moof", traf)


def many_audio_tracks(silent, tracks=95, frames=4000):
    """An M4A of `tracks` AAC tracks made from `silent` (an ffmpeg M4A of AAC
    silence, whose frames after the first take 4 bytes), each reading the
    same `frames` silent frames from one media data box."""
    boxes = parse(silent)
    stbl = stbl_of(boxes)
    stco = find(stbl, b"stco")[1]
    first = struct.unpack(">I", stco[8:12])[0]
    frame = silent[first + 21:first + 25]  # the second frame
    assert struct.unpack(">I", find(stbl, b"stsz")[1][16:20])[0] == 4
    head = write([boxes[0]])
    for kind, payload in [(b"stts", struct.pack(">IIII", 0, 1, frames, 1024)),
                          (b"stsc", struct.pack(">IIIII", 0, 1, 1, frames, 1)),
                          (b"stsz", struct.pack(">III", 0, 4, frames)),
                          (b"stco", struct.pack(">III", 0, 1, len(head) + 8))]:
        replace(stbl, kind, [[kind, payload]])
    moov = find(boxes, b"moov")[1]
    trak = find(boxes, b"moov", b"trak")
    trak[1] = [item for item in trak[1] if item[0] != b"edts"]
    copies = []
    for i in range(tracks):
        header = find(trak[1], b"tkhd")[1]
        copies.append([b"trak", [[b"tkhd", header[:12] + struct.pack(">I", i + 1) + header[16:]],
                                 *[item for item in trak[1] if item[0] != b"tkhd"]]])
    moov[:] = [item for item in moov if item[0] not in (b"udta", b"trak")] + copies
    return head + box(b"mdat", frame * frames) + write([[b"moov", moov]])


def edits_over_a_nested_track(m4a, edits=4000, samples=20000):
    """repeated_edits with an empty `trak` box in the track's data information
    box, before its sample table: FFmpeg's reader stops reading that box there
    and begins no track."""
    boxes = parse(repeated_edits(m4a, edits, samples))
    find(boxes, b"moov", b"trak", b"mdia", b"minf", b"dinf")[1].insert(0, [b"trak", []])
    return write(boxes)


def movie_as_free(data):
    """The file with its movie box typed `free`: finding no movie box, FFmpeg's
    reader reads the file again and takes a free box that begins with a movie
    header for the movie box."""
    boxes = parse(data)
    for item in boxes:
        if item[0] == b"moov":
            item[:] = [b"free", write(item[1])]
    return write(boxes)


def track_id_after_fragments(fragmented):
    """A fragmented M4A (one fragment per frame) with an empty `trak` box
    appended to its movie box and, after the fragments, a track header that
    FFmpeg's reader gives that track."""
    boxes = parse(fragmented)
    find(boxes, b"moov")[1].append([b"trak", []])
    boxes.append([b"tkhd", struct.pack(">IIIII", 0, 0, 0, 2, 0) + bytes(64)])
    return write(boxes)


def chunk_indexed(m4a, chunks=42, samples_per_chunk=0x7FFFFC00):
    """An M4A whose one time-to-sample entry has a duration of 1, so that FFmpeg
    indexes its audio by chunk, in pieces of 1,024 samples: `chunks` chunks of
    `samples_per_chunk` samples each, at the first chunk's offset; its sample
    size box states one sample."""
    boxes = parse(m4a)
    stbl = stbl_of(boxes)
    offset = find(stbl, b"stco")[1][8:12]
    for kind, payload in [(b"stts", struct.pack(">IIII", 0, 1, 1, 1)),
                          (b"stsc", struct.pack(">IIIII", 0, 1, 1, samples_per_chunk, 1)),
                          (b"stsz", struct.pack(">III", 0, 1, 1)),
                          (b"stco", struct.pack(">II", 0, chunks) + offset * chunks)]:
        replace(stbl, kind, [[kind, payload]])
    return write(boxes)


def hevc_sync_offsets(m4a, samples=250_000_000):
    """An M4A with a second track of HEVC video holding no samples, a sync
    sample group and one composition offset entry counting `samples` samples,
    which FFmpeg's reader unrolls into an int each."""
    visual = bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HHIII", 64, 64, 0x480000, 0x480000, 0) + \
        struct.pack(">H", 1) + bytes(32) + struct.pack(">Hh", 24, -1)
    stbl = [[b"stsd", struct.pack(">II", 0, 1) + box(b"hvc1", visual)],
            [b"ctts", struct.pack(">IIII", 0, 1, samples, 0)],
            [b"sbgp", b"\0\0\0\0sync" + struct.pack(">III", 1, 1, 1)]]
    mdia = [[b"mdhd", struct.pack(">IIIII", 0, 0, 0, 1000, 0) + bytes(4)],
            [b"hdlr", b"\0\0\0\0\0\0\0\0vide" + bytes(13)],
            [b"minf", [[b"stbl", stbl]]]]
    boxes = parse(m4a)
    find(boxes, b"moov")[1].append([b"trak", [[b"tkhd", struct.pack(">IIIII", 3, 0, 0, 2, 0) + bytes(64)],
                                              [b"mdia", mdia]]])
    return write(boxes)


def metadata_keys(m4a, keys=200_000_000):
    """An M4A whose movie box holds QuickTime metadata (a handler of type mdta)
    with a key box stating `keys` keys, for which FFmpeg's reader zeroes a
    pointer each."""
    boxes = parse(m4a)
    meta = full_box(b"hdlr", 0, 0, b"\0\0\0\0mdta" + bytes(13)) + full_box(b"keys", 0, 0, struct.pack(">I", keys))
    find(boxes, b"moov")[1].append([b"meta", struct.pack(">I", 0) + meta])
    return write(boxes)


def sample_description_past_the_end(m4a, samples=1_000_000):
    """stream_encryption_entries with the track's sample description stating a
    size past the end of the file and the next sample table box one past it
    too: FFmpeg's reader cannot skip that box and reads the boxes within it,
    the sample encryption box among them, as the description's."""
    data = stream_encryption_entries(m4a, samples)
    entry = data.index(b"mp4a") - 4
    data = data[:entry] + struct.pack(">I", 0x01000000) + data[entry + 4:]
    table = data.index(b"stts") - 4
    return data[:table] + struct.pack(">I", 0x10000) + data[table + 4:]


def chapter_references(m4a, chapters=2000, references=2000):
    """An M4A whose track names a chapter track `references` times; the chapter
    track holds `chapters` chapters of an empty title, each in a chunk of its
    own, every chunk at the same two zero bytes at the end of the file. FFmpeg's
    reader makes the chapters once per reference, looking for each among those
    it has made."""
    def build(zeros_at):
        stbl = [[b"stsd", struct.pack(">II", 0, 1) + box(b"text", bytes(6) + struct.pack(">H", 1))],
                [b"stts", struct.pack(">IIII", 0, 1, chapters, 1)],
                [b"stsc", struct.pack(">IIIII", 0, 1, 1, 1, 1)],
                [b"stsz", struct.pack(">III", 0, 2, chapters)],
                [b"stco", struct.pack(">II", 0, chapters) + struct.pack(">I", zeros_at) * chapters]]
        mdia = [[b"mdhd", struct.pack(">IIIII", 0, 0, 0, 1000, chapters) + bytes(4)],
                [b"hdlr", b"\0\0\0\0\0\0\0\0text" + bytes(13)],
                [b"minf", [[b"stbl", stbl]]]]
        boxes = parse(m4a)
        find(boxes, b"moov", b"trak")[1].insert(1, [b"tref", [[b"chap", struct.pack(">I", 2) * references]]])
        find(boxes, b"moov")[1].append([b"trak", [[b"tkhd", struct.pack(">IIIII", 3, 0, 0, 2, 0) + bytes(64)],
                                                  [b"mdia", mdia]]])
        return write(boxes) + box(b"free", bytes(2))
    return build(len(build(0)) - 2)


def runs_sharing_their_bytes(fragmented, runs=3500, samples=42, size=576):
    """A fragmented M4A whose first track fragment gives every sample `size`
    bytes by default, counted from the fragment's start, and holds `runs`
    runs of `samples` samples that name no field: every run reads the same
    bytes again, and a parser holds them all where they begin no frame."""
    boxes = parse(fragmented)
    traf = find(boxes, b"moof", b"traf")[1]
    track_id = struct.unpack(">I", find(traf, b"tfhd")[1][4:8])[0]
    replace(traf, b"tfhd", [[b"tfhd", struct.pack(">III", 0x00020010, track_id, size)]])  # base is the fragment; size
    replace(traf, b"trun", [[b"trun", struct.pack(">II", 0, samples)]] * runs)
    return write(boxes)


def alac_frame_length(alac_m4a, samples=4096 * 4096):
    """An ALAC M4A whose decoder configuration states `samples` samples per
    frame (the most FFmpeg's decoder takes), for which the decoder allocates
    its buffers when it opens."""
    entry = alac_m4a.index(b"alac")
    cookie = alac_m4a.index(b"alac", entry + 4)  # the configuration box inside the sample description
    at = cookie + 8  # past the type, the version and flags
    return alac_m4a[:at] + struct.pack(">I", samples) + alac_m4a[at + 4:]


def movie_in_sample_description(m4a, edits=4000, samples=20000):
    """repeated_edits' M4A whose sample description (of version 0, its boxes
    from byte 36 on) begins its boxes with a `free` box that holds, where the
    boxes of a version 2 description would start (byte 72), a movie box with
    an empty `trak` box. FFmpeg's reader skips the free box."""
    boxes = parse(repeated_edits(m4a, edits, samples))
    stbl = stbl_of(boxes)
    stsd = next(item for item in stbl if item[0] == b"stsd")
    entry = stsd[1][8:]
    size = struct.unpack(">I", entry[:4])[0]
    hidden = box(b"free", bytes(72 - 36 - 8) + box(b"moov", box(b"trak", b"")))
    entry = struct.pack(">I", size + len(hidden)) + entry[4:36] + hidden + entry[36:]
    stsd[1] = stsd[1][:8] + entry
    return write(boxes)
