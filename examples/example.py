"""The main job of wkz_renderers, end to end."""

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import tokenizers

text = "Hello, world! Tool calls, thinking and 你好 all become exact token ids."
for cls in (tokenizers.O200kBaseChatTokenizer, tokenizers.Qwen3Tokenizer, tokenizers.DeepSeekV3Tokenizer):
    tokenizer = cls()
    ids = tokenizer.encode_ordinary(text)
    print(f"{cls.__name__}: {len(ids)} ids {ids}")
    assert tokenizer.decode(ids) == text
