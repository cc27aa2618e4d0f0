"""Ordinary encoding of every tokenizer family against independent encoders.

tiktoken encodes with the o200k_base ranks of the package's data file (no
download); PyPI `tokenizers` encodes with the published tokenizer.json files
of the families that have one. Those files live in shared/vocab/reference
beside the repository clone; the families that need them are skipped when the
directory is absent, and fail in CI (reference_tokenizers.py). Each family
sees several thousand texts from a seeded generator of prose, code, CJK,
emoji, whitespace runs, contractions and digits, and hypothesis drives
decode(encode(s)) round trips for every class.
"""

import json
import pathlib
import random
import unicodedata

import pytest
import unicodedata2
import tiktoken
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tiktoken.load import load_tiktoken_bpe

import wkz_renderers
import wkz_renderers.tokenizers as tk
from reference_tokenizers import reference_tokenizer

REPO = pathlib.Path(__file__).resolve().parents[2]
O200K_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
TEXTS_PER_FAMILY = 10_000

O200K_PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])

# --- Seeded text generator -------------------------------------------------

WORDS = ("the of and to in is was for on that with as by at from this be are it an or have not which one "
         "had but were all their there can been has more if will would about when what so no out up into "
         "time year people way day man thing woman life child world school state family student group "
         "country problem hand part place case week company system program question work government "
         "number night point home water room mother area money story fact month lot right study book eye "
         "job word business issue side kind head house service friend father power hour game line end "
         "Internationalization antidisestablishmentarianism Pneumonoultramicroscopic naïve café résumé "
         "façade coöperate Zürich São Paulo Kraków Ålesund Øresund Dvořák Москва Αθήνα").split()
CODE_LINES = [
    "def {w}(self, x, *args, **kwargs):", "    return {w}[i] + {n}", "for (int i = 0; i < {n}; ++i) {{",
    "    if (x != nullptr && x->{w}) {{ continue; }}", "}}", "#include <{w}.h>", "import {w} as {w}_",
    "const {w} = async () => await fetch(`/api/{w}?id={n}`);", "SELECT {w}, COUNT(*) FROM t WHERE id = {n};",
    "\t{w} := make(map[string]int, {n})", "    # TODO({w}): handle the {w} case", "{{\"{w}\": [{n}, null, true]}}",
    "<div class=\"{w}\">{w}</div>", "x = 0x{n:X}; y = {n}.5e-3", "    raise ValueError(f\"bad {{{w}!r}}\")",
    "std::vector<std::string> {w}_list;", "fn {w}<'a>(s: &'a str) -> Option<&'a str> {{ None }}",
    "  - name: {w}\n    value: \"{n}\"", "$ ./configure --prefix=/usr && make -j{n}", "/* {w} */ /** @param {w} */",
]
HAN = "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又定见只主没公从"
KANA = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲンー"
HANGUL = "가나다라마바사아자차카타파하는은이가을를에서로의도고와과한국어문장입니다"
CJK_PUNCT = "。、「」『』（）！？：；・…　，"
EMOJI = ["😀", "😂", "🥲", "👍", "👍🏽", "👍🏿", "❤️", "❤", "✨", "🔥", "🇫🇷", "🇯🇵", "🏳️‍🌈", "👨‍👩‍👧‍👦", "👩🏽‍💻",
         "1️⃣", "#️⃣", "🧑‍🤝‍🧑", "🫠", "☺️", "©️", "🐍", "🦀", "🍣", "\u200d", "\ufe0f", "🏴󠁧󠁢󠁳󠁣󠁴󠁿"]
SPACES = [" ", "  ", "\t", "\n", "\r\n", "\r", "\u00a0", "\u3000", "\u2028", "\u2029", "\x0b", "\x0c", "\x85",
          "\u2003", "\u200b", "\ufeff"]
CONTRACTIONS = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'VE", "'M", "'LL", "'D", "’s",
                "'", "''", "'x", "'sa", "'lld"]
DIGITS = ["0", "7", "42", "123", "1234", "12345", "3.14159", "1,000,000", "-17", "+1e10", "２０２６", "٣٤٥",
          "१२३", "²", "½", "Ⅻ", "⑦", "0x1F", "v1.2.3", "10%"]


