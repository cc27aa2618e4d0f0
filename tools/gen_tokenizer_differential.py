#!/usr/bin/env python3
"""Generates expected token ids for the tokenizer differential tests.

Independent encoders produce the ids: PyPI `tokenizers` over the published
tokenizer.json files (Qwen3, DeepSeek V3, GLM, Mistral NeMo for Nemotron 3's
ordinary ids >= 1000), and PyPI `tiktoken` over our rank texts where no
tokenizer.json is at hand (Qwen3.5 with NFC, Kimi K2, o200k_base).

    python tools/gen_tokenizer_differential.py ../shared/vocab/reference

Writes tests/cpp/tokenizers/data/<family>.jsonl, one line per case:
{"mode": "ordinary"|"special", "text": ..., "ids": [...]}.
"""
import base64
import gzip
import json
import pathlib
import random
import sys
import unicodedata

import tiktoken
from tokenizers import Tokenizer

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "tests" / "cpp" / "tokenizers" / "data"
SEED = 20261212
TEXTS_PER_FAMILY = 300

FRAGMENTS = [
    "Hello", "world", "The capital of France is Paris.", "don't", "I'LL", "she's", "We've", "THEY'RE", "it'd",
    "1", "12", "123", "1234", "12345678", "3.14159", "-42", "1,000,000", "0x1F", "2026-12-12",
    "def f(x):\n    return x * 2\n", "for (int i = 0; i < n; ++i) {}", "{\"key\": [1, 2, 3]}", "<div class=\"a\">",
    "https://example.com/path?q=1&r=2", "user@example.org", "C:\\Users\\name", "a/b/c", "...", "!!!", "?!", "--",
    "  ", "   ", "\t", "\n", "\n\n", "\r\n", " \n ", "\n   \n", "\u00a0", "\u3000",
    "中文", "我们正在测试分词器", "日本語のテキスト", "ひらがな", "カタカナ", "한국어 문장", "汉字123汉字",
    "Привет, мир", "Ελληνικά", "مرحبا بالعالم", "שלום", "नमस्ते दुनिया", "สวัสดี", "Tiếng Việt có dấu",
    "e\u0301", "cafe\u0301", "caf\u00e9", "A\u030a", "\u212b", "n\u0303o", "Zoe\u0308", "\uac00\u11a8", "\u1100\u1161",
    "😀", "👍🏽", "👨\u200d👩\u200d👧", "🇫🇷", "\u200d", "\u200b", "\ufeff", "©", "™", "∑∫√", "→", "½",
    "ＡＢＣ", "１２３", "ｶﾀｶﾅ", "Ⅻ", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "ǅ", "ß", "İstanbul", "ﬁ", "µ",
    "MixedCASEWord", "camelCaseIdentifier", "snake_case_name", "SCREAMING_SNAKE", "x86_64", "GPT4o",
    "'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "’s", "`code`", "**bold**", "# Title", "- item",
]


def random_text(rng: random.Random) -> str:
    parts = []
    for _ in range(rng.randint(1, 24)):
        r = rng.random()
        if r < 0.75:
            parts.append(rng.choice(FRAGMENTS))
        elif r < 0.85:
            parts.append("".join(chr(rng.randint(0x20, 0x7E)) for _ in range(rng.randint(1, 12))))
        elif r < 0.95:
            # Random code points from assigned-rich blocks (no surrogates).
            block = rng.choice([(0x00A0, 0x024F), (0x0370, 0x03FF), (0x0400, 0x04FF), (0x0590, 0x06FF),
                                (0x0900, 0x097F), (0x0E00, 0x0E7F), (0x3040, 0x30FF), (0x4E00, 0x9FA5),
                                (0xAC00, 0xD7A3), (0x1F300, 0x1F64F), (0x2000, 0x206F), (0x0300, 0x036F)])
            parts.append("".join(chr(rng.randint(*block)) for _ in range(rng.randint(1, 6))))
        else:
            parts.append(str(rng.randint(0, 10**rng.randint(1, 12))))
        parts.append(rng.choice(["", "", " ", " ", " ", "\n", ", ", ". ", "\t", "  "]))
    return "".join(parts)


def texts(rng: random.Random, forbidden: list) -> list:
    out = ["", " ", "Hello", "Hello world", "The capital of France is Paris.", "\n\n\n", "a" * 300,
           "1234567890" * 5, "e\u0301 vs \u00e9", " " * 40 + "x", "x" + " " * 40, "\u200d"]
    while len(out) < TEXTS_PER_FAMILY:
        t = random_text(rng)
        if not any(f in t for f in forbidden):
            out.append(t)
    return [t for t in out if not any(f in t for f in forbidden)]


def special_texts(rng: random.Random, spellings: list) -> list:
    out = []
    for _ in range(40):
        pieces = []
        for _ in range(rng.randint(1, 6)):
            pieces.append(rng.choice(spellings) if rng.random() < 0.5 else random_text(rng)[:40])
        out.append("".join(pieces))
    out.append("".join(spellings[:5]))
    return out


def load_ranks(path: pathlib.Path, gz: bool = False) -> dict:
    data = gzip.open(path).read() if gz else path.read_bytes()
    ranks = {}
    for line in data.splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def classic_bpe(ranks: dict, piece: bytes) -> list:
    parts = [piece[i:i + 1] for i in range(len(piece))]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return parts


