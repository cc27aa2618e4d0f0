#!/usr/bin/env python3
"""Generates the compiled-in special-token and split-pattern documents of the
Kimi and DeepSeek tokenizers into src/tokenizers/data/.

    python tools/gen_tokenizer_metadata.py [--check-deepseek-v3 tokenizer.json]

With --check-deepseek-v3, the V3 list is compared with the added tokens of the
DeepSeek V3 tokenizer.json, and the split patterns with its pre-tokenizer.
"""
import json
import pathlib
import sys

OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "tokenizers" / "data"


def compact(value) -> bytes:
    return (json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")


def kimi_config() -> dict:
    base = {
        163584: "[BOS]", 163585: "[EOS]", 163586: "<|im_end|>", 163587: "<|im_user|>",
        163588: "<|im_assistant|>", 163590: "<|start_header_id|>", 163591: "<|end_header_id|>",
        163593: "[EOT]", 163594: "<|im_system|>", 163595: "<|tool_calls_section_begin|>",
        163596: "<|tool_calls_section_end|>", 163597: "<|tool_call_begin|>",
        163598: "<|tool_call_argument_begin|>", 163599: "<|tool_call_end|>", 163601: "<|im_middle|>",
        163838: "[UNK]", 163839: "[PAD]",
    }
    thinking = {**base, 163606: "<think>", 163607: "</think>"}
    k25 = {**thinking, 163602: "<|media_begin|>", 163603: "<|media_content|>",
           163604: "<|media_end|>", 163605: "<|media_pad|>"}
    table = lambda t: {str(k): t[k] for k in sorted(t)}
    return {"bos_token": "[BOS]", "eos_token": "[EOS]",
            "variants": {"k2_base": table(base), "k2_thinking": table(thinking), "k2_5": table(k25)}}


def placeholder(n: int) -> str:
    return f"<｜place▁holder▁no▁{n}｜>"


def mm_span(n: int) -> str:
    return f"<|place_holder_mm_span_{n:04d}|>"


COMMON_TAIL = ["<｜fim▁hole｜>", "<｜fim▁begin｜>", "<｜fim▁end｜>", "<｜User｜>", "<｜Assistant｜>", "<|EOT|>",
               "<｜tool▁calls▁begin｜>", "<｜tool▁calls▁end｜>", "<｜tool▁call▁begin｜>", "<｜tool▁call▁end｜>",
               "<｜tool▁outputs▁begin｜>", "<｜tool▁outputs▁end｜>", "<｜tool▁output▁begin｜>",
               "<｜tool▁output▁end｜>", "<｜tool▁sep｜>"]
V4_BLOCK = ["<｜begin▁of▁repo▁name｜>", "<｜end▁of▁repo▁name｜>", "<｜begin▁of▁file▁name｜>",
            "<｜end▁of▁file▁name｜>", "<｜begin▁of▁file｜>", "<｜end▁of▁file｜>", "<think>", "</think>",
            "<｜place▁holder▁for▁copy｜>", "<｜place▁holder▁for▁pointer▁replace｜>", "｜DSML｜",
            "<｜begin▁sys｜>", "<｜end▁sys｜>", "<｜latest_reminder｜>", "<｜action｜>", "<｜query｜>",
            "<｜authority｜>", "<｜domain｜>", "<｜task｜>", "<｜political｜>", "<｜entity｜>", "<｜title｜>",
            "<｜safety｜>", "<｜answer｜>", "<｜search｜>", "<dsml:", "</dsml:", "<｜search▁begin｜>",
            "<｜search▁end｜>", "<｜extracted_url｜>", "<｜read_url｜>", "<｜end_of_query｜>"]
V4_TABLE_TOKENS = ["<｜/table>｜", "<｜table｜>", "<｜/td｜>", "<｜td｜>", "<｜/tr｜>", "<｜tr｜>",
                   "<｜/polygon｜>", "<｜polygon｜>", "<｜/point｜>", "<｜point｜>", "<｜/box｜>", "<｜box｜>",
                   "<｜/ref｜>", "<｜ref｜>"]


def deepseek_variant(name: str) -> list:
    tokens = {0: "<｜begin▁of▁sentence｜>", 1: "<｜end▁of▁sentence｜>", 2: "<｜▁pad▁｜>"}
    last_placeholder = {"v3": 799, "v4": 799, "r1": 797, "v3_1": 795, "v41": 798}[name]
    for n in range(last_placeholder + 1):
        tokens[128000 + n] = placeholder(n)
    if name == "r1":
        tokens.update({128798: "<think>", 128799: "</think>"})
    elif name == "v3_1":
        tokens.update({128796: "<｜search▁begin｜>", 128797: "<｜search▁end｜>", 128798: "<think>", 128799: "</think>"})
    elif name == "v41":
        tokens[128799] = "<｜System｜>"
    for i, text in enumerate(COMMON_TAIL):
        tokens[128800 + i] = text
    if name in ("v4", "v41"):
        for i, text in enumerate(V4_BLOCK):
            tokens[128815 + i] = text
        for tid in range(128847, 129262):
            tokens[tid] = mm_span(tid - 128826)
        tokens[129262] = "<｜rl_image_pad｜>"
        tokens[129263] = "<｜rl_image_start｜>"
        if name == "v4":
            tokens[129264] = "<｜image2｜>"
            for i, text in enumerate(V4_TABLE_TOKENS):
                tokens[129265 + i] = text
            tokens[129279] = "<｜image｜>"
        else:
            tokens[129264] = "<｜deepseek_image｜>"
            for i in range(6):
                tokens[129265 + i] = mm_span(436 + i)
            for i, text in enumerate(V4_TABLE_TOKENS[6:]):
                tokens[129271 + i] = text
            tokens[129279] = mm_span(442)
    return [{"id": tid, "content": tokens[tid]} for tid in sorted(tokens)]


SPLIT_PATTERNS = {"v3": [
    "\\p{N}{1,3}",
    "[一-龥぀-ゟ゠-ヿ]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
]}


def main() -> None:
    deepseek = {name: deepseek_variant(name) for name in ("v3", "r1", "v3_1", "v4", "v41")}
    expected_sizes = {"v3": 818, "r1": 818, "v3_1": 818, "v4": 1283, "v41": 1283}
    for name, size in expected_sizes.items():
        assert len(deepseek[name]) == size, (name, len(deepseek[name]))
    if len(sys.argv) == 3 and sys.argv[1] == "--check-deepseek-v3":
        reference = json.load(open(sys.argv[2], encoding="utf-8"))
        added = [{"id": t["id"], "content": t["content"]} for t in reference["added_tokens"]]
        assert added == deepseek["v3"], "V3 special tokens differ from the reference"
        patterns = [p["pattern"]["Regex"] for p in reference["pre_tokenizer"]["pretokenizers"] if p["type"] == "Split"]
        assert patterns == SPLIT_PATTERNS["v3"], "split patterns differ from the reference"
    OUT.mkdir(parents=True, exist_ok=True)
    for file, value in (("kimi_special_tokens.json", kimi_config()),
                        ("deepseek_special_tokens.json", deepseek),
                        ("deepseek_split_patterns.json", SPLIT_PATTERNS)):
        data = compact(value)
        (OUT / file).write_bytes(data)
        print(f"{file}: {len(data)} bytes")


if __name__ == "__main__":
    main()
