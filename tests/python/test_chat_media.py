"""ImagePointer, AudioPointer and the two media format enumerations: values are
taken as given (checks belong to encoding), conversions and their errors, and
the pickled and JSON forms."""

import json
import pickle

import msgpack
import pytest

import wkz_renderers.chat as c

ImageFormat = type(c.ImagePointer.default().format)
needs_audio = pytest.mark.skipif(not hasattr(c, "AudioPointer"), reason="added by the token-span step")


def test_image_pointer_accepts_any_sizes():
    p = c.ImagePointer("x.png", ImageFormat.Png, 0, 0)
    assert (p.width, p.height, p.override_width, p.override_height) == (0, 0, None, None)
    half = c.ImagePointer("x", ImageFormat.Webp, 1, 2, override_width=3)
    assert pickle.loads(pickle.dumps(half)) == half and half.copy() == half
    assert half.copy(override_width=None).override_width is None
    assert half.copy().override_width == 3
    assert c.ImagePointer("x", ImageFormat.Png, 1, 1, 0) != c.ImagePointer("x", ImageFormat.Png, 1, 1)
    assert json.loads(half.__getstate__()) == {"location": "x", "format": "Webp", "width": 1, "height": 2,
                                               "override_width": 3, "override_height": None}


def test_image_pointer_format_is_the_shared_object():
    p = c.ImagePointer("x", ImageFormat.from_str("JPEG"), 1, 1)
    assert p.format is ImageFormat.Jpeg is p.format
    with pytest.raises(TypeError) as info:
        c.ImagePointer("x", "Png", 1, 1)
    assert info.value.__notes__ == ["while processing 'format'"]
    with pytest.raises(ValueError, match="No value in enum with name matching jpg$"):
        ImageFormat.from_str("jpg")


@needs_audio
def test_audio_pointer_defaults_and_forms():
    d = c.AudioPointer.default()
    assert repr(d) == 'AudioPointer { location: "", format: Wav, num_frames: 0, sample_rate: 0 }'
    assert d.__getstate__() == '{"location":"","format":"Wav","num_frames":0,"sample_rate":0}'
    p = c.AudioPointer("a.wav", c.AudioFormat.Dmel, 5, 0)
    assert p.format is c.AudioFormat.Dmel
    assert msgpack.unpackb(p.__reduce__()[1][0]) == {"location": "a.wav", "format": "Dmel", "num_frames": 5,
                                                     "sample_rate": 0}
    assert p.__getnewargs__() == ("a.wav", c.AudioFormat.Dmel, 5, 0)
    fn, args = c.AudioFormat.Dmel.__reduce__()
    assert fn == c.AudioFormat.from_id and args == (3,)


@needs_audio
@pytest.mark.parametrize("kwargs,error,note", [
    (dict(format="wav"), TypeError, "format"),
    (dict(format=0), TypeError, "format"),
    (dict(sample_rate=-1), OverflowError, "sample_rate"),
    (dict(sample_rate=2**32), OverflowError, "sample_rate"),
    (dict(num_frames=None), TypeError, "num_frames"),
])
def test_audio_pointer_conversion_errors(kwargs, error, note):
    args = dict(location="a", format=c.AudioFormat.Wav, num_frames=1, sample_rate=16000)
    with pytest.raises(error) as info:
        c.AudioPointer(**{**args, **kwargs})
    assert info.value.__notes__ == [f"while processing '{note}'"]
    p = c.AudioPointer(**args)
    with pytest.raises(error):
        p.copy(**kwargs)
    assert p == c.AudioPointer(**args)


@needs_audio
def test_audio_pointer_state_refused_whole():
    p = c.AudioPointer("a", c.AudioFormat.Mp3, 1, 2)
    with pytest.raises(ValueError):
        p.__setstate__('{"location": "b", "format": "Flac", "num_frames": -1, "sample_rate": 2}')
    assert p == c.AudioPointer("a", c.AudioFormat.Mp3, 1, 2)
    with pytest.raises(ValueError, match=r'Expected keys \["format", "location", "num_frames", "sample_rate"\], '
                                         r'got \["location"\]'):
        p.__setstate__('{"location": "b"}')
    p.__setstate__('{"location": "b", "format": {"Flac": null}, "num_frames": 4294967295, "sample_rate": 2}')
    assert p == c.AudioPointer("b", c.AudioFormat.Flac, 4294967295, 2)


@needs_audio
def test_media_formats_compare_by_id_within_their_class():
    assert c.AudioFormat.Mp3 == 1 and not c.AudioFormat.Mp3 != 1
    assert c.AudioFormat.Wav == False  # noqa: E712
    assert (c.AudioFormat.Wav == ImageFormat.Png) is False
    with pytest.raises(TypeError):
        c.AudioFormat.Wav < c.AudioFormat.Mp3
    mel = c.AudioFormat.Mel
    assert (int(mel), mel.value, mel.name, repr(mel)) == (4, 4, "Mel", "AudioFormat.Mel")
    assert c.AudioFormat.from_str("WAV") is c.AudioFormat.from_str("wav") is c.AudioFormat.Wav