def prose(rng):
    words = []
    for _ in range(rng.randint(1, 40)):
        w = rng.choice(WORDS)
        r = rng.random()
        if r < 0.08:
            w = w.capitalize()
        elif r < 0.11:
            w = w.upper()
        words.append(w + rng.choice(["", "", "", "", ",", ".", ";", ":", "!", "?", ")", "'s", "—", "..."]))
    return " ".join(words)


def code(rng):
    lines = [rng.choice(CODE_LINES).format(w=rng.choice(WORDS[:60]) + rng.choice(["", "_id", "Count", "2"]),
                                           n=rng.randint(0, 70000)) for _ in range(rng.randint(1, 8))]
    return "\n".join(lines) + rng.choice(["", "\n", "\n\n"])


def cjk(rng):
    out = []
    for _ in range(rng.randint(1, 12)):
        pool = rng.choice([HAN, HAN, KANA, HANGUL, HAN + KANA])
        out.append("".join(rng.choice(pool) for _ in range(rng.randint(1, 20))))
        out.append(rng.choice(["", "", CJK_PUNCT[rng.randrange(len(CJK_PUNCT))], " ", "Unicode", "3"]))
    return "".join(out)


def emoji(rng):
    return "".join(rng.choice(EMOJI) + rng.choice(["", "", " ", "x", "!", " ok "]) for _ in range(rng.randint(1, 12)))


def whitespace(rng):
    out = []
    for _ in range(rng.randint(1, 10)):
        out.append("".join(rng.choice(SPACES) for _ in range(rng.randint(1, 6))) * rng.choice([1, 1, 2, 17]))
        out.append(rng.choice(["", "x", "word", "  y", "1", "!", "中", ".", "Ab"]))
    return "".join(out)


def contractions(rng):
    out = []
    for _ in range(rng.randint(1, 12)):
        out.append(rng.choice(["", "", "I", "you", "DON", "they", "it", " ", "x", "1", "中", "ΑΒ"]))
        out.append(rng.choice(CONTRACTIONS))
        out.append(rng.choice(["", " ", "s", "\n", "!", "'"]))
    return "".join(out)


def digits(rng):
    out = []
    for _ in range(rng.randint(1, 10)):
        r = rng.random()
        out.append(rng.choice(DIGITS) if r < 0.5 else str(rng.randint(0, 10 ** rng.randint(1, 40))))
        out.append(rng.choice(["", " ", "x", "a1", ",", ".", "\n", "年", "%"]))
    return "".join(out)


def assigned_code_points(rng):
    out = []
    while len(out) < rng.randint(1, 20):
        c = chr(rng.choice([rng.randint(0x20, 0x2FFF), rng.randint(0xA000, 0xD7FF), rng.randint(0x10000, 0x1FAFF)]))
        if unicodedata.category(c) not in ("Cn", "Co", "Cs"):
            out.append(c)
    return "".join(out)


GENERATORS = [prose, code, cjk, emoji, whitespace, contractions, digits, assigned_code_points]


def mixed(rng):
    return "".join(rng.choice(GENERATORS)(rng) + rng.choice(["", " ", "\n"]) for _ in range(rng.randint(2, 4)))


def generated_texts(seed, count=TEXTS_PER_FAMILY, forbidden=()):
    rng = random.Random(seed)
    kinds = GENERATORS + [mixed, mixed]
    out = []
    while len(out) < count:
        text = kinds[len(out) % len(kinds)](rng)
        if not any(f in text for f in forbidden):
            out.append(text)
    return out


# --- Oracles ---------------------------------------------------------------

def o200k_encoding():
    return tiktoken.Encoding("o200k_reference", pat_str=O200K_PATTERN,
                             mergeable_ranks=load_tiktoken_bpe(str(O200K_FILE)), special_tokens={})


def first_differences(ours, reference, texts, limit=5):
    return [(t, a, b) for t, a, b in zip(texts, ours, reference) if a != b][:limit]


def assert_same_ids(tokenizer, texts, reference_ids):
    ours = [tokenizer.encode_ordinary(t) for t in texts]
    assert first_differences(ours, reference_ids, texts) == []


def test_o200k_chat_and_harmony_equal_tiktoken():
    reference = o200k_encoding()
    texts = generated_texts(1)
    expected = reference.encode_ordinary_batch(texts, num_threads=1)
    assert_same_ids(tk.O200kBaseChatTokenizer(), texts, expected)
    assert_same_ids(tk.HarmonyTokenizer(), texts, expected)


