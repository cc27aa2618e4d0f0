"""Hostile audio inputs per container, built from short genuine files that
ffmpeg writes: pictures stating huge sizes, video and many audio tracks,
codec set-up data that states large tables, and Matroska content
compression. Each builder returns the bytes of one file. Used by
bench/hostile_audio.py and the track and set-up tests.

The writers here (Ogg pages, EBML elements, Vorbis bit fields) are small and
only as complete as these shapes need.
"""

import base64
import struct
import subprocess
import zlib
from pathlib import Path

from matroska_shapes import ebml_size, el, flt, lzo_zero_run  # shared with the compression shapes

# ---------------------------------------------------------------------------
# Genuine sources


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def sine(folder, name, codec, duration=0.5, rate=16000, extra=(), fmt=None):
    """A mono sine of `duration` seconds encoded with `codec` into folder/name."""
    path = Path(folder) / name
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={duration}", "-ac", "1",
           "-c:a", codec, *extra, *(["-f", fmt] if fmt else []), str(path))
    return path.read_bytes()


def tiny_png(folder):
    path = Path(folder) / "tiny.png"
    ffmpeg("-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", "-pix_fmt", "rgba64be", str(path))
    return path.read_bytes()


# ---------------------------------------------------------------------------
# PNG


def png_chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def png(width=16000, height=16000, rows=4):
    """A PNG of 16-bit RGBA stating `width` x `height` pixels, holding `rows` rows."""
    raw = (b"\x00" + bytes(width * 8)) * rows
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 6, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def restate_png(data, width=16000, height=16000):
    """`data` with every PNG header in it (as ffmpeg writes them: 16-bit RGBA)
    stating `width` x `height`, its chunk CRC mended."""
    out = bytearray(data)
    at = out.find(b"IHDR")
    while at >= 0:
        body = bytearray(out[at:at + 17])
        body[4:12] = struct.pack(">II", width, height)
        out[at:at + 17] = body
        out[at + 17:at + 21] = struct.pack(">I", zlib.crc32(bytes(body)))
        at = out.find(b"IHDR", at + 1)
    return bytes(out)


# ---------------------------------------------------------------------------
# Ogg


def _ogg_crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
        table.append(r)
    return table


_OGG_CRC = _ogg_crc_table()


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _OGG_CRC[((crc >> 24) & 0xFF) ^ byte]
    return crc


def ogg_page(serial, sequence, granule, packets, flags=0, last_open=False):
    """One page holding `packets` whole (the last one left open when
    `last_open`, a continuation follows)."""
    lacing = bytearray()
    for i, packet in enumerate(packets):
        n = len(packet)
        lacing += b"\xff" * (n // 255)
        if not (last_open and i == len(packets) - 1):
            lacing.append(n % 255)
    assert len(lacing) <= 255
    header = struct.pack("<4sBBqIII", b"OggS", 0, flags, granule, serial, sequence, 0) + bytes([len(lacing)]) + lacing
    page = bytearray(header + b"".join(packets))
    page[22:26] = struct.pack("<I", ogg_crc(page))
    return bytes(page)


def ogg_packets(data):
    """The packets of every logical stream: {serial: [(packet, granule of the
    page it ends on, or -1 when another packet ends later on that page)]}."""
    streams, partial, pos = {}, {}, 0
    while pos + 27 <= len(data):
        assert data[pos:pos + 4] == b"OggS"
        granule, serial = struct.unpack("<qI", data[pos + 6:pos + 18])
        count = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + count]
        body = pos + 27 + count
        ended = []
        current = partial.pop(serial, b"")
        for value in lacing:
            current += data[body:body + value]
            body += value
            if value < 255:
                ended.append(current)
                current = b""
        if current:
            partial[serial] = current
        out = streams.setdefault(serial, [])
        for i, packet in enumerate(ended):
            out.append((packet, granule if i == len(ended) - 1 else -1))
        pos = body
    return streams


