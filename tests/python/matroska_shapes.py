"""Hand-built Matroska files: a small EBML writer and reader, files rebuilt
from the tracks and frames of one that ffmpeg wrote (plain, with frames
header-stripped as mkvmerge strips them, or zlib-compressed), and hostile
content compression, each within 64 KiB. Used by the Matroska tests and
bench/matroska_compression.py."""

import bz2
import struct
import subprocess
import zlib

# Content compression algorithms and scopes.
ZLIB, BZIP2, LZO, HEADER_STRIPPING = 0, 1, 2, 3
FRAMES, CODEC_PRIVATE = 1, 2


def ebml_id(value):
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def ebml_size(n):
    for length in range(1, 9):
        if n < (1 << (7 * length)) - 1:
            return ((1 << (7 * length)) | n).to_bytes(length, "big")
    raise ValueError(n)


def el(ident, *children):
    data = b"".join(children)
    return ebml_id(ident) + ebml_size(len(data)) + data


def uint(ident, value):
    return el(ident, value.to_bytes(8, "big"))


def flt(ident, value):
    return el(ident, struct.pack(">d", value))


def string(ident, value):
    return el(ident, value.encode())


def content_compression(algorithm, scope=FRAMES, settings=b""):
    compression = [uint(0x4254, algorithm)] + ([el(0x4255, settings)] if settings else [])
    return el(0x6D80, el(0x6240, uint(0x5032, scope), el(0x5034, *compression)))


def track(number, codec_id, private=b"", rate=16000.0, channels=1, bit_depth=None, encodings=b""):
    audio = [flt(0xB5, rate), uint(0x9F, channels)] + ([uint(0x6264, bit_depth)] if bit_depth else [])
    parts = [uint(0xD7, number), uint(0x73C5, number), uint(0x83, 2), string(0x86, codec_id), el(0xE1, *audio)]
    if private:
        parts.append(el(0x63A2, private))
    return el(0xAE, *parts, encodings)


