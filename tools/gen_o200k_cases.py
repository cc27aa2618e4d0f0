"""Generates the o200k_base differential tables for the C++ BPE tests.

tests/cpp/bpe/data/o200k_cases.txt: one case per line, "<base64 text>\t<ids>",
ids separated by spaces, as tiktoken's encode_ordinary gives them.
tests/cpp/bpe/data/o200k_splits.txt: "<base64 text>\t<base64 piece> ...", the
successive matches of the o200k_base split pattern (Python `regex` module).
tests/cpp/bpe/data/pattern_cases.txt: the o200k_base vocabulary split by other
families' patterns (tiktoken's Rust regex engine as the oracle): a line
"pattern\t<base64 pattern>" starts a section of "<base64 text>\t<ids>" lines.

Uses the package's own o200k_base.tiktoken; nothing is downloaded.
Run: .venv/bin/python tools/gen_o200k_cases.py
"""

import base64
import pathlib
import random

import regex
import tiktoken
from tiktoken.load import load_tiktoken_bpe

ROOT = pathlib.Path(__file__).resolve().parent.parent
VOCAB = ROOT / "python/wkz_renderers/data/o200k_base.tiktoken"
OUT = ROOT / "tests/cpp/bpe/data"

PATTERN = "|".join([
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""",
    r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""",
    r"""\s*[\r\n]+""",
    r"""\s+(?!\S)""",
    r"""\s+""",
])

FIXED = [
    "", " ", "Hello world", "I'm", "don't", "HELLO'S", "dogs'", "HelloWorld", "ABCdef", "12345", "x1",
    "  hello", "hello  \n\n  world", "hi   ", "a\t!", "!!!\n\nfoo", "a/b", "...//\n", "你好", "你A",
    "e\u0301a", "\u0301\u0301", "they'RE here", "We'LL see", "it'ſ", "I've'd", "can't've", "'s",
    "1234567890", "3.14159 is pi", "x = a+b*c;  // comment\n\treturn x;\n", "\r\n\r\n", "\u00a0\u00a0x",
    "tab\there", "line\u2028sep", "caf\u00e9 na\u00efve r\u00e9sum\u00e9", "\U0001F600\U0001F601 emoji \U0001F44D\U0001F3FD",
    "Ünïcödé ÀÉÎ", "ǅungla ǈ", "ʰʱʲ modifiers", "\u3000ideographic space", "٣٤٥ arabic digits ٦",
    "Ⅻ roman", "½ ¾", "Привет, мир! Как дела?", "Γειά σου Κόσμε", "שלום עולם", "مرحبا بالعالم",
    "こんにちは世界、カタカナ。", "안녕하세요 세계", "ไทย ภาษา", "हिन्दी भाषा", "\x00\x01\x1f", "a\u200bb",
    "\ufeffBOM", "ab\u0300\u0301CD\u0302", "ÄÖÜäöü'S", "x" * 300, "1" * 50, " " * 40 + "x", "\n" * 20,
    "  \n  \n  x", "def f(x):\n    return x ** 2\n\n\nprint(f(3))\n", "<|endoftext|> is text here",
    "https://example.com/path?q=1&r=2#frag", "email@example.com", "C++ / C# / F#", "$100.00 (USD)",
    "snake_case camelCase PascalCase SCREAMING_CASE", "ALLCAPS", "McDonald's", "O'Neill's", "rock'n'roll",
]

CHARS = (
    list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    + list(" \t\n\r'\"!?.,;:/\\-_()[]{}<>@#$%^&*+=|~`")
    + ["\u00a0", "\u2028", "\u3000", "\u0085", "\u200a", "\u0301", "\u0300", "\u05b7", "\u093f",
       "é", "ß", "ſ", "Ǆ", "ǅ", "ʰ", "ー", "々", "你", "好", "世", "界", "こ", "カ", "한", "글",
       "Ж", "ж", "Ω", "ω", "٣", "Ⅻ", "½", "€", "©", "—", "…", "“", "”", "\U0001F600", "\U0001F44D",
       "\U0001F3FD", "\u200d", "\ufe0f", "\U00020000", "\U0001D400", "\u0009", "\u000b", "\u000c"]
)


