"""Which track of an audio file is decoded, and what the others cost: a
picture, a video track or another audio track added to a genuine file
changes nothing in its render; several audio tracks are read for the first
marked default, else the first; set-up data that would make the decoder
take more than the input allows is refused; low-bitrate Opus is read at any
length."""

import re
import shutil
import struct

import pytest
import torch

import hostile_audio_shapes as shapes
import mp4_shapes
import render_peak_probe
from test_audio import FAILED, dmel_levels, dmel_span, wav_uri
from wkz_renderers import chat, tokenizers, v0  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="no ffmpeg command-line tool")


@pytest.fixture(scope="module")
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


def ff(path, *args):
    shapes.ffmpeg(*args, str(path))
    return path.read_bytes()


AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1"]
VIDEO = ["-f", "lavfi", "-i", "color=c=red:s=16x16:d=2:r=2"]


def plain_and_added(tmp_path):
    """(name, genuine file, the same audio with a picture, video track or
    second audio track added) per container. The pictures and video state
    16000 x 16000 pixels, which a decoder would take 2 GB to decode."""
    s = shapes.Sources(tmp_path)
    big = shapes.png()
    other_adts = shapes.sine(tmp_path, "other.aac", "aac", duration=0.5, fmt="adts")
    other_raw, other_config = shapes.adts_frames(other_adts)
    other_track = shapes.mkv_track(2, "A_AAC", other_config, default=False)
    opus_serial, opus_packets = shapes.first_stream(s.ogg_opus)
    theora = ff(tmp_path / "theora.ogg", *AUDIO, *VIDEO, "-ac", "1", "-c:a", "libvorbis", "-c:v", "libtheora")
    theora_streams = shapes.ogg_packets(shapes._theora_restated(theora))
    vorbis_serial = next(k for k, p in theora_streams.items() if p[0][0].startswith(b"\x01vorbis"))
    theora_serial = next(k for k in theora_streams if k != vorbis_serial)
    m4a = ff(tmp_path / "plain.m4a", *AUDIO, "-ac", "1", "-c:a", "aac")
    mov = ff(tmp_path / "plain.mov", *AUDIO, "-ac", "1", "-c:a", "aac")
    mkv = ff(tmp_path / "plain.mkv", *AUDIO, "-ac", "1", "-c:a", "aac", "-write_crc32", "0")
    video = ["-c:v", "png", "-pix_fmt", "rgba64be"]
    (tmp_path / "c.png").write_bytes(s.png)
    (tmp_path / "s.srt").write_text("1\n00:00:00,000 --> 00:00:00,500\nhello\n\n2\n00:00:00,500 --> 00:00:01,000\nworld\n")
    return [
        ("WAV, id3 chunk with a picture", s.wav, shapes.wav_with_chunk(s.wav, b"id3 ", shapes.id3v2_apic(big))),
        ("FLAC, two PICTURE blocks", s.flac, shapes.flac_with_pictures(s.flac, big, 2)),
        ("ADTS, APE tag with a cover", s.adts, s.adts + shapes.cover_ape(big)),
        ("Ogg Vorbis, picture comment", s.ogg_vorbis,
         shapes.ogg_with_comments(s.ogg_vorbis, [shapes.picture_comment(big)])),
        ("Ogg Vorbis, Theora track",
         shapes.ogg_file([(vorbis_serial, theora_streams[vorbis_serial], 3)]),
         shapes.ogg_file([(vorbis_serial, theora_streams[vorbis_serial], 3),
                          (theora_serial, theora_streams[theora_serial], 3)])),
        ("Ogg Opus, second Opus track", s.ogg_opus,
         shapes.ogg_file([(opus_serial, opus_packets, 2), (opus_serial + 1, opus_packets, 2)])),
        ("Matroska AAC, attachment", shapes.matroska_aac(s.adts),
         shapes.matroska_aac(s.adts, attachments=[("cover.png", "image/png", big)])),
        ("Matroska AAC, second AAC track", shapes.matroska_aac(s.adts),
         shapes.matroska_aac(s.adts, extra_tracks=[other_track])),
        ("Matroska AAC, PNG video track", mkv,
         shapes.restate_png(ff(tmp_path / "video.mkv", *AUDIO, *VIDEO, "-ac", "1", "-c:a", "aac", *video,
                               "-write_crc32", "0"))),
        ("Matroska AAC, subtitle track", mkv,
         ff(tmp_path / "subtitles.mkv", *AUDIO, "-i", str(tmp_path / "s.srt"), "-ac", "1", "-c:a", "aac", "-c:s", "srt",
            "-write_crc32", "0")),
        ("MOV AAC, PNG video track", mov,
         shapes.restate_png(ff(tmp_path / "video.mov", *AUDIO, *VIDEO, "-ac", "1", "-c:a", "aac", *video))),
        ("MP4 AAC, cover", m4a,
         shapes.restate_png(ff(tmp_path / "covr.m4a", *AUDIO, "-i", str(tmp_path / "c.png"), "-map", "0", "-map", "1",
                               "-ac", "1", "-c:a", "aac", "-c:v", "png", "-disposition:v", "attached_pic"))),
        ("MP4 AAC, second audio track", m4a, shapes.mp4_with_extra_tracks(m4a, 1)),
    ]