HF_FAMILIES = [
    # class, reference file, seed
    ("Qwen3Tokenizer", "qwen3.tokenizer.json", 2),
    ("DeepSeekV3Tokenizer", "deepseek_v3.tokenizer.json", 3),
    ("GlmTokenizer", "glm5.tokenizer.json.gz", 4),
]


@pytest.mark.parametrize("class_name, file_name, seed", HF_FAMILIES)
def test_family_equals_published_tokenizer(class_name, file_name, seed):
    reference = reference_tokenizer(file_name)
    # Added tokens are matched in text by the reference; encode_ordinary
    # treats their spellings as text, so texts holding one are left out.
    spellings = [t.content for t in reference.get_added_tokens_decoder().values()]
    texts = generated_texts(seed, forbidden=spellings)
    expected = [e.ids for e in reference.encode_batch(texts, add_special_tokens=False)]
    assert_same_ids(getattr(tk, class_name)(), texts, expected)


# DeepSeek splits with three stages in a row: groups of up to three digits,
# runs of ideographs and kana, then the rest. The encoder takes a digit group
# as final and skips the second stage where no ideograph or kana can be;
# these texts put every kind of neighbour next to both.
DEEPSEEK_STAGE_TEXTS = [
    "1234567", "a1b22c333d4444", " 12 345\n6789\t0", "12一34二三5", "ab一二cd", " \u30ab\u30bf\u30ab\u30ca", "ok  \u3081\u3088\u30f3", "a  \u4e00\u4e8c",
    "\u30ab\u30fb\u30ca", "\u30fc123\u30fc", "12\u309b\u309c34", "\u3041\u309f\u30a0\u30ff\u4e00\u9fa5\u9fa6",
    "\uff11\uff12\uff13\uff14", "\u0663\u0664\u0665\u0666", "x\u00b2\u00b3\u00b9", "\u216b\u2160\u2161",
    "3.14159,2.71828", "\u4e2d\u6587123\u65e5\u672c\u8a9e", "\uac00\ub098123", "(12)[345]{6789}",
    "price: $1,234,567.89!", "\u0e51\u0e52\u0e53 \u0e01\u0e02", "x" * 40 + "1" * 40 + "\u4e00" * 40,
]


def test_deepseek_split_stages_equal_the_reference():
    expected = hf_ids("deepseek_v3.tokenizer.json")(DEEPSEEK_STAGE_TEXTS)
    assert_same_ids(tk.DeepSeekV3Tokenizer(), DEEPSEEK_STAGE_TEXTS, expected)


def test_deepseek_variants_share_ordinary_encoding():
    texts = generated_texts(5, count=1000)
    v3 = tk.DeepSeekV3Tokenizer()
    expected = [v3.encode_ordinary(t) for t in texts]
    for name in ("DeepSeekR1Tokenizer", "DeepSeekV31Tokenizer", "DeepSeekV4Tokenizer", "DeepSeekV41Tokenizer"):
        assert_same_ids(getattr(tk, name)(), texts, expected)


def test_nemotron3_ordinary_ids_equal_mistral_nemo():
    # Nemotron 3 shares the Mistral NeMo vocabulary above id 1000; below it
    # both hold the control tokens, which ordinary text never reaches.
    reference = reference_tokenizer("mistral_nemo.tokenizer.json")
    spellings = [t.content for t in reference.get_added_tokens_decoder().values()]
    texts = generated_texts(6, forbidden=spellings)
    expected = [e.ids for e in reference.encode_batch(texts, add_special_tokens=False)]
    assert min(min(ids, default=1000) for ids in expected) >= 1000
    assert_same_ids(tk.Nemotron3Tokenizer(), texts, expected)


def rank_file_encoding(file_name, pattern):
    path = REPO / "vocab" / file_name
    if not path.exists():
        pytest.skip(f"rank text {path} is absent")
    return tiktoken.Encoding(file_name, pat_str=pattern, mergeable_ranks=load_tiktoken_bpe(str(path)),
                             special_tokens={})


QWEN35_PATTERN = (r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+"""
                  r"""|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""")
KIMI_PATTERN = "|".join([
    r"""[\p{Han}]+""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])