OTHER_PATTERNS = [
    # Qwen3
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    # Qwen3.5
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    # GLM
    r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    # Kimi: class intersection
    r"""[\p{Han}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    # o200k_base with one redundant alternative: compiled, not scanned
    PATTERN + r"|\s+",
    # DeepSeek's third split stage
    r"""[!-/:-@\[-`{-~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
]


def random_texts(rng, count):
    out = []
    for _ in range(count):
        n = rng.randint(1, 60)
        mode = rng.random()
        if mode < 0.5:
            out.append("".join(rng.choice(CHARS) for _ in range(n)))
        else:
            words = []
            for _ in range(rng.randint(1, 12)):
                w = "".join(rng.choice(CHARS[:62] + ["é", "ж", "你", "\u0301"]) for _ in range(rng.randint(1, 8)))
                words.append(w + rng.choice(["", "'s", "'RE", "'ll", "'", ",", ".", "\n", "  ", "\t", "'ſ", "'d"]))
            out.append(rng.choice([" ", "", "  ", "\n"]).join(words))
    return out


def stable_code_points():
    """Code points assigned, with one category, in Unicode 14 through 16, so the
    pattern engine's and our tables' Unicode versions agree on them."""
    import unicodedata

    import unicodedata2

    out = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        cat = unicodedata2.category(c)
        if cat != "Cn" and cat not in ("Co",) and unicodedata.category(c) == cat:
            out.append(c)
    return out


def wide_random_texts(rng, count):
    pool = stable_code_points()
    ascii_pool = list(" \t\n\r'sStTrReEvVmMlLdD0123456789!./aZ")
    texts = []
    for _ in range(count):
        n = rng.randint(1, 24)
        texts.append("".join(rng.choice(pool) if rng.random() < 0.6 else rng.choice(ascii_pool) for _ in range(n)))
    return texts


def prose_blocks():
    prose = (
        "The quick brown fox jumps over the lazy dog. It wasn't the first time; the dog'd seen it before.\n"
        "In 1969, 3 astronauts flew 384,400 km to the Moon and back!\n\n"
        "Machine learning models—especially large ones—need carefully tokenised input…\n"
    )
    code = (
        "#include <vector>\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n"
        "  for (auto& x : v) { x *= 2; }\n  return v.size() > 2 ? 0 : 1;\n}\n"
    )
    cjk = "自然言語処理は人工知能の一分野です。中文分词是一个重要的问题。한국어 텍스트도 있습니다."
    return [prose, code, cjk, prose * 3, code + prose + cjk]


def main():
    rng = random.Random(20260101)
    texts = FIXED + prose_blocks() + random_texts(rng, 260)
    enc = tiktoken.Encoding(
        name="o200k_local", pat_str=PATTERN, mergeable_ranks=load_tiktoken_bpe(str(VOCAB)), special_tokens={}
    )
    pat = regex.compile(PATTERN)
    OUT.mkdir(parents=True, exist_ok=True)
    b64 = lambda s: base64.b64encode(s.encode("utf-8")).decode("ascii")
    with open(OUT / "o200k_cases.txt", "w") as f:
        f.write("# generated by tools/gen_o200k_cases.py: base64(text)<TAB>ids (tiktoken encode_ordinary)\n")
        for t in texts:
            f.write(b64(t) + "\t" + " ".join(map(str, enc.encode_ordinary(t))) + "\n")
    ranks = load_tiktoken_bpe(str(VOCAB))
    with open(OUT / "pattern_cases.txt", "w") as f:
        f.write("# generated by tools/gen_o200k_cases.py: o200k_base ranks under other split patterns\n")
        for i, p in enumerate(OTHER_PATTERNS):
            other = tiktoken.Encoding(name=f"p{i}", pat_str=p, mergeable_ranks=ranks, special_tokens={})
            f.write("pattern\t" + b64(p) + "\n")
            for t in texts[:200]:
                f.write(b64(t) + "\t" + " ".join(map(str, other.encode_ordinary(t))) + "\n")
    with open(OUT / "o200k_splits.txt", "w") as f:
        f.write("# generated by tools/gen_o200k_cases.py: base64(text)<TAB>base64(piece) per match\n")
        for t in texts + wide_random_texts(rng, 3000):
            f.write(b64(t) + "\t" + " ".join(b64(m.group(0)) for m in pat.finditer(t)) + "\n")


if __name__ == "__main__":
    main()
