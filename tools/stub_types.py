"""Python types of the native module's results and of its computed
properties, read by tools/gen_stubs.py. The members themselves (names, kinds,
parameter lists, defaults, bases, writability) come from the built module, and
so do the types of every parameter and of every property that reads or writes
a field: the module records them from the conversions its binding uses. This
table only adds what no conversion chooses, and gen_stubs.py refuses to write
stubs while a member of the module has no type or an entry here names no
member of the module.

Results: MEMBERS["C.m"]["return"], then RESULTS["m"]; a member whose one
parameter takes a union may give a result per member of the union, written as
a dict (the stub then overloads it). Computed properties: ATTRIBUTES["C.a"].
"""

CONTENT = ("Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool"
           " | ToolDeclareJson | ThinkingEffort")
SPAN = "EncodedTextTokenSpan | ImageAssetPointerTokenSpan | DmelTokenSpan | PaddingTokenSpan"
STOP = "list[int] | list[str] | str | None"

# Results by member name, wherever the member gives none.
RESULTS = {
    "__new__": "Self",
    "copy": "Self",
    "default": "Self",
    "wkz_unpickle_from_bytes": "Self",
    "from_py": "Self",
    "from_id": "Self",
    "from_str": "Self",
    "variants": "tuple[Self, ...]",
    "__reduce__": "tuple[Any, ...]",
    "__getnewargs__": "tuple[Any, ...]",
    "__getstate__": "str",
    "__setstate__": "None",
    "token_count": "int",
    "__len__": "int",
    "__int__": "int",
    "__hash__": "int",
    "render_for_sft": "list[TrainingExample]",
    "render_for_completion": "tuple[list[TokenSpan], _ParserBase]",
    "stop": STOP,
    "parse": "list[Message]",
    "parse_tokens": "list[Message]",
}

# Class methods are the named presets of the renderer classes: a new object of
# the class they are called on.
CLASS_METHOD_RESULT = "Self"

# Class-specific results.
MEMBERS = {
    "OpenAIMessage.to_messages": {"return": "list[Message]"},
    "OpenAIMessage.from_messages": {"return": "list[OpenAIMessage]"},
    "OpenAIMessage.to_oss_dict": {"return": "dict[str, Any]"},
    "OpenAIMessage.from_oss_dict": {"return": "OpenAIMessage"},
    "OpenAIMessage.to_oss_messages": {"return": "list[dict[str, Any]]"},
    "OpenAIMessage.from_oss_messages": {"return": "list[OpenAIMessage]"},
    "OpenAIMessage.get": {"return": "Any"},
    "OpenAIMessage.keys": {"return": "list[str]"},
    "OpenAIMessage.__getitem__": {"return": "Any"},
    "OpenAIMessage.__contains__": {"return": "bool"},
    "MessageList.to_json": {"return": "str"},
    "MessageList.append_model_end_sampling": {"return": "None"},
    "MessageList.from_messages": {"return": "MessageList"},
    "MessageList.to_oss_messages": {"return": "list[dict[str, Any]]"},
    "MessageList.from_oss_messages": {"return": "MessageList"},
    "MessageList.__iter__": {"return": "Iterator[Message]"},
    "MessageList.__getitem__": {"return": {"int": "Message", "slice": "list[Message]"}},
    "MessageList.__contains__": {"return": "bool"},
    "Tokenizer.encode_ordinary": {"return": "list[int]"},
    "Tokenizer.decode": {"return": "str"},
    "Tokenizer.decode_strict": {"return": "str"},
    "Tokenizer.decode_bytes": {"return": "bytes"},
    "Tokenizer.encode_special": {"return": "int"},
    "Tokenizer.decode_special": {"return": "str | None"},
    "Tokenizer.is_special_token": {"return": "bool"},
    "Tokenizer.special_tokens": {"return": "list[str]"},
    "Renderer.render_for_completion_with_effort": {"return": "tuple[list[TokenSpan], _ParserBase]"},
    "_dmel_to_tensor_container_bytes": {"return": "bytes"},
}

# Computed properties (their getters build the value themselves).
ATTRIBUTES = {
    "Message.content": CONTENT,
    "TokenSpan.span": SPAN,
    "AuthorKind.name": "str",
    "AuthorKind.value": "int",
    "MessageChannel.name": "str",
    "MessageChannel.value": "int",
    "ImageFormat.name": "str",
    "ImageFormat.value": "int",
    "AudioFormat.name": "str",
    "AudioFormat.value": "int",
    "Tokenizer.all_special_tokens": "list[str]",
    "Tokenizer.eos_token": "str",
    "Tokenizer.bos_token": "str",
    "_RendererBase.tokenizer": "Tokenizer",
    "Qwen3.strip_thinking_from_history": "bool",
    "Qwen35.strip_thinking_from_history": "bool",
    "EmptyResponseError.metric_suffix": "str",
    "OtherParseError.metric_suffix": "str",
}

# Attributes that the runtime sets on instances (exception classes made
# without a class body).
INSTANCE_ATTRIBUTES = {
    "ParseError": {"kind": "ParseErrorKind", "sampled_tokens": "list[int]"},
}
