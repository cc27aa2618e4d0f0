"""Matroska content compression through the renderer: frames header-stripped
as mkvmerge strips them, or compressed with zlib, render as the plain file;
compression that would inflate past the input's budget, bzip2, and more
packets than the input's bytes are refused with a Decode error that says so."""

import base64

import pytest
import torch  # noqa: F401  (before the module)

import matroska_shapes
from wkz_renderers import chat, tokenizers, v0

FAILED = "Media handler error: Encoding failed: Decode error: "
USER = chat.Author(chat.AuthorKind.User)


@pytest.fixture(scope="module")
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


def render_levels(renderer, data):
    uri = "data:audio/wav;base64," + base64.b64encode(data).decode()
    pointer = chat.AudioPointer(uri, chat.AudioFormat.Wav, 0, 16000)
    spans, _ = renderer.render_for_completion([chat.Message(pointer, USER)])
    (span,) = [s.span for s in spans if type(s.span).__name__ == "DmelTokenSpan"]
    return span.dmel


@pytest.mark.parametrize("codec, compressions", [
    ("libmp3lame", ["stripped", "zlib"]),
    ("mp2", ["stripped", "zlib"]),
    ("libvorbis", ["zlib"]),
    ("flac", ["zlib"]),
])
def test_compressed_frames_render_as_the_plain_file(renderer, tmp_path, codec, compressions):
    source = matroska_shapes.ffmpeg_matroska(tmp_path / "source.mkv", codec, seconds=2.0)
    plain = render_levels(renderer, matroska_shapes.rebuilt(source))
    assert plain.shape[0] > 10
    assert torch.equal(plain, render_levels(renderer, source))
    for compression in compressions:
        data = matroska_shapes.rebuilt(source, compression)
        assert data != matroska_shapes.rebuilt(source)
        assert torch.equal(render_levels(renderer, data), plain), compression


def test_hostile_content_compression_is_refused(renderer, tmp_path):
    vorbis = matroska_shapes.ffmpeg_matroska(tmp_path / "vorbis.mkv", "libvorbis")
    shapes = matroska_shapes.hostile(vorbis)
    assert {kind for _, kind in shapes.values()} == {"inflation", "bzip2", "packets", "samples"}
    for label, (data, kind) in shapes.items():
        assert len(data) <= 65536, label
        with pytest.raises(ValueError) as refused:
            render_levels(renderer, data)
        assert str(refused.value) == FAILED + matroska_shapes.refusal(kind, len(data)), label