def ogg_stream_pages(serial, packets, headers):
    """Pages of one logical stream: each of the first `headers` packets on a
    page of its own (split where longer than a page holds), then the rest in
    groups ending where a granule is stated. The first page begins the stream
    and the last ends it."""
    pages, sequence = [], 0

    def emit(group, granule):
        nonlocal sequence
        # Split a long group over continuation pages of at most 255 lacing values.
        chunks, current, values = [], [], 0
        for packet in group:
            need = len(packet) // 255 + 1
            while values + need > 255:
                room = 255 - values
                head, packet = packet[:room * 255], packet[room * 255:]
                current.append(head)
                chunks.append((current, True))
                current, values, need = [], 0, len(packet) // 255 + 1
            current.append(packet)
            values += need
        chunks.append((current, False))
        continued = False
        for i, (parts, open_end) in enumerate(chunks):
            flags = 1 if continued else 0
            pages.append([serial, sequence, granule if not open_end else -1, parts, flags, open_end])
            sequence += 1
            continued = open_end

    for i in range(min(headers, len(packets))):
        emit([packets[i][0]], 0)
    group = []
    for packet, granule in packets[headers:]:
        group.append(packet)
        if granule != -1:
            emit(group, granule)
            group = []
    if group:
        emit(group, packets[-1][1] if packets[-1][1] != -1 else 0)
    pages[0][4] |= 2
    pages[-1][4] |= 4
    return pages


def ogg_file(streams):
    """An Ogg file of logical streams, each (serial, packets, header count):
    every stream's first page first, then the other header pages, then the
    audio pages, stream after stream."""
    paged = [ogg_stream_pages(serial, packets, headers) for serial, packets, headers in streams]
    out = []
    for pages in paged:
        out.append(pages[0])
    for (serial, packets, headers), pages in zip(streams, paged):
        out += pages[1:headers]
    for (serial, packets, headers), pages in zip(streams, paged):
        out += pages[max(headers, 1):]
    return b"".join(ogg_page(serial, seq, granule, parts, flags, open_end)
                    for serial, seq, granule, parts, flags, open_end in out)


def first_stream(data):
    streams = ogg_packets(data)
    serial = next(iter(streams))
    return serial, streams[serial]


# ---------------------------------------------------------------------------
# Vorbis set-up headers


class BitReader:
    """Vorbis bit fields: least significant bit first."""

    def __init__(self, data, bit=0):
        self.data, self.bit = data, bit

    def read(self, n):
        value = 0
        for i in range(n):
            byte = self.data[self.bit >> 3]
            value |= ((byte >> (self.bit & 7)) & 1) << i
            self.bit += 1
        return value