def unreachable_token_texts(ranks: dict, limit: int = 60) -> list:
    """Texts around tokens that lowest-rank-first merging never forms from
    their own bytes: an encoder that emits such a token inside a longer piece
    gives other ids than the model's tokenizer."""
    out = []
    for token in sorted(ranks, key=ranks.get):
        if len(token) < 2 or len(classic_bpe(ranks, token)) == 1:
            continue
        try:
            text = token.decode("utf-8")
        except UnicodeDecodeError:
            continue
        out += [text + "\u4eec", "x" + text + "y", text + text, "(" + text + ")"]
        if len(out) >= limit:
            break
    return out


def write(name: str, cases: list) -> None:
    path = OUT / f"{name}.jsonl"
    with path.open("w", encoding="utf-8") as f:
        for mode, text, ids in cases:
            f.write(json.dumps({"mode": mode, "text": text, "ids": ids}, ensure_ascii=False) + "\n")
    print(f"{path.relative_to(ROOT)}: {len(cases)} cases")


def hf_family(name: str, tokenizer: Tokenizer, rng: random.Random, ordinary_floor: int = 0, extra: list = ()) -> None:
    spellings = [t.content for t in tokenizer.get_added_tokens_decoder().values()]
    cases = []
    for text in texts(rng, spellings) + list(extra):
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        assert all(i >= ordinary_floor for i in ids), (name, text)
        cases.append(("ordinary", text, ids))
    if ordinary_floor == 0:
        for text in special_texts(rng, spellings):
            cases.append(("special", text, tokenizer.encode(text, add_special_tokens=False).ids))
    write(name, cases)


def tiktoken_family(name: str, encoding: tiktoken.Encoding, rng: random.Random, nfc: bool, specials: list,
                    extra: list = ()) -> None:
    cases = []
    norm = (lambda t: unicodedata.normalize("NFC", t)) if nfc else (lambda t: t)
    for text in texts(rng, specials) + list(extra):
        cases.append(("ordinary", text, encoding.encode_ordinary(norm(text))))
    if specials:
        for text in special_texts(rng, specials):
            cases.append(("special", text, encoding.encode(norm(text), allowed_special="all")))
    write(name, cases)


def main() -> None:
    reference = pathlib.Path(sys.argv[1])
    OUT.mkdir(parents=True, exist_ok=True)
    hf_family("qwen3", Tokenizer.from_file(str(reference / "qwen3.tokenizer.json")), random.Random(SEED + 1))
    hf_family("deepseek_v3", Tokenizer.from_file(str(reference / "deepseek_v3.tokenizer.json")), random.Random(SEED + 2))
    glm = Tokenizer.from_str(gzip.open(reference / "glm5.tokenizer.json.gz").read().decode("utf-8"))
    hf_family("glm", glm, random.Random(SEED + 3),
              extra=unreachable_token_texts(load_ranks(ROOT / "vocab" / "glm.tiktoken")))
    hf_family("nemotron3", Tokenizer.from_file(str(reference / "mistral_nemo.tokenizer.json")), random.Random(SEED + 4),
              ordinary_floor=1000)

    qwen35_specials = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>", "<tool_call>",
                       "</tool_call>", "<tts_text_bos_single>", "<|audio_pad|>"]
    qwen35_all = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>", "<|object_ref_end|>",
                  "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>", "<|vision_start|>",
                  "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>", "<tool_call>", "</tool_call>",
                  "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|fim_pad|>", "<|repo_name|>",
                  "<|file_sep|>", "<tool_response>", "</tool_response>", "<think>", "</think>", "<|audio_start|>",
                  "<|audio_end|>", "<tts_pad>", "<tts_text_bos>", "<tts_text_eod>", "<tts_text_bos_single>",
                  "<|audio_pad|>"]
    qwen35 = tiktoken.Encoding(
        "qwen35",
        pat_str=r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
        mergeable_ranks=(qwen35_ranks := load_ranks(ROOT / "vocab" / "qwen35.tiktoken")),
        special_tokens={s: 248044 + i for i, s in enumerate(qwen35_all)})
    tiktoken_family("qwen35", qwen35, random.Random(SEED + 5), nfc=True, specials=qwen35_specials,
                    extra=unreachable_token_texts(qwen35_ranks))

    kimi_names = json.loads((ROOT / "src" / "tokenizers" / "data" / "kimi_special_tokens.json").read_text())
    k25 = {int(k): v for k, v in kimi_names["variants"]["k2_5"].items()}
    kimi_specials = {k25.get(163584 + i, f"<|reserved_token_{i}|>"): 163584 + i for i in range(256)}
    kimi = tiktoken.Encoding(
        "kimi",
        pat_str="|".join([
            r"""[\p{Han}]+""",
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
        ]),
        mergeable_ranks=load_ranks(ROOT / "vocab" / "kimi_k2.tiktoken"),
        special_tokens=kimi_specials)
    tiktoken_family("kimi_k2_5", kimi, random.Random(SEED + 6), nfc=False,
                    specials=["[BOS]", "[EOS]", "<|im_end|>", "<|im_user|>", "<|im_assistant|>", "<think>",
                              "</think>", "<|media_pad|>", "<|reserved_token_5|>"])

    o200k = tiktoken.Encoding(
        "o200k_base",
        pat_str="|".join([
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
        ]),
        mergeable_ranks=load_ranks(ROOT / "python" / "wkz_renderers" / "data" / "o200k_base.tiktoken"),
        special_tokens={})
    tiktoken_family("o200k_chat", o200k, random.Random(SEED + 7), nfc=False, specials=[])


if __name__ == "__main__":
    main()