def test_pictures_video_and_other_tracks_change_nothing_in_a_render(renderer, tmp_path):
    for name, plain, added in plain_and_added(tmp_path):
        assert len(added) > len(plain), name
        assert torch.equal(dmel_levels(renderer, added), dmel_levels(renderer, plain)), name


def test_of_several_audio_tracks_the_first_marked_default_is_read_else_the_first(renderer, tmp_path):
    low = shapes.sine(tmp_path, "low.aac", "aac", fmt="adts")
    high_path = tmp_path / "high.aac"
    shapes.ffmpeg("-f", "lavfi", "-i", "sine=frequency=3000:sample_rate=16000:duration=0.5", "-ac", "1", "-c:a",
                  "aac", "-f", "adts", str(high_path))
    high = high_path.read_bytes()

    def two_tracks(first_default, second_default):
        (a, config), (b, _) = shapes.adts_frames(low), shapes.adts_frames(high)
        tracks = [shapes.mkv_track(1, "A_AAC", config, default=first_default),
                  shapes.mkv_track(2, "A_AAC", config, default=second_default)]
        blocks = sorted([(1, i * 64, f) for i, f in enumerate(a)] + [(2, i * 64, f) for i, f in enumerate(b)],
                        key=lambda block: block[1])
        return shapes.matroska(tracks, blocks)

    first, second = dmel_levels(renderer, shapes.matroska_aac(low)), dmel_levels(renderer, shapes.matroska_aac(high))
    assert not torch.equal(first, second)
    for first_default, second_default, expected in [(False, True, second), (True, True, first),
                                                    (True, False, first), (False, False, first)]:
        assert torch.equal(dmel_levels(renderer, two_tracks(first_default, second_default)), expected), \
            (first_default, second_default)
    # MP4: a track is marked default when it is enabled (its track header's flag).
    tone = {f: ["-f", "lavfi", "-i", f"sine=frequency={f}:sample_rate=16000:duration=1"] for f in (440, 3000)}
    low_m4a = ff(tmp_path / "low.m4a", *tone[440], "-c:a", "aac")
    high_m4a = ff(tmp_path / "high.m4a", *tone[3000], "-c:a", "aac")
    both = ff(tmp_path / "both.m4a", *tone[440], *tone[3000], "-map", "0", "-map", "1", "-c:a", "aac")
    assert torch.equal(dmel_levels(renderer, both), dmel_levels(renderer, low_m4a))
    # ffmpeg enables the first; the second enabled instead is read instead,
    # and with neither enabled the first is read again.
    boxes = mp4_shapes.parse(both)
    first, second = [body for kind, body in mp4_shapes.find(boxes, b"moov")[1] if kind == b"trak"]

    def enable(trak, on):
        tkhd = mp4_shapes.find(trak, b"tkhd")[1]
        shapes.set_payload(trak, b"tkhd", tkhd[:3] + bytes([tkhd[3] & ~1 | int(on)]) + tkhd[4:])

    enable(first, False)
    enable(second, True)
    assert torch.equal(dmel_levels(renderer, mp4_shapes.write(boxes)), dmel_levels(renderer, high_m4a))
    enable(second, False)
    assert torch.equal(dmel_levels(renderer, mp4_shapes.write(boxes)), dmel_levels(renderer, low_m4a))


