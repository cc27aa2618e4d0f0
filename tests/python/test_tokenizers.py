"""The tokenizer classes of wkz_renderers.tokenizers.

Ids are checked against independent encoders where one is at hand: tiktoken
over the package's own o200k_base data file.
"""

import base64
import gc
import os
import pathlib
import random
import shutil
import subprocess
import sys
import textwrap
import unicodedata

import pytest
import tiktoken

import wkz_renderers
import wkz_renderers.tokenizers as tk
from memory_checks import assert_calls_keep_no_memory

PACKAGE_DIR = pathlib.Path(wkz_renderers.__file__).parent
DATA_FILE = PACKAGE_DIR / "data" / "o200k_base.tiktoken"

NAMED = ["O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer", "HarmonyTokenizer",
         "GlmTokenizer", "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer", "DeepSeekV31Tokenizer", "DeepSeekV4Tokenizer",
         "DeepSeekV41Tokenizer", "KimiK2ThinkingTokenizer", "KimiK2BaseTokenizer", "KimiK2InstructTokenizer",
         "KimiK25Tokenizer", "KimiK26Tokenizer"]


def o200k_reference():
    ranks = {}
    for line in DATA_FILE.read_bytes().splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return tiktoken.Encoding(
        "o200k_reference",
        pat_str="|".join([
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
        ]),
        mergeable_ranks=ranks, special_tokens={})


def test_module_lists_the_seventeen_classes_in_order():
    assert tk.__all__ == ["Tokenizer"] + NAMED
    for name in NAMED:
        cls = getattr(tk, name)
        assert cls.__module__ == "wkz_renderers.tokenizers"
        assert cls.__bases__ == (tk.Tokenizer,)
        assert cls.__text_signature__ == "()"
    assert tk.Tokenizer.__doc__ == (
        "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n"
        "`subclass` lets each wheel expose a named subclass that supplies the encoder.")
    assert tk.Tokenizer.__text_signature__ is None


def test_base_class_cannot_be_instantiated_but_can_be_derived():
    with pytest.raises(TypeError):
        tk.Tokenizer()

    class Mine(tk.Tokenizer):
        pass

    with pytest.raises(TypeError):
        Mine()
    with pytest.raises(TypeError):

        class Sub(tk.Qwen3Tokenizer):
            pass


def test_constructor_takes_no_arguments():
    assert isinstance(tk.Qwen3Tokenizer(), tk.Tokenizer)
    with pytest.raises(TypeError):
        tk.Qwen3Tokenizer(1)
    with pytest.raises(TypeError):
        tk.Qwen3Tokenizer(x=1)


def test_o200k_chat_matches_tiktoken():
    reference = o200k_reference()
    tokenizer = tk.O200kBaseChatTokenizer()
    texts = ["", "Hello world", "The capital of France is Paris.", "don't STOP", "  lots   of  spaces \n\n",
             "中文和日本語のテキスト", "emoji 👨‍👩‍👧 and 1234567", "<|message_user|> is ordinary text here"]
    for text in texts:
        assert tokenizer.encode_ordinary(text) == reference.encode_ordinary(text), text
        assert tokenizer.decode(tokenizer.encode_ordinary(text)) == text


