"""Matroska content compression through the renderer: frames header-stripped
as mkvmerge strips them, or compressed with zlib, render as the plain file;
compression that would inflate past the input's budget, bzip2, and more
packets than the input's bytes are refused with a Decode error that says so."""

import pytest
import torch  # noqa: F401  (before the module)

import matroska_shapes
from test_audio import dmel_levels
from wkz_renderers import tokenizers, v0

FAILED = "Media handler error: Encoding failed: Decode error: "


@pytest.fixture(scope="module")
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


@pytest.mark.parametrize("codec, compressions", [
    ("libmp3lame", ["stripped", "zlib"]),
    ("mp2", ["stripped", "zlib"]),
    ("libvorbis", ["zlib"]),
    ("flac", ["zlib"]),
])
def test_compressed_frames_render_as_the_plain_file(renderer, tmp_path, codec, compressions):
    source = matroska_shapes.ffmpeg_matroska(tmp_path / "source.mkv", codec, seconds=2.0)
    plain = dmel_levels(renderer, matroska_shapes.rebuilt(source))
    assert plain.shape[0] > 10
    assert torch.equal(plain, dmel_levels(renderer, source))
    for compression in compressions:
        data = matroska_shapes.rebuilt(source, compression)
        assert data != matroska_shapes.rebuilt(source)
        assert torch.equal(dmel_levels(renderer, data), plain), compression


def test_hostile_content_compression_is_refused(renderer, tmp_path):
    vorbis = matroska_shapes.ffmpeg_matroska(tmp_path / "vorbis.mkv", "libvorbis")
    shapes = matroska_shapes.hostile(vorbis)
    assert {kind for _, kind in shapes.values()} == {"inflation", "bzip2", "packets", "samples"}
    for label, (data, kind) in shapes.items():
        assert len(data) <= 65536, label
        with pytest.raises(ValueError) as refused:
            dmel_levels(renderer, data)
        assert str(refused.value) == FAILED + matroska_shapes.refusal(kind, len(data)), label
