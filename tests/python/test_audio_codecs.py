"""Which codecs the module's FFmpeg decodes: those docs/audio.md lists, in each
container that carries them, and no other. Files written by Debian's ffmpeg
tool, whose libraries hold every decoder."""

import shutil
import subprocess

import pytest
import torch  # noqa: F401

from test_audio import FAILED, dmel_span
from wkz_renderers import tokenizers, v0

pytestmark = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="no ffmpeg command-line tool")


@pytest.fixture(scope="module")
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


def written(path, args, seconds=0.5, rate=48000, channels=2):
    layout = {1: "mono", 2: "stereo", 6: "5.1"}[channels]
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate={rate}:duration={seconds}", "-af",
                    f"aformat=channel_layouts={layout}", *args, str(path)], check=True)
    return path


# File, encoder arguments, sample rate: one row per codec that is read, in a
# container it is not usually found in where one carries it.
READ_ROWS = [
    ("u8.wav", ["-c:a", "pcm_u8"], 22050),
    ("s16be.mov", ["-c:a", "pcm_s16be"], 44100),
    ("s32.mka", ["-c:a", "pcm_s32le"], 44100),
    ("f64.wav", ["-c:a", "pcm_f64le"], 44100),
    ("alaw.wav", ["-c:a", "pcm_alaw"], 8000),
    ("mulaw.mov", ["-c:a", "pcm_mulaw"], 8000),
    ("ima.wav", ["-c:a", "adpcm_ima_wav"], 22050),
    ("ms.wav", ["-c:a", "adpcm_ms"], 22050),
    ("mp2.mka", ["-c:a", "mp2"], 48000),
    ("mp3.wav", ["-c:a", "libmp3lame"], 44100),
    ("aac.mka", ["-c:a", "aac"], 44100),
    ("vorbis.webm", ["-c:a", "libvorbis"], 44100),
    ("opus.mka", ["-c:a", "libopus"], 48000),
    ("flac.ogg", ["-c:a", "flac"], 44100),
    ("alac.mka", ["-c:a", "alac"], 44100),
]


@pytest.mark.parametrize("name,args,rate", READ_ROWS, ids=[row[0] for row in READ_ROWS])
def test_codecs_that_are_read_decode_in_each_container(renderer, tmp_path, name, args, rate):
    span = dmel_span(renderer, str(written(tmp_path / name, args, rate=rate)))
    assert span.token_count() > 0


def test_gsm_in_wav_decodes(renderer, tmp_path):
    path = written(tmp_path / "gsm.wav", ["-c:a", "libgsm_ms"], rate=8000, channels=1)
    span = dmel_span(renderer, str(path))
    assert span.token_count() > 0


# File, encoder arguments, the codec's name in the refusal.
NOT_READ_ROWS = [
    ("ac3.mka", ["-c:a", "ac3"], "ac3"),
    ("ac3.m4a", ["-c:a", "ac3"], "ac3"),
    ("ac3.wav", ["-c:a", "ac3"], "ac3"),
    ("eac3.mka", ["-c:a", "eac3"], "eac3"),
    ("wavpack.mka", ["-c:a", "wavpack"], "wavpack"),
    ("wmav2.wav", ["-c:a", "wmav2"], "wmav2"),
    ("yamaha.wav", ["-c:a", "adpcm_yamaha"], "adpcm_yamaha"),
    ("ima_qt.mov", ["-c:a", "adpcm_ima_qt"], "adpcm_ima_qt"),
    ("speex.ogg", ["-c:a", "libspeex", "-ar", "16000", "-ac", "1"], "speex"),
]


@pytest.mark.parametrize("name,args,codec", NOT_READ_ROWS, ids=[row[0] for row in NOT_READ_ROWS])
def test_other_codecs_are_a_decode_error_that_names_them(renderer, tmp_path, name, args, codec):
    path = written(tmp_path / name, args)
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, str(path))
    assert str(info.value) == f"{FAILED}Decode error: the audio codec {codec} is not read"


def test_an_spdif_burst_is_read_as_the_codec_it_holds(renderer, tmp_path):
    # IEC 61937 bursts of AC-3 stored as 16-bit PCM in a WAV, as players
    # pass them through: the WAV reader finds the burst, so the AC-3 is
    # refused rather than its bytes decoded as PCM noise. The bare burst
    # stream is a container of its own, which is not accepted.
    burst = written(tmp_path / "ac3.spdif", ["-c:a", "ac3", "-f", "spdif"])
    wav = tmp_path / "spdif_ac3.wav"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "s16le", "-ar", "48000", "-ac", "2",
                    "-i", str(burst), "-c:a", "pcm_s16le", str(wav)], check=True)
    for path, expected in ((wav, "Decode error: the audio codec ac3 is not read"),
                           (burst, "Probe error: unsupported container format spdif")):
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, str(path))
        assert str(info.value) == FAILED + expected


def test_a_video_track_beside_the_audio_is_not_decoded(renderer, tmp_path):
    # A PNG video track (no PNG decoder is built) beside the audio changes
    # nothing in its render.
    audio = written(tmp_path / "audio.mka", ["-c:a", "flac"], rate=44100)
    both = tmp_path / "both.mkv"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=5:duration=0.5", "-i", str(audio), "-map", "0:v", "-map", "1:a",
                    "-c:v", "png", "-c:a", "copy", str(both)], check=True)
    alone = dmel_span(renderer, str(audio))
    beside = dmel_span(renderer, str(both))
    assert torch.equal(alone.dmel, beside.dmel)