class BitWriter:
    def __init__(self):
        self.bits = []

    def write(self, value, n):
        self.bits += [(value >> i) & 1 for i in range(n)]

    def copy(self, reader, n):
        for _ in range(n):
            self.bits.append(reader.read(1))

    def bytes(self):
        out = bytearray((len(self.bits) + 7) // 8)
        for i, bit in enumerate(self.bits):
            out[i >> 3] |= bit << (i & 7)
        return bytes(out)


def ilog(value):
    return value.bit_length()


def lookup1_values(entries, dimensions):
    r = int(round(entries ** (1.0 / dimensions)))
    while (r + 1) ** dimensions <= entries:
        r += 1
    while r ** dimensions > entries:
        r -= 1
    return r


def skip_vorbis_codebook(reader):
    assert reader.read(24) == 0x564342
    dimensions, entries = reader.read(16), reader.read(24)
    if reader.read(1):  # ordered
        reader.read(5)
        current = 0
        while current < entries:
            current += reader.read(ilog(entries - current))
    else:
        sparse = reader.read(1)
        for _ in range(entries):
            if not sparse or reader.read(1):
                reader.read(5)
    lookup = reader.read(4)
    if lookup:
        reader.read(32)
        reader.read(32)
        bits = reader.read(4) + 1
        reader.read(1)
        values = lookup1_values(entries, dimensions) if lookup == 1 else entries * dimensions
        reader.read(values * bits)


def write_large_codebook(writer, entries=16384, dimensions=16, vectors=True):
    """A codebook of `entries` codewords, all of one length (a complete tree
    for a power of two), each a vector of `dimensions` values (lookup type 1
    with one value), or without vectors (lookup type 0)."""
    writer.write(0x564342, 24)
    writer.write(dimensions, 16)
    writer.write(entries, 24)
    writer.write(1, 1)  # ordered
    writer.write(ilog(entries - 1) - 1, 5)  # lengths - 1
    writer.write(entries, ilog(entries))
    if not vectors:
        writer.write(0, 4)
        return
    writer.write(1, 4)  # lookup type 1
    writer.write(0, 32)
    writer.write(0, 32)
    writer.write(0, 4)  # one bit per value
    writer.write(0, 1)
    writer.write(0, lookup1_values(entries, dimensions))


def vorbis_setup_with_codebooks(setup, total=256, entries=16384, dimensions=16, vectors=True):
    """A Vorbis set-up header with large codebooks added after its own, up to
    `total` codebooks. Its floors, residues and mappings are kept, so audio
    coded with it still decodes."""
    assert setup[:7] == b"\x05vorbis"
    reader = BitReader(setup, 7 * 8)
    count = reader.read(8) + 1
    start = reader.bit
    for _ in range(count):
        skip_vorbis_codebook(reader)
    end = reader.bit
    writer = BitWriter()
    writer.write(total - 1, 8)
    copy = BitReader(setup, start)
    writer.copy(copy, end - start)
    for _ in range(total - count):
        write_large_codebook(writer, entries, dimensions, vectors)
    rest = BitReader(setup, end)
    writer.copy(rest, len(setup) * 8 - end)
    return b"\x05vorbis" + writer.bytes()


def xiph_lacing(packets):
    """Matroska's CodecPrivate for Vorbis: the count less one, the Xiph-laced
    sizes of all but the last, then the packets."""
    out = bytearray([len(packets) - 1])
    for packet in packets[:-1]:
        n = len(packet)
        out += b"\xff" * (n // 255) + bytes([n % 255])
    return bytes(out) + b"".join(packets)


# ---------------------------------------------------------------------------
# Opus


def opus_head(channels=255, streams=255, coupled=0, family=255, pre_skip=312, rate=48000):
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, channels, pre_skip, rate, 0, family)
    if family:
        head += bytes([streams, coupled]) + bytes(range(channels)) if channels <= 256 else b""
    return head


def opus_tags(comments=()):
    vendor = b"hostile"
    out = b"OpusTags" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for comment in comments:
        out += struct.pack("<I", len(comment)) + comment
    return out


def vorbis_comment(comments):
    vendor = b"hostile"
    out = b"\x03vorbis" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for comment in comments:
        out += struct.pack("<I", len(comment)) + comment
    return out + b"\x01"


def flac_picture(image, mime=b"image/png", width=16000, height=16000):
    return (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", 0) +
            struct.pack(">IIIII", width, height, 64, 0, len(image)) + image)


def picture_comment(image):
    return b"METADATA_BLOCK_PICTURE=" + base64.b64encode(flac_picture(image))


# ---------------------------------------------------------------------------
# Matroska


def uint(ident, value):
    return el(ident, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def string(ident, value):
    return el(ident, value if isinstance(value, bytes) else value.encode())


def mkv_track(number, codec_id, private=b"", rate=16000.0, channels=1, kind=2, default=None, encodings=b"",
              video=(16, 16)):
    parts = [uint(0xD7, number), uint(0x73C5, number), uint(0x83, kind), string(0x86, codec_id)]
    if default is not None:
        parts.append(uint(0x88, int(default)))
    if private:
        parts.append(el(0x63A2, private))
    if kind == 2:
        parts.append(el(0xE1, flt(0xB5, rate), uint(0x9F, channels)))
    else:
        parts.append(el(0xE0, uint(0xB0, video[0]), uint(0xBA, video[1])))
    if encodings:
        parts.append(encodings)
    return el(0xAE, *parts)


def content_compression(algorithm, scope=1, settings=b""):
    """ContentEncodings of one compression: 0 zlib, 1 bzip2, 2 LZO, 3 header
    stripping (`settings` the stripped bytes); scope 1 frames, 2 CodecPrivate."""
    compression = [uint(0x4254, algorithm)]
    if settings:
        compression.append(el(0x4255, settings))
    return el(0x6D80, el(0x6240, uint(0x5031, scope), el(0x5034, *compression)))


def simple_block(track, timecode, frame, keyframe=True):
    return el(0xA3, ebml_size(track) + struct.pack(">hB", timecode, 0x80 if keyframe else 0) + frame)


def laced_block(track, timecode, frames):
    """A SimpleBlock of `frames` (at most 256) in Xiph lacing."""
    sizes = bytearray([len(frames) - 1])
    for frame in frames[:-1]:
        n = len(frame)
        sizes += b"\xff" * (n // 255) + bytes([n % 255])
    return el(0xA3, ebml_size(track) + struct.pack(">hB", timecode, 0x82) + bytes(sizes) + b"".join(frames))


def matroska(tracks, blocks, attachments=(), doctype="matroska", timescale=1000000):
    """A Matroska file of known sizes: `tracks` TrackEntry elements, `blocks`
    (track, timecode in ms, frame) in one cluster per 30 s, and attachments
    (name, mime, data)."""
    header = el(0x1A45DFA3, uint(0x4286, 1), uint(0x42F7, 1), uint(0x42F2, 4), uint(0x42F3, 8),
                string(0x4282, doctype), uint(0x4287, 4), uint(0x4285, 2))
    info = el(0x1549A966, uint(0x2AD7B1, timescale), string(0x4D80, "hostile"), string(0x5741, "hostile"))
    parts = [info, el(0x1654AE6B, *tracks)]
    if attachments:
        parts.append(el(0x1941A469, *[el(0x61A7, string(0x466E, name), string(0x4660, mime), el(0x465C, data),
                                         uint(0x46AE, i + 1)) for i, (name, mime, data) in enumerate(attachments)]))
    clusters, current, base = [], [], None
    for track, time, frame in blocks:
        if base is None or time - base > 30000:
            if current:
                clusters.append(el(0x1F43B675, uint(0xE7, base), *current))
            base, current = time, []
        current.append(laced_block(track, time - base, frame) if isinstance(frame, list)
                       else simple_block(track, time - base, frame))
    if current:
        clusters.append(el(0x1F43B675, uint(0xE7, base), *current))
    return header + el(0x18538067, *parts, *clusters)


def adts_frames(data):
    """The raw AAC frames of an ADTS stream and its AudioSpecificConfig."""
    frames, pos, config = [], 0, None
    while pos + 7 <= len(data):
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        header = 9 if not data[pos + 1] & 1 else 7
        if config is None:
            profile = (data[pos + 2] >> 6) + 1
            index = (data[pos + 2] >> 2) & 15
            channels = ((data[pos + 2] & 1) << 2) | (data[pos + 3] >> 6)
            config = struct.pack(">H", profile << 11 | index << 7 | channels << 3)
        frames.append(data[pos + header:pos + length])
        pos += length
    return frames, config


# ---------------------------------------------------------------------------
# The genuine pieces the shapes share


class Sources:
    """Genuine short files made once per folder."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self._cache = {}

    def _get(self, key, make):
        if key not in self._cache:
            self._cache[key] = make()
        return self._cache[key]

    @property
    def wav(self):
        return self._get("wav", lambda: sine(self.folder, "s.wav", "pcm_s16le"))

    @property
    def flac(self):
        return self._get("flac", lambda: sine(self.folder, "s.flac", "flac"))

    @property
    def adts(self):
        return self._get("adts", lambda: sine(self.folder, "s.aac", "aac", fmt="adts"))

    @property
    def silent_adts(self):
        def make():
            path = self.folder / "silent.aac"
            ffmpeg("-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0.5", "-c:a", "aac", "-f", "adts", str(path))
            return path.read_bytes()
        return self._get("silent_adts", make)

    @property
    def mp3(self):
        return self._get("mp3", lambda: sine(self.folder, "s.mp3", "libmp3lame", extra=("-write_xing", "0")))

    @property
    def ogg_vorbis(self):
        return self._get("vorbis", lambda: sine(self.folder, "s.ogg", "libvorbis", rate=16000))

    @property
    def ogg_opus(self):
        return self._get("opus", lambda: sine(self.folder, "s.opus", "libopus", rate=48000, fmt="ogg"))

    @property
    def png(self):
        return self._get("png", lambda: tiny_png(self.folder))


# ---------------------------------------------------------------------------
# Shapes, per container


def flac_with_pictures(flac, image, count=1):
    """`flac` with `count` PICTURE blocks after STREAMINFO."""
    assert flac[:4] == b"fLaC"
    blocks, pos = [], 4
    while True:
        head = flac[pos]
        size = int.from_bytes(flac[pos + 1:pos + 4], "big")
        blocks.append([head & 0x7F, flac[pos + 4:pos + 4 + size]])
        pos += 4 + size
        if head & 0x80:
            break
    picture = flac_picture(image)
    blocks[1:1] = [[6, picture] for _ in range(count)]
    out = bytearray(b"fLaC")
    for i, (kind, body) in enumerate(blocks):
        out += bytes([kind | (0x80 if i == len(blocks) - 1 else 0)]) + len(body).to_bytes(3, "big") + body
    return bytes(out) + flac[pos:]


def ape_tag(items):
    """An APEv2 tag (header and footer) of (key, value, binary) items."""
    body = b""
    for key, value, binary in items:
        body += struct.pack("<II", len(value), 2 if binary else 0) + key + b"\x00" + value
    size = len(body) + 32

    def part(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, len(items), flags) + bytes(8)

    return part(0xA0000000) + body + part(0x80000000)


def cover_ape(image):
    return ape_tag([(b"Cover Art (Front)", b"cover.png\x00" + image, True)])


def id3v2_apic(image):
    frame = b"\x00image/png\x00\x03\x00" + image
    body = b"APIC" + struct.pack(">I", len(frame)) + b"\x00\x00" + frame

    def syncsafe(n):
        return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])

    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def wav_with_chunk(wav, kind, payload):
    """`wav` with a chunk appended after its data chunk and the RIFF size mended."""
    chunk = kind + struct.pack("<I", len(payload)) + payload + (b"\x00" if len(payload) % 2 else b"")
    out = wav + chunk
    return out[:4] + struct.pack("<I", len(out) - 8) + out[8:]


def ogg_with_comments(ogg, comments):
    """`ogg` (Vorbis or Opus) with its comment packet holding `comments`."""
    serial, packets = first_stream(ogg)
    opus = packets[0][0].startswith(b"OpusHead")
    packets = list(packets)
    packets[1] = (opus_tags(comments) if opus else vorbis_comment(comments), 0)
    return ogg_file([(serial, packets, 2 if opus else 3)])


def ogg_with_extra_streams(ogg, extra_packets, count, after=True):
    """`ogg` with `count` more logical streams of `extra_packets` (headers
    only), after or before its own."""
    serial, packets = first_stream(ogg)
    headers = 2 if packets[0][0].startswith(b"OpusHead") else 3
    extra = [(serial + 1 + i, [(p, 0) for p in extra_packets], len(extra_packets)) for i in range(count)]
    own = [(serial, packets, headers)]
    return ogg_file(own + extra if after else extra + own)


def ogg_vorbis_setup(ogg, total=256, entries=16384, dimensions=16, tracks=1, vectors=True):
    serial, packets = first_stream(ogg)
    packets = list(packets)
    packets[2] = (vorbis_setup_with_codebooks(packets[2][0], total, entries, dimensions, vectors), 0)
    streams = [(serial + i, packets, 3) for i in range(tracks)]
    return ogg_file(streams)


def matroska_from_ogg(ogg, codec_id, extra_tracks=(), attachments=(), encodings=b"", private=None, frames=None,
                      rate=None):
    """A Matroska file holding the Vorbis or Opus stream of `ogg` as track 1."""
    serial, packets = first_stream(ogg)
    if packets[0][0].startswith(b"OpusHead"):
        own_private, audio, rate = packets[0][0], [p for p, _ in packets[2:]], rate or 48000.0
        per_packet = 20
    else:
        own_private, audio, rate = xiph_lacing([p for p, _ in packets[:3]]), [p for p, _ in packets[3:]], rate or 16000.0
        per_packet = 20
    track = mkv_track(1, codec_id, own_private if private is None else private, rate=float(rate), default=True,
                      encodings=encodings)
    blocks = [(1, i * per_packet, frame) for i, frame in enumerate(audio if frames is None else frames)]
    return matroska([track, *extra_tracks], blocks, attachments)


def matroska_aac(adts, extra_tracks=(), attachments=(), encodings=b"", frames=None, private=None, tracks=1):
    raw, config = adts_frames(adts)
    audio = [mkv_track(i + 1, "A_AAC", config if private is None else private, default=(i == 0),
                       encodings=encodings if i == 0 else b"") for i in range(tracks)]
    blocks = [(1, i * 64, f) for i, f in enumerate(raw if frames is None else frames)]
    return matroska([*audio, *extra_tracks], blocks, attachments)


def matroska_aac_tracks(adts, count):
    """`count` AAC tracks, the first with its frames, the rest with one each."""
    raw, config = adts_frames(adts)
    tracks = [mkv_track(i + 1, "A_AAC", config, default=(i == 0)) for i in range(count)]
    blocks = [(1, i * 64, f) for i, f in enumerate(raw)] + [(i + 1, 0, raw[0]) for i in range(1, count)]
    blocks.sort(key=lambda b: b[1])
    return matroska(tracks, blocks)


def set_payload(children, kind, payload):
    """Gives the first box of `kind` among `children` (parsed boxes) a new payload."""
    item = next(item for item in children if item[0] == kind)
    item[1] = payload


def mp4_with_dops(m4a_opus, head):
    """An MP4 Opus file (as ffmpeg writes it) whose dOps box is built from
    the OpusHead `head`."""
    import mp4_shapes
    channels, pre_skip, rate, gain, family = struct.unpack("<BHIhB", head[9:19])
    dops = bytes([0, channels]) + struct.pack(">HIhB", pre_skip, rate, gain, family) + head[19:]
    boxes = mp4_shapes.parse(m4a_opus)
    stbl = mp4_shapes.stbl_of(boxes)
    stsd = mp4_shapes.find(stbl, b"stsd")[1]
    at = stsd.find(b"dOps")
    assert at > 0
    old = int.from_bytes(stsd[at - 4:at], "big")
    entry_start = 8
    entry = stsd[entry_start:]
    new_dops = struct.pack(">I", 8 + len(dops)) + b"dOps" + dops
    rel = at - 4 - entry_start
    entry = entry[:rel] + new_dops + entry[rel + old:]
    entry = struct.pack(">I", len(entry)) + entry[4:]
    set_payload(stbl, b"stsd", stsd[:entry_start] + entry)
    return mp4_shapes.write(boxes)


def mp4_with_extra_tracks(m4a, count):
    """`m4a` with its track box repeated `count` more times (new ids), as more
    audio tracks that share its samples."""
    import mp4_shapes
    boxes = mp4_shapes.parse(m4a)
    moov = mp4_shapes.find(boxes, b"moov")[1]
    trak = next(body for kind, body in moov if kind == b"trak")
    for i in range(count):
        copy = mp4_shapes.parse(mp4_shapes.write([[b"trak", trak]]))[0]
        body = bytearray(mp4_shapes.find(copy[1], b"tkhd")[1])
        id_at = 20 if body[0] == 1 else 12
        body[id_at:id_at + 4] = struct.pack(">I", 2 + i)
        set_payload(copy[1], b"tkhd", bytes(body))
        moov.append(copy)
    return mp4_shapes.write(boxes)


def shapes(folder):
    """{label: (extension, builder)} for every hostile shape."""
    s = Sources(folder)
    big_png = png()
    f = Path(folder)

    def ff(name, *args):
        path = f / name
        ffmpeg(*args, str(path))
        return path.read_bytes()

    def audio_in(rate=16000, duration=0.5):
        return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={duration}"]

    video_in = ["-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.5:r=2"]
    wide_head = opus_head(255, 255, 0)
    ogg_opus_255 = lambda n: ogg_with_extra_streams(s.ogg_opus, [wide_head, opus_tags()], n)  # noqa: E731

    def mkv_opus_255(n):
        extra = [mkv_track(2 + i, "A_OPUS", wide_head, rate=48000.0, channels=255) for i in range(n)]
        return matroska_from_ogg(s.ogg_opus, "A_OPUS", extra_tracks=extra)

    def mp4_opus(head):
        own = ff("opus.mp4", *audio_in(48000), "-ac", "1", "-c:a", "libopus", "-strict", "-2")
        return mp4_with_dops(own, head)

    def vorbis_matroska(tracks):
        serial, packets = first_stream(s.ogg_vorbis)
        heads = [p for p, _ in packets[:3]]
        heads[2] = vorbis_setup_with_codebooks(heads[2])
        extra = [mkv_track(2 + i, "A_VORBIS", xiph_lacing(heads)) for i in range(tracks - 1)]
        return matroska_from_ogg(s.ogg_vorbis, "A_VORBIS", extra_tracks=extra, private=xiph_lacing(heads))

    def compressed(algorithm, scope, settings=b""):
        raw, config = adts_frames(s.adts)
        if scope == 2:
            packed = {0: zlib.compress(config + bytes(1 << 20), 9), 1: _bz2(config + bytes(1 << 20))}[algorithm]
            return matroska_aac(s.adts, encodings=content_compression(algorithm, 2), private=packed)
        # FFmpeg's reader inflates a frame up to about 10 MB, and every frame
        # of a laced block before it hands on the first.
        frames = {0: lambda: [[zlib.compress(bytes(256 << 10), 9)] * 200],
                  1: lambda: [[_bz2(bytes(9 << 20))] * 256] * 4,
                  2: lambda: [[lzo_zero_run(64 << 10)] * 200]}[algorithm]()
        return matroska_aac(s.adts, encodings=content_compression(algorithm, 1), frames=frames)

    def vorbis_headers_again(codebooks, times):
        # The decoder takes a packet that begins with an identification
        # header as a new stream and builds its tables again from the next
        # set-up header packet.
        serial, packets = first_stream(s.ogg_vorbis)
        heads = [p for p, _ in packets[:3]]
        again = [heads[0], vorbis_setup_with_codebooks(heads[2], total=codebooks)] * times
        return matroska_from_ogg(s.ogg_vorbis, "A_VORBIS", frames=again + [p for p, _ in packets[3:]])

    def stripped_nothing():
        # Each 6-byte block becomes a Vorbis comment packet of 30,000 bytes,
        # which the decoder reads past and which makes no sample.
        serial, packets = first_stream(s.ogg_vorbis)
        prefix = b"\x03vorbis" + bytes(30000)
        frames = [b""] * ((65536 - 31000) // 7)
        return matroska_from_ogg(s.ogg_vorbis, "A_VORBIS", encodings=content_compression(3, 1, prefix),
                                 frames=[p for p, _ in packets[3:]] + frames)

    return {
        # WAV
        "WAV: id3 chunk with a 16000x16000 PNG": ("wav", lambda: wav_with_chunk(s.wav, b"id3 ", id3v2_apic(big_png))),
        "WAV: 200 id3 chunks with a small PNG":
            ("wav", lambda: _repeat_chunks(s.wav, b"id3 ", id3v2_apic(png(16, 16, 1)), 200)),
        # FLAC
        "FLAC: PICTURE, PNG 16000x16000": ("flac", lambda: flac_with_pictures(s.flac, big_png)),
        "FLAC: two PICTUREs, PNG 16000x16000": ("flac", lambda: flac_with_pictures(s.flac, big_png, 2)),
        "FLAC: 100 PICTUREs, PNG 16x16": ("flac", lambda: flac_with_pictures(s.flac, png(16, 16, 1), 100)),
        # ADTS, MP3
        "ADTS: APE tag cover, PNG 16000x16000": ("aac", lambda: s.adts + cover_ape(big_png)),
        "MP3: APE tag cover, PNG 16000x16000": ("mp3", lambda: s.mp3 + cover_ape(big_png)),
        # Ogg
        "Ogg Vorbis: picture comment, PNG 16000x16000":
            ("ogg", lambda: ogg_with_comments(s.ogg_vorbis, [picture_comment(big_png)])),
        "Ogg Opus: picture comment, PNG 16000x16000":
            ("opus", lambda: ogg_with_comments(s.ogg_opus, [picture_comment(big_png)])),
        "Ogg Vorbis: Theora track stating 16000x16000":
            ("ogg", lambda: _theora_restated(ff("theora.ogg", *audio_in(), *video_in, "-ac", "1", "-c:a", "libvorbis",
                                                 "-c:v", "libtheora", "-shortest"))),
        "Ogg Vorbis: set-up of 256 codebooks, 16384 x 16 each": ("ogg", lambda: ogg_vorbis_setup(s.ogg_vorbis)),
        "Ogg Vorbis: four tracks, set-up of 256 codebooks, 16384 x 16 each":
            ("ogg", lambda: ogg_vorbis_setup(s.ogg_vorbis, tracks=4)),
        "Ogg Vorbis: set-up of 256 codebooks, 65536 codes of 16 bits each, no vectors":
            ("ogg", lambda: ogg_vorbis_setup(s.ogg_vorbis, entries=65536, vectors=False)),
        "Ogg Vorbis: set-up of 256 codebooks, 4096 codes of 12 bits each, no vectors":
            ("ogg", lambda: ogg_vorbis_setup(s.ogg_vorbis, entries=4096, vectors=False)),
        "Ogg Opus: 4 more tracks of mapping 255, 255 streams": ("opus", lambda: ogg_opus_255(4)),
        "Ogg Opus: own track of mapping 255, 255 streams":
            ("opus", lambda: _ogg_own_head(s.ogg_opus, wide_head)),
        "Ogg Opus: 300 more Opus tracks (mono)":
            ("opus", lambda: ogg_with_extra_streams(s.ogg_opus, [opus_head(1, 0, 0, 0), opus_tags()], 300)),
        # Each logical stream's reader keeps a page buffer of 64 KiB.
        "Ogg Opus: 2,000 more logical streams of a 1-byte packet":
            ("opus", lambda: ogg_with_extra_streams(s.ogg_opus, [b"\x00"], 2000)),
        # Matroska / WebM
        "Matroska AAC: attachment PNG 16000x16000":
            ("mka", lambda: matroska_aac(s.adts, attachments=[("cover.png", "image/png", big_png)])),
        "Matroska AAC: PNG video track 16000x16000":
            ("mkv", lambda: restate_png(ff("png.mkv", *audio_in(), *video_in, "-ac", "1", "-c:a", "aac", "-c:v", "png",
                                           "-pix_fmt", "rgba64be", "-write_crc32", "0", "-shortest"))),
        "MOV AAC: PNG video track 16000x16000":
            ("mov", lambda: restate_png(ff("png.mov", *audio_in(), *video_in, "-ac", "1", "-c:a", "aac", "-c:v", "png",
                                           "-pix_fmt", "rgba64be", "-shortest"))),
        "MP4 AAC: covr PNG 16000x16000":
            ("m4a", lambda: restate_png(ff("covr.m4a", *audio_in(), "-i", str(_write(f / "c.png", s.png)), "-map", "0",
                                           "-map", "1", "-ac", "1", "-c:a", "aac", "-c:v", "png",
                                           "-disposition:v", "attached_pic"))),
        "Matroska AAC: 250 AAC tracks": ("mka", lambda: matroska_aac_tracks(s.silent_adts, 250)),
        "Matroska AAC: 1,000 AAC tracks": ("mka", lambda: matroska_aac_tracks(s.silent_adts, 1000)),
        "Matroska Opus: 4 more tracks of mapping 255": ("mka", lambda: mkv_opus_255(4)),
        "Matroska Opus: own track of mapping 255":
            ("mka", lambda: matroska_from_ogg(s.ogg_opus, "A_OPUS", private=wide_head)),
        "Matroska Vorbis: set-up of 256 codebooks, 16384 x 16 each": ("mka", lambda: vorbis_matroska(1)),
        "Matroska Vorbis: four tracks, set-up of 256 codebooks, 16384 x 16 each": ("mka", lambda: vorbis_matroska(4)),
        "Matroska Vorbis: headers again in its packets, set-up of 256 codebooks":
            ("mka", lambda: vorbis_headers_again(256, 1)),
        "Matroska Vorbis: headers again in its packets, 15 times a set-up of 60 codebooks":
            ("mka", lambda: vorbis_headers_again(60, 15)),
        "Matroska AAC: zlib frames, a block of 200 x 256 KiB": ("mka", lambda: compressed(0, 1)),
        "Matroska AAC: bzip2 frames, 4 blocks of 256 x 9 MiB": ("mka", lambda: compressed(1, 1)),
        "Matroska AAC: LZO frames, a block of 200 x 64 KiB": ("mka", lambda: compressed(2, 1)),
        "Matroska AAC: zlib CodecPrivate of 1 MiB": ("mka", lambda: compressed(0, 2)),
        "Matroska AAC: bzip2 CodecPrivate of 1 MiB": ("mka", lambda: compressed(1, 2)),
        "Matroska Vorbis: header-stripped frames decoding to nothing": ("mka", stripped_nothing),
        "Matroska ALAC: configuration of 16,777,216 samples per frame":
            ("mka", lambda: matroska([mkv_track(1, "A_ALAC", struct.pack(">IBBBBBBHIII", 4096 * 4096, 0, 16, 40, 10,
                                                                        14, 2, 255, 0, 0, 44100),
                                                rate=44100.0, channels=2)], [(1, 0, bytes(64))])),
        # MP4
        "MP4 Opus: own dOps of mapping 255, 255 streams": ("mp4", lambda: mp4_opus(wide_head)),
        "MP4 AAC: 60 more audio tracks": ("m4a", lambda: mp4_with_extra_tracks(
            ff("aac.m4a", *audio_in(), "-ac", "1", "-c:a", "aac"), 60)),
    }


def _write(path, data):
    Path(path).write_bytes(data)
    return path


def _bz2(data):
    import bz2
    return bz2.compress(data, 9)


def _repeat_chunks(wav, kind, payload, count):
    out = wav
    chunk = kind + struct.pack("<I", len(payload)) + payload + (b"\x00" if len(payload) % 2 else b"")
    out = wav + chunk * count
    return out[:4] + struct.pack("<I", len(out) - 8) + out[8:]


def _ogg_own_head(ogg, head):
    serial, packets = first_stream(ogg)
    packets = list(packets)
    packets[0] = (head, 0)
    return ogg_file([(serial, packets, 2)])


def _theora_restated(ogg, width=16000, height=16000):
    """`ogg` with its Theora identification header stating `width` x `height`."""
    streams = ogg_packets(ogg)
    out = []
    for serial, packets in streams.items():
        packets = list(packets)
        first = packets[0][0]
        if first.startswith(b"\x80theora"):
            body = bytearray(first)
            body[10:12] = struct.pack(">H", (width + 15) // 16)
            body[12:14] = struct.pack(">H", (height + 15) // 16)
            body[14:17] = width.to_bytes(3, "big")
            body[17:20] = height.to_bytes(3, "big")
            packets[0] = (bytes(body), 0)
            out.append((serial, packets, 3))
        else:
            headers = 2 if first.startswith(b"OpusHead") else 3
            out.append((serial, packets, headers))
    return ogg_file(out)