@pytest.mark.parametrize("count", [0, 2, 254, 256, 258, 510, 512, 514, 6000])
def test_the_returned_ids_are_an_ordinary_list(count):
    """Lists of many lengths: each holds the right ids, and behaves as any
    list does when grown, shrunk, sorted and dropped."""
    reference = o200k_reference()
    tokenizer = tk.O200kBaseChatTokenizer()
    # " w" and the number: two ids a word.
    text = "".join(" w%d" % (i % 997) for i in range(count // 2))
    ids = tokenizer.encode_ordinary(text)
    assert len(ids) == count
    assert type(ids) is list and gc.is_tracked(ids)
    assert ids == reference.encode_ordinary(text)
    if count == 0:
        assert ids == []
        return
    first = ids[0]
    copy = list(ids)
    ids.append(first)
    ids.extend(copy[: count // 2])
    assert len(ids) == len(copy) + 1 + count // 2 and ids[-1 - count // 2] == first
    del ids[len(copy):]
    assert ids == copy
    ids.sort()
    assert ids == sorted(copy)
    del ids, copy
    assert_calls_keep_no_memory(lambda: tokenizer.encode_ordinary(text), 3, 1024, "a list was not released")
    assert tokenizer.encode_ordinary(text)[0] is first


def test_ids_of_every_part_of_the_vocabulary_are_plain_ints():
    """Each id's int is shared, one per id, copied from ints the interpreter
    made: ids of every part of the vocabulary, the small ints (0 among them)
    and its last ids come out as plain ints of their value, alike in a
    second call and after the lists of the first are gone."""
    reference = o200k_reference()
    tokenizer = tk.O200kBaseChatTokenizer()
    top = reference.n_vocab
    candidates = set(range(0, 300)) | set(range(top - 300, top))
    candidates |= {edge + d for edge in range(128, top, 128 * 37) for d in (-1, 0, 1)}
    texts = {}
    for rank in sorted(candidates):
        try:
            text = reference.decode_single_token_bytes(rank).decode("utf-8")
        except (KeyError, UnicodeDecodeError):
            continue
        if reference.encode_ordinary(text) == [rank]:
            texts[rank] = text
    assert len(texts) > 500 and 0 in texts and max(texts) > top - 300
    for attempt in range(2):
        for rank, text in texts.items():
            (got,) = tokenizer.encode_ordinary(text)
            assert type(got) is int and got == rank and hash(got) == rank and str(got) == str(rank)
            assert got.bit_length() == rank.bit_length() and got - rank == 0
            assert got.to_bytes(4, "little") == rank.to_bytes(4, "little")
        gc.collect()


def test_every_kind_of_str_encodes_like_its_utf8_and_keeps_no_utf8_copy():
    """Latin-1, BMP and astral text, with ASCII runs of every length up to
    ten and around the 64 units of a whole run block, around the other
    characters, and a surrogate after them."""
    reference = o200k_reference()
    tokenizer = tk.O200kBaseChatTokenizer()
    for others in ("éü ñ", "中文 Ωλ ü", "😀 𝔘 中 é"):
        for run in (*range(0, 10), 31, 63, 64, 65, 127, 128, 129, 200):
            text = ("x" * run + others) * 3 + "ab"
            size = sys.getsizeof(text)
            ours = tokenizer.encode_ordinary(text)
            assert sys.getsizeof(text) == size, "the str was left holding a UTF-8 copy"
            # tiktoken leaves the str holding its UTF-8, which is then read in place.
            assert ours == reference.encode_ordinary(text), text
            assert sys.getsizeof(text) > size
            assert tokenizer.encode_ordinary(text) == ours
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            tokenizer.encode_ordinary(others + "ab\ud800")
    # Latin-1 text of no ASCII and of ASCII with a few others, around the 32
    # units of a block, whole and behind an ASCII run
    for size in (31, 32, 33, 63, 64, 65, 100):
        for text in ("".join("\u00a0\u00e9\u00ff\u0080\u00fc"[k % 5] for k in range(size)) + "ab",
                     "x" * 7 + "".join("a\u00dfc d"[k % 5] for k in range(size)),
                     "\u00a0" * size):
            assert tokenizer.encode_ordinary((text + "x")[:-1]) == reference.encode_ordinary(text), ascii(text)
        # a surrogate inside a whole block of eight or of 32 units, at each place in it
        for at in range(40):
            with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
                tokenizer.encode_ordinary(others + "x" * at + "\udc00" + "y" * 40)


def test_bmp_text_of_every_script_mix_encodes_like_its_utf8():
    """Runs of one-, two- and three-byte characters and of marks that NFC
    moves or composes, in every order and at every offset, so that blocks of
    units of one width, of mixed widths and of a width change all occur."""
    reference = o200k_reference()
    o200k, qwen3 = tk.O200kBaseChatTokenizer(), tk.Qwen3Tokenizer()
    pools = ["ab c,.\n", "éßñ", "Привет мир", "αβγ", "שלום", "مرحبا", "中文字", "かなカナ", "한국어",
             "\u0301\u0323", "\u0915\u093c\u093e", "\u3099\u309a", "\uffff\u0800\u07ff\u0080"]
    rng = random.Random(5)
    for _ in range(400):
        runs = [rng.choice(pools) for _ in range(rng.randrange(1, 12))]
        text = "".join("".join(rng.choice(p) for _ in range(rng.randrange(1, 24))) for p in runs)
        # Each side gets a str of its own: tiktoken leaves its UTF-8 on the str.
        assert o200k.encode_ordinary((text + "x")[:-1]) == reference.encode_ordinary(text), repr(text)
        ids = qwen3.encode_ordinary((text + "x")[:-1])
        assert qwen3.decode(ids) == unicodedata.normalize("NFC", text), repr(text)


@pytest.mark.parametrize("text", [
    "café déjà vu",  # Latin-1: in NFC
    "cafe\u0301 de\u0301ja\u0300 vu",  # marks that compose
    "\u1100\u1161 \uac00\u11a8",  # conjoining jamo
    "\u212b \uf900 中文",  # singletons
    "中文 ok \u00e9",  # BMP, in NFC
    "a\u0323\u0301\u0307 \u0301",  # marks to reorder, a mark at a start
    "\u0e01\u0e38\u0e48 \u0628\u064e\u0651 \u05d0\u05b8",  # marks composing with nothing, in order
    "\u0e01\u0e48\u0e38 \u0628\u0651\u064e",  # the same marks out of order
    "abcdefgh\u0e48\u0e38 abcdefgh\u0e38\u0e48",  # out of order right after a run of ASCII
    "\u0915\u093c\u093e \u0921\u093c \u0b47\u0b3e",  # marks that may compose: nuktas that stay, a vowel pair that composes
    "\u0958 \u0915\u094d\u093c",  # a decomposing letter; a mark that may compose, out of order
    "\u0915\u093c " * 300 + "\u0915\u094d\u093c",  # many such marks, each checked
    "\u0915\u093c " * 5000 + "\u0915\u094d\u093c",  # more such marks than are checked one by one
    "a" + "\u0301" * 5000 + "\u0323 b",  # one long run of marks that may compose, to reorder at its end
    "😀 e\u0301",  # astral
    # the same inside blocks of eight units of one width, at several offsets
    "か" * 9 + "\u3099" + "か" * 7,  # a mark that composes among three-byte forms
    "ab" + "か" * 5 + "\u3099" + "か" * 9,
    "\u0435" * 6 + "\u0308" + "\u0435" * 9,  # a mark that composes among two-byte forms
    "a \u0435" * 3 + "\u0308" + "\u0435" * 9,
    "\u0e01" * 6 + "\u0e48\u0e38" + "\u0e01" * 8,  # marks out of order among three-byte forms
    "\u0628" * 5 + "\u0651\u064e" + "\u0628" * 9,  # and among two-byte forms
    # the same inside blocks of 32 units, at the ends of their halves and across two blocks
    *("\u0435" * at + "\u0308" + "\u0435" * (70 - at) for at in (1, 15, 16, 31, 32)),
    *("a\u0e01" * 7 + "\u0e01" * at + "\u0e48\u0e38" + "\u0e01" * 40 for at in (0, 1, 16, 17)),
    "\u0e01" * 31 + "\u0e38\u0e48" + "\u0e01" * 31 + "\u0e48\u0e38",  # in order across blocks, then not
    "\u0915\u093c\u093e " * 40 + "\u0928\u093c" + " \u0921" * 20,  # nuktas at every offset of the blocks
    *("\u0915" * at + "\u0b47\u0b3e" + "\u0915" * 40 for at in (3, 20, 29)),  # a vowel pair that composes, far into a block
    # a block of one alphabet, then marks among another's letters in the next (each block asks first
    # the range that held the one before); a block with marks in no range, then one of kana
    "\u0435" * 32 + "\u03b1" * 31 + "\u0301" + "\u03b1" * 10,
    "\u0e01\u0e48" * 16 + "\u304b" * 20 + "\u3099" + "\u304b" * 20,
    # marks right after blocks of Latin letters alone (every unit below U+0300)
    *("\u00e9" * at + "e\u0301 \u00e9\u0323\u0301 \u00e9\u0301\u0323" + "\u00e9" * 40 + "\u2014" for at in (31, 63)),
    # marks that compose inside blocks of letters of other alphabets and their punctuation
    "Привет мир " * 2 + "\u0435\u0308 \u2014 «ёлка»",
    "αβγδ εζηθ " * 2 + "\u0391\u0301\u03b9\u0308",
    "\u05e9\u05dc\u05d5\u05dd " * 3 + "\u0627\u0653 \u0928\u092e\u0938\u094d\u0924\u0947 " * 2 + "\u0928\u093c",
    # astral text (a str of four-byte units) takes the same checks
    "😀 \u0e01\u0e48\u0e38 \u0628\u0651\u064e",  # marks out of order
    "😀 \u0e01\u0e38\u0e48 \u05d0\u05b8 \U0001f600\u0301",  # in order; a mark after an astral starter
    "😀" + "abcdefgh" * 2 + "e\u0301 abcdefgh\u0e48\u0e38",  # right after blocks of ASCII
    *("😀" + "\u0e01" * at + "\u0e48\u0e38" + "\u0e01" * 40 for at in (0, 17, 40)),  # inside 32-unit blocks
    *("😀" + "\u0435" * at + "\u0308" + "\u0435" * 40 + "\U0001f600" for at in (1, 31, 40)),
    # marks right after long runs of ASCII in UCS-2 text, in order and not
    *("\u2014" + "ab cd" * 26 + "x" * at + "\u0301\u0323 e\u0301" for at in (0, 3, 64, 65)),
    *("\u2014" + "ab cd" * 26 + "x" * at + "\u0323\u0301 e\u0301" for at in (0, 3, 64, 65)),
    "😀 " + "\u0915\u093c " * 300 + "\u0915\u094d\u093c",  # more marks that may compose than are kept
    "😀 \U0001d15e \U0002f800 \U00011099\U000110ba",  # astral: decomposing, a singleton, a pair that composes
    "😀 \U00011099\U000110b9\U000110ba",  # an astral virama, then a nukta: reordered and composed
])
def test_nfc_families_encode_the_nfc_form_of_every_kind_of_str(text):
    qwen3 = tk.Qwen3Tokenizer()
    nfc = unicodedata.normalize("NFC", text)
    ids = qwen3.encode_ordinary(text)
    assert qwen3.decode(ids) == nfc
    assert ids == qwen3.encode_ordinary(nfc)


def test_o200k_chat_special_tokens():
    t = tk.O200kBaseChatTokenizer()
    assert t.encode_special("message_user") == 200000
    assert t.encode_special("unused_200007") == 200007
    assert t.decode([200000]) == "<|message_user|>"
    assert t.decode_special(200007) == "unused_200007"
    assert t.decode_special(5) is None
    assert t.is_special_token(199999) and not t.is_special_token(5)
    assert len(t.special_tokens()) == 60
    assert t.all_special_tokens[2] == "<|message_user|>"
    assert (t.eos_token, t.bos_token) == ("endoftext", "begin_of_text")
    with pytest.raises(ValueError, match=r"^Special token not found: <\|endoftext\|>$"):
        t.encode_special("<|endoftext|>")


def test_objects_share_one_tokenizer_and_answer_alike():
    a, b, c = tk.KimiK2BaseTokenizer(), tk.KimiK2BaseTokenizer(), tk.KimiK2InstructTokenizer()
    assert a is not b and a is not c
    text = "Hello <|im_end|> 中文"
    assert a.encode_ordinary(text) == b.encode_ordinary(text) == c.encode_ordinary(text)
    assert a.special_tokens() == c.special_tokens()


def test_argument_conversion():
    t = tk.Qwen3Tokenizer()
    assert t.decode([]) == "" and t.decode_bytes([]) == b"" and t.encode_ordinary("") == []
    assert t.decode(b"ab") == t.decode([97, 98]) == t.decode((97, 98)) == t.decode(range(97, 99))
    with pytest.raises(TypeError) as info:
        t.decode("ab")
    assert "while processing 'token_ids'" in info.value.__notes__
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
            t.decode([bad])
    with pytest.raises(TypeError):
        t.decode([1.0])
    with pytest.raises(TypeError):
        t.decode(5)
    with pytest.raises(OverflowError) as info:
        t.decode_special(-1)
    assert "while processing 'token_id'" in info.value.__notes__
    with pytest.raises(TypeError):
        t.encode_ordinary(b"bytes")
    assert t.encode_ordinary(text="Hello") == t.encode_ordinary("Hello")
    with pytest.raises(TypeError):
        t.encode_ordinary()
    with pytest.raises(TypeError):
        t.encode_ordinary("a", "b")


def test_half_a_character_and_unknown_ids():
    t = tk.O200kBaseChatTokenizer()
    lead = next(i for i in range(512) if t.decode_bytes([i]) == b"\xc3")
    assert t.decode([lead]) == "\ufffd"
    assert t.decode_bytes([lead]) == b"\xc3"
    with pytest.raises(ValueError, match="^Invalid UTF-8$"):
        t.decode_strict([lead])
    with pytest.raises(ValueError, match="^Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 300000$"):
        t.decode([1, 300000])


@pytest.mark.parametrize("name, spelling", [
    ("DeepSeekV3Tokenizer", "<｜begin▁of▁sentence｜>"),
    ("KimiK25Tokenizer", "[BOS]"),
    ("GlmTokenizer", "/nothink"),
    ("Nemotron3Tokenizer", "[INST]"),
    ("Qwen3Tokenizer", "<think>"),
    ("Qwen3Tokenizer", "<|im_end|>"),
])
def test_all_special_tokens_are_real_spellings(name, spelling):
    t = getattr(tk, name)()
    spellings = t.all_special_tokens
    assert spelling in spellings
    assert len(spellings) == len(t.special_tokens())
    # Each spelling is what the token decodes to and what special-token
    # encoding finds in text, where the family recognises spellings in text.
    index = spellings.index(spelling)
    token_id = t.encode_special(t.special_tokens()[index])
    assert t.decode([token_id]) == spelling


def test_bos_token_of_a_family_without_one_is_empty():
    assert tk.Qwen3Tokenizer().bos_token == ""
    assert tk.Nemotron3Tokenizer().bos_token == "<s>"
    assert tk.HarmonyTokenizer().bos_token == "startoftext"
    assert tk.DeepSeekV4Tokenizer().eos_token == "end_of_sentence"


def run_with_package_copy(tmp_path, script, prepare):
    package = tmp_path / "wkz_renderers"
    shutil.copytree(PACKAGE_DIR, package, ignore=shutil.ignore_patterns("__pycache__"))
    prepare(package)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    return subprocess.run([sys.executable, "-c", "import torch\n" + textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=300)


def test_missing_data_file_raises_and_a_later_construction_succeeds(tmp_path):
    def prepare(package):
        (package / "data" / "o200k_base.tiktoken").rename(package / "data" / "moved.tiktoken")

    result = run_with_package_copy(tmp_path, """
        import pathlib
        import wkz_renderers.tokenizers as tk
        data = pathlib.Path(tk.__file__).parent / "data"
        try:
            tk.O200kBaseChatTokenizer()
        except FileNotFoundError:
            print("missing")
        (data / "moved.tiktoken").rename(data / "o200k_base.tiktoken")
        print(tk.O200kBaseChatTokenizer().encode_special("message_user"))
    """, prepare)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["missing", "200000"]


def test_damaged_data_file_raises_value_error_naming_the_line(tmp_path):
    def prepare(package):
        path = package / "data" / "o200k_base.tiktoken"
        lines = path.read_text().splitlines()
        lines[3] = lines[3].split()[0]
        path.write_text("\n".join(lines) + "\n")

    result = run_with_package_copy(tmp_path, """
        import wkz_renderers.tokenizers as tk
        for cls in (tk.O200kBaseChatTokenizer, tk.HarmonyTokenizer):
            try:
                cls()
            except ValueError as e:
                print(str(e))
    """, prepare)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["INVALID_ARGUMENT: BPE vocab line 3 missing rank"] * 2


def test_two_tokens_with_one_rank_is_a_value_error(tmp_path):
    def prepare(package):
        path = package / "data" / "o200k_base.tiktoken"
        lines = path.read_text().splitlines()
        token, _ = lines[1000].split()
        lines[1000] = f"{token} 999"
        path.write_text("\n".join(lines) + "\n")

    result = run_with_package_copy(tmp_path, """
        import wkz_renderers.tokenizers as tk
        try:
            tk.O200kBaseChatTokenizer()
        except ValueError as e:
            print(str(e).splitlines()[-1].split(": ", 1)[1])
    """, prepare)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "failed to build public o200k_base chat tokenizer"


def test_concurrent_first_construction_builds_once(tmp_path):
    result = run_with_package_copy(tmp_path, """
        import importlib.resources, threading
        calls = []
        real_files = importlib.resources.files
        def counting_files(package):
            calls.append(package)
            return real_files(package)
        importlib.resources.files = counting_files
        import wkz_renderers.tokenizers as tk
        results = []
        threads = [threading.Thread(target=lambda: results.append(tk.O200kBaseChatTokenizer())) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        tk.O200kBaseChatTokenizer()
        print(len(results), len(calls), len({r.encode_ordinary("hello world")[0] for r in results}))
    """, lambda package: None)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["4", "1", "1"]