def simple_block(number, time, frames, lacing=None):
    """A block of `frames`: one, or laced ("xiph" or "fixed")."""
    flags = 0x80 | {None: 0, "xiph": 2, "fixed": 4}[lacing]
    head = ebml_size(number) + struct.pack(">hB", time, flags)
    if lacing is None:
        return el(0xA3, head, frames[0])
    sizes = b""
    if lacing == "xiph":
        for frame in frames[:-1]:
            sizes += b"\xff" * (len(frame) // 255) + bytes([len(frame) % 255])
    return el(0xA3, head, bytes([len(frames) - 1]), sizes, *frames)


def matroska(tracks, blocks):
    """`tracks` TrackEntry elements and `blocks` in one cluster."""
    header = el(0x1A45DFA3, uint(0x4286, 1), uint(0x42F7, 1), uint(0x42F2, 4), uint(0x42F3, 8),
                string(0x4282, "matroska"), uint(0x4287, 4), uint(0x4285, 2))
    info = el(0x1549A966, uint(0x2AD7B1, 1000000), string(0x4D80, "shapes"), string(0x5741, "shapes"))
    return header + el(0x18538067, info, el(0x1654AE6B, *tracks), el(0x1F43B675, uint(0xE7, 0), *blocks))


def _elements(data):
    pos = 0
    while pos < len(data):
        length = 8 - data[pos].bit_length() + 1
        ident = int.from_bytes(data[pos:pos + length], "big")
        pos += length
        size_length = 8 - data[pos].bit_length() + 1
        size = int.from_bytes(data[pos:pos + size_length], "big") & ((1 << (7 * size_length)) - 1)
        pos += size_length
        yield ident, data[pos:pos + size]
        pos += size


def read_matroska(data):
    """The first audio track of a Matroska file that ffmpeg wrote (its codec
    id, private data, rate, channels and bit depth) and its frames, one per
    block."""
    found, frames = None, []
    for ident, body in _elements(data):
        if ident != 0x18538067:
            continue
        for top, part in _elements(body):
            if top == 0x1654AE6B and found is None:
                for kind, entry in _elements(part):
                    fields = dict(_elements(entry)) if kind == 0xAE else {}
                    if fields and int.from_bytes(fields[0x83], "big") == 2:
                        audio = dict(_elements(fields[0xE1]))
                        found = {"number": int.from_bytes(fields[0xD7], "big"), "codec_id": fields[0x86].decode(),
                                 "private": fields.get(0x63A2, b""),
                                 "rate": struct.unpack(">f" if len(audio[0xB5]) == 4 else ">d", audio[0xB5])[0],
                                 "channels": int.from_bytes(audio.get(0x9F, b"\x01"), "big"),
                                 "bit_depth": int.from_bytes(audio[0x6264], "big") if 0x6264 in audio else None}
                        break
            if top == 0x1F43B675:
                for kind, block in _elements(part):
                    if kind == 0xA0:
                        block = dict(_elements(block)).get(0xA1)
                    elif kind != 0xA3:
                        continue
                    if block[0] & 0x7F == found["number"]:
                        assert block[3] & 0x06 == 0, "laced"
                        frames.append(block[4:])
    return found, frames


def ffmpeg_matroska(path, codec, seconds=1.0, rate=16000):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate={rate}:duration={seconds}", "-c:a", codec, str(path)], check=True)
    return path.read_bytes()


def rebuilt(source, compression=None):
    """The audio of `source` (a Matroska file ffmpeg wrote) in a file of our
    own: plain, "stripped" (the bytes every frame begins with, up to three,
    stated once as the stripped header, as mkvmerge writes MPEG audio) or
    "zlib" (every frame compressed)."""
    info, frames = read_matroska(source)
    encodings = b""
    if compression == "stripped":
        common = 0
        while common < 3 and all(len(f) > common and f[common] == frames[0][common] for f in frames):
            common += 1
        assert common > 0
        encodings = content_compression(HEADER_STRIPPING, FRAMES, frames[0][:common])
        frames = [f[common:] for f in frames]
    elif compression == "zlib":
        encodings = content_compression(ZLIB, FRAMES)
        frames = [zlib.compress(f, 9) for f in frames]
    entry = track(1, info["codec_id"], info["private"], info["rate"], info["channels"], info["bit_depth"], encodings)
    return matroska([entry], [simple_block(1, 20 * i, [f]) for i, f in enumerate(frames)])


def pcm_track(number=1, encodings=b"", private=b""):
    return track(number, "A_PCM/INT/LIT", private, 16000.0, 1, 16, encodings)


def lzo_zero_run(size):
    """An LZO1X stream that inflates to `size` zero bytes: a literal zero, one
    match of distance 1 for the rest (LZO states long lengths in runs of zero
    bytes worth 255 each, so it inflates at most about 255 times), then the
    end marker."""
    count = size - 3  # the match copies count + 2 bytes after the literal
    runs = (count - 32) // 255
    return bytes([18, 0, 0x20]) + bytes(runs) + bytes([count - 31 - 255 * runs, 0, 0]) + b"\x11\x00\x00"


def hostile(vorbis_source):
    """Hostile content compression, each within 64 KiB: label -> (bytes, the
    refusal expected: "inflation", "bzip2" or "packets", see refusal()).
    `vorbis_source` is a Matroska Vorbis file ffmpeg wrote."""
    shapes = {}
    # zlib frames that each inflate to 1 MiB, laced 60 to a block: the reader
    # holds a buffer of 2.2 MB for each.
    packed = zlib.compress(bytes(1 << 20), 9)
    shapes["zlib frames, 60 x 1 MiB laced in one block"] = (
        matroska([pcm_track(encodings=content_compression(ZLIB))], [simple_block(1, 0, [packed] * 60, "fixed")]),
        "inflation")
    # bzip2 frames that each inflate to 9 MB, 100 laced in one block.
    packed = bz2.compress(bytes(9_000_000), 9)
    shapes["bzip2 frames, 100 x 9 MB laced in one block"] = (
        matroska([pcm_track(encodings=content_compression(BZIP2))], [simple_block(1, 0, [packed] * 100, "fixed")]),
        "bzip2")
    shapes["bzip2 CodecPrivate inflating to 9 MB"] = (
        matroska([pcm_track(encodings=content_compression(BZIP2, CODEC_PRIVATE), private=packed)],
                 [simple_block(1, 0, [bytes(64)])]),
        "bzip2")
    # zlib CodecPrivate inflating to 9 MB in six tracks: the reader keeps each.
    packed = zlib.compress(bytes(9_000_000), 9)
    shapes["zlib CodecPrivate inflating to 9 MB, 6 tracks"] = (
        matroska([pcm_track(n, content_compression(ZLIB, CODEC_PRIVATE), packed) for n in range(1, 7)],
                 [simple_block(1, 0, [bytes(64)])]), "inflation")
    # LZO frames that each inflate to 640 KB: 44 MB in all, within the
    # budget; they decode past the sample limit.
    packed = lzo_zero_run(640_000)
    shapes["LZO frames, 24 x 640 KB laced in one block"] = (
        matroska([pcm_track(encodings=content_compression(LZO))], [simple_block(1, 0, [packed] * 24, "fixed")]),
        "samples")
    # A stripped header that makes every frame a Vorbis comment packet, which
    # decodes to nothing; blocks of 256 frames of no bytes each.
    info, frames = read_matroska(vorbis_source)
    entry = track(1, "A_VORBIS", info["private"], info["rate"], info["channels"], None,
                  content_compression(HEADER_STRIPPING, FRAMES, b"\x03vorbis" + bytes(1000)))
    empty = simple_block(1, 0, [b""] * 256, "fixed")
    shapes["stripped 1 KB headers on empty frames, 256 to a block"] = (
        matroska([entry], [empty] * ((60000 - len(info["private"])) // len(empty))), "inflation")
    # The same with the header of an empty comment packet (16 bytes), in
    # 1,000 blocks: 256,000 packets of 7 KB of input.
    empty_comments = b"\x03vorbis" + bytes(8) + b"\x01"
    entry = track(1, "A_VORBIS", info["private"], info["rate"], info["channels"], None,
                  content_compression(HEADER_STRIPPING, FRAMES, empty_comments))
    shapes["stripped 16-byte headers on empty frames, 1,000 blocks of 256"] = (
        matroska([entry], [empty] * 1000), "packets")
    return shapes


def refusal(kind, size):
    """The Decode error's text for a refusal of `kind` of an input of `size` bytes."""
    budget = (64 << 20) + 128 * size
    return {
        "inflation": f"Matroska content compression inflates frames and codec private data to more than {budget} "
                     f"bytes, the most that {size} bytes of input may take",
        "bzip2": "Matroska track 1 is compressed with bzip2, which is not read",
        "packets": f"the audio track holds more than {2**16 + size} packets, the most that {size} bytes of input "
                   "may hold",
        "samples": f"the audio decodes to more than {2**18 + 64 * size} samples, the most that {size} bytes of input "
                   "may hold",
    }[kind]