def test_qwen35_and_kimi_equal_tiktoken_over_their_rank_texts():
    # No tokenizer.json is at hand for these two; tiktoken's encoder over the
    # same rank texts still checks our split and merge stages independently.
    qwen35 = rank_file_encoding("qwen35.tiktoken", QWEN35_PATTERN)
    texts = generated_texts(7)
    expected = qwen35.encode_ordinary_batch([unicodedata2.normalize("NFC", t) for t in texts], num_threads=1)
    assert_same_ids(tk.Qwen35Tokenizer(), texts, expected)

    kimi = rank_file_encoding("kimi_k2.tiktoken", KIMI_PATTERN)
    texts = generated_texts(8)
    expected = kimi.encode_ordinary_batch(texts, num_threads=1)
    for name in ("KimiK2BaseTokenizer", "KimiK2ThinkingTokenizer", "KimiK25Tokenizer"):
        assert_same_ids(getattr(tk, name)(), texts, expected)


# Long runs of one character or a short unit, alone and with the neighbours
# the split patterns attach to them: these pieces merge in bulk steps over
# repeated segments instead of pair by pair.
RUN_UNITS = ["-", "=", "*", "#", "/", "_", ".", "!", " ", "\t", "\n", "a", "Z", "0", "\u00e9", "\u00a0", "\u4e2d",
             "\U0001F600", "\U0001F44D\U0001F3FD", "\U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466",
             "\r\n", "ab", "\u3000", "-=", "indentation "]
RUN_TEXTS = [text for unit in RUN_UNITS for n in (70, 300, 2500) for run in [unit * n]
             for text in (run, " " + run, run + "\n", "x" + run + "x", run + "\r\n")]

# Long pieces of random letters and of random ideographs: no unit repeats, so
# they take the backtracking walk, which tries a long token at nearly every
# step and must still give the merge's ids. The last alphabet draws from the
# whole Han, kana and Hangul blocks: rare characters there are spelled with
# tokens holding part of a character, merged across character boundaries.
_wide_rng = random.Random(31)
WIDE_CJK = "".join(chr(_wide_rng.randint(lo, hi)) for lo, hi in ((0x4E00, 0x9FFF), (0x3041, 0x3096),
                                                                  (0x30A1, 0x30FA), (0xAC00, 0xD7A3))
                   for _ in range(500))
_pieces_rng = random.Random(29)
RANDOM_PIECES = [prefix + "".join(_pieces_rng.choice(alphabet) for _ in range(n))
                 for alphabet in ("abcdefghijklmnopqrstuvwxyz", "etaoinshrdlu", HAN, WIDE_CJK)
                 for n in (129, 700, 4000) for prefix in ("", " ")]


# Texts of more than 128 KB, one mostly ASCII and one mostly not: before such a
# text the encoder reads its lookup tables through, choosing which by the text.
def long_text(seed, kinds, size=140_000):
    rng = random.Random(seed)
    parts, n = [], 0
    while n < size:
        parts.append(rng.choice(kinds)(rng))
        n += len(parts[-1].encode()) + 1
    return "\n".join(parts)


LONG_TEXTS = [long_text(41, [prose, code, digits]), long_text(43, [cjk, emoji, assigned_code_points, mixed])]


def hf_ids(file_name):
    reference = reference_tokenizer(file_name)
    return lambda texts: [e.ids for e in reference.encode_batch(texts, add_special_tokens=False)]


def tiktoken_ids(encoding, nfc=False):
    norm = (lambda t: unicodedata2.normalize("NFC", t)) if nfc else (lambda t: t)
    return lambda texts: encoding().encode_ordinary_batch([norm(t) for t in texts], num_threads=1)


RUN_ORACLES = {
    "O200kBaseChatTokenizer": lambda: tiktoken_ids(o200k_encoding),
    "HarmonyTokenizer": lambda: tiktoken_ids(o200k_encoding),
    "Qwen3Tokenizer": lambda: hf_ids("qwen3.tokenizer.json"),
    "Qwen35Tokenizer": lambda: tiktoken_ids(lambda: rank_file_encoding("qwen35.tiktoken", QWEN35_PATTERN), nfc=True),
    "GlmTokenizer": lambda: hf_ids("glm5.tokenizer.json.gz"),
    "Nemotron3Tokenizer": lambda: hf_ids("mistral_nemo.tokenizer.json"),
    "KimiK2InstructTokenizer": lambda: tiktoken_ids(lambda: rank_file_encoding("kimi_k2.tiktoken", KIMI_PATTERN)),
    "DeepSeekV3Tokenizer": lambda: hf_ids("deepseek_v3.tokenizer.json"),
}