def test_set_up_data_beyond_what_the_input_allows_is_refused(renderer, tmp_path):
    s = shapes.Sources(tmp_path)
    vorbis = shapes.ogg_vorbis_setup(s.ogg_vorbis)
    serial, packets = shapes.first_stream(s.ogg_vorbis)
    heads = [p for p, _ in packets[:3]]
    heads[2] = shapes.vorbis_setup_with_codebooks(heads[2])
    in_matroska = shapes.matroska_from_ogg(s.ogg_vorbis, "A_VORBIS", private=shapes.xiph_lacing(heads))
    # The same set-up in the track's packets, after a genuine CodecPrivate:
    # the decoder builds its tables again from header packets.
    in_packets = shapes.matroska_from_ogg(s.ogg_vorbis, "A_VORBIS",
                                          frames=[heads[0], heads[2]] + [p for p, _ in packets[3:]])
    # ALACSpecificConfig: frame length, version, bit depth, three Rice
    # parameters, channels, longest run, largest frame, bit rate, rate.
    alac_config = struct.pack(">IBBBBBBHIII", 4096 * 4096, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100)
    alac = shapes.matroska([shapes.mkv_track(1, "A_ALAC", alac_config, rate=44100.0, channels=2)],
                           [(1, 0, bytes(64))])
    # The added codebooks take 1.1 MB each (16,384 vectors of 16 floats and
    # their code tables); FFmpeg's decoder took 236 MiB for the Ogg file.
    vorbis_cost = r"the set-up header of 256 codebooks for 1 channel would take the decoder about 2[0-9]{2} MiB, "
    cases = [
        ("Ogg Vorbis", vorbis, vorbis_cost + f"more than the 65 MiB that {len(vorbis)} bytes of input allow"),
        ("Matroska Vorbis", in_matroska, vorbis_cost + f"more than the 65 MiB that {len(in_matroska)} bytes"),
        ("Matroska Vorbis, headers in packets", in_packets,
         r"the Vorbis headers that the track's packets carry again would take the decoder about 2[0-9]{2} MiB in all, "
         f"more than the 65 MiB that {len(in_packets)} bytes of input allow"),
        ("Matroska ALAC", alac, "the ALAC configuration of 16777216 samples per frame would take the decoder about "
                                "384 MiB, more than the 64 MiB"),
    ]
    for name, data, message in cases:
        with pytest.raises(ValueError) as info:
            dmel_levels(renderer, data)
        assert re.match(re.escape(f"{FAILED}Decode error: ") + message, str(info.value)), (name, str(info.value))
    # The genuine set-up of the same file is read.
    assert dmel_levels(renderer, s.ogg_vorbis).shape[0] > 0


def test_opus_at_libopus_lowest_bitrate_is_read_at_any_length(renderer, tmp_path):
    # Speech-band noise for 100 s at -b:a 8k, whose VBR averages about 6
    # kbit/s: 64 samples a byte at 48 kHz, past the 16 a byte at 16 kHz that
    # the encoder's rate was once held to.
    path = tmp_path / "low.opus"
    shapes.ffmpeg("-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=16000:duration=100,lowpass=f=3400",
                  "-ac", "1", "-c:a", "libopus", "-b:a", "8k", str(path))
    data = path.read_bytes()
    assert 100 * 16000 > 2**18 + 16 * len(data)
    span = dmel_span(renderer, wav_uri(data))
    assert span.token_count() > 0


def test_pictures_video_tracks_and_set_up_data_keep_peak_memory_low(tmp_path):
    # Each took from 0.2 to 3.9 GB while FFmpeg probed every stream.
    built = shapes.shapes(tmp_path)
    wanted = ["FLAC: two PICTUREs", "ADTS: APE tag cover", "Ogg Vorbis: picture comment", "Ogg Opus: picture comment",
              "Theora track", "four tracks, set-up", "4 more tracks of mapping 255", "attachment PNG",
              "PNG video track", "covr", "Matroska AAC: 250 AAC tracks"]
    cases = [(label, built[label][1]()) for label in built if any(word in label for word in wanted)]
    assert len(cases) == 14 and all(len(data) <= 65536 for _, data in cases)
    warm = shapes.sine(tmp_path, "warm.wav", "pcm_s16le", rate=48000)
    for (name, _), (grown_kib, text) in zip(cases, render_peak_probe.peak_rises(warm, [d for _, d in cases])):
        assert grown_kib < 100 * 1024, (name, f"peak RSS grew by {grown_kib // 1024} MiB", text)