@pytest.mark.parametrize("name", RUN_ORACLES)
def test_long_runs_equal_independent_encoders(name):
    texts = RUN_TEXTS + RANDOM_PIECES + LONG_TEXTS
    expected = RUN_ORACLES[name]()(texts)
    assert_same_ids(getattr(tk, name)(), texts, expected)


# --- Round trips -------------------------------------------------------------

NFC_CLASSES = {"Qwen3Tokenizer", "Qwen35Tokenizer"}
ALL_CLASSES = [name for name in tk.__all__ if name != "Tokenizer"]
TOKENIZERS = {name: getattr(tk, name)() for name in ALL_CLASSES}
O200K_REFERENCE = o200k_encoding()

text_strategy = st.one_of(
    st.text(),
    st.lists(st.sampled_from(list(HAN + KANA + HANGUL) + EMOJI + SPACES + CONTRACTIONS + DIGITS + WORDS)).map("".join),
    st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x7F)),
)


@pytest.mark.parametrize("name", ALL_CLASSES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=text_strategy)
def test_decode_of_encode_gives_the_text_back(name, text):
    tokenizer = TOKENIZERS[name]
    ids = tokenizer.encode_ordinary(text)
    expected = unicodedata2.normalize("NFC", text) if name in NFC_CLASSES else text
    assert tokenizer.decode(ids) == expected
    assert tokenizer.decode_strict(ids) == expected
    assert tokenizer.decode_bytes(ids) == expected.encode("utf-8")
    assert not any(tokenizer.is_special_token(i) for i in ids) or name == "Nemotron3Tokenizer"


# Runs of combining marks, short and thousands long, of mixed classes, among
# characters whose decomposition holds marks, precomposed characters and
# starters that compose with the character before them; ASCII among the units
# cuts a run into the same few marks after the same ASCII, thousands of times.
MARK_RUN_STARTERS = ["a", "e", "A", " ", "x\u00e9", "\u0415", "\u03b1", "\u1100", "\u0b47", "\u304b", "\u05d0",
                     "\U0001F600", "\u1e69", "\u0344"]
MARK_RUN_UNITS = (list("\u0301\u0300\u0308\u0316\u0323\u0327\u0334\u0338\u0345\u031b\u0315\u05b0\u05b7\u064e\u0651"
                       "\u093c\u094d\u3099\u0e38\u0e48\u0f71\u0f72\u0f74\u0f80")
                  + ["\U0001D165", "\U0001D16E", "\u0344", "\u0340", "\u0f73", "\u0f75", "\u0f81", "\u1fb7", "\u01d8",
                     "\u1161", "\u11a8", "\u0b3e", "\u00e9", "\u212b", "\uac00", "x", "ab"])
mark_run = st.tuples(st.sampled_from(MARK_RUN_STARTERS), st.lists(st.sampled_from(MARK_RUN_UNITS), min_size=1, max_size=6),
                     st.integers(0, 1500)).map(lambda t: t[0] + "".join(t[1]) * t[2])


@pytest.mark.parametrize("name", sorted(NFC_CLASSES))
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=st.lists(mark_run, min_size=1, max_size=4).map("".join))
def test_long_runs_of_marks_encode_their_nfc(name, text):
    tokenizer = TOKENIZERS[name]
    nfc = unicodedata2.normalize("NFC", text)
    ids = tokenizer.encode_ordinary(text)
    assert tokenizer.decode(ids) == nfc
    assert ids == tokenizer.encode_ordinary(nfc)


@settings(max_examples=300, deadline=None)
@given(text=st.text())
def test_o200k_arbitrary_text_equals_tiktoken(text):
    assert TOKENIZERS["O200kBaseChatTokenizer"].encode_ordinary(text) == O200K_REFERENCE.encode_ordinary(text)


# A reference file that is absent skips the checks that need it on a
# developer's machine, and fails them in CI, where a skip would go unseen.
@pytest.mark.parametrize("ci, outcome", [("", pytest.skip.Exception), ("false", pytest.skip.Exception),
                                         ("true", pytest.fail.Exception), ("1", pytest.fail.Exception)])
def test_an_absent_reference_file_skips_outside_ci_and_fails_in_ci(monkeypatch, ci, outcome):
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome, match="absent.tokenizer.json is absent"):
        reference_tokenizer("absent.tokenizer.json")
