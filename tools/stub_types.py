"""Python types of the native module's parameters, results and attributes, read
by tools/gen_stubs.py. The members themselves (names, kinds, parameter lists,
defaults, bases, writability) come from the built module; this table only adds
the types, and gen_stubs.py refuses to write stubs while a member of the module
has no type here or an entry here names no member of the module.

Lookup order for a parameter `p` of member `m` of class `C`:
MEMBERS["C.m"]["p"], then FIELDS["C"]["p"] (record constructors and `copy`
take the record's fields), then PARAMETERS["p"]. Results: MEMBERS["C.m"]
["return"], then RESULTS["m"]. Attributes: FIELDS["C"]["a"], then
ATTRIBUTES["C.a"].
"""

CONTENT = ("Text | AudioPointer | ImagePointer | ModelEndSampling | Thinking | ToolError | InvokeTool"
           " | ToolDeclareJson | ThinkingEffort")
SPAN = "EncodedTextTokenSpan | ImageAssetPointerTokenSpan | DmelTokenSpan | PaddingTokenSpan"
MESSAGES = "MessageList | Sequence[Message] | Sequence[OpenAIMessage]"
STOP = "list[int] | list[str] | str | None"

# Fields of the record classes: constructor parameters, `copy` parameters and
# attributes.
FIELDS = {
    "Text": {"text": "str"},
    "Thinking": {"text": "str"},
    "ToolError": {"text": "str"},
    "ThinkingEffort": {"millieffort": "int"},
    "ModelEndSampling": {},
    "ImagePointer": {"location": "str", "format": "ImageFormat", "width": "int", "height": "int",
                     "override_width": "int | None", "override_height": "int | None"},
    "Author": {"kind": "AuthorKind", "name": "str | None"},
    "ToolArg": {"name": "str", "value": "str"},
    "ToolMetadata": {"name": "str", "value": "str"},
    "StructuredToolCall": {"name": "str", "args": "list[ToolArg]", "metadata": "list[ToolMetadata]",
                           "tool_call_id": "str | None"},
    "InvokeTool": {"content": "StructuredToolCall | str", "name": "str", "args": "list[ToolArg]",
                   "metadata": "list[ToolMetadata]", "tool_call_id": "str | None", "text": "str | None",
                   "headerless": "bool"},
    "ToolSpecJson": {"type_name": "str", "name": "str", "description": "str", "parameters": "str"},
    "ToolDeclareJson": {"tool_specs": "list[ToolSpecJson]"},
    "Message": {"content": CONTENT, "author": "Author", "channel": "str", "channel_enum": "MessageChannel | None",
                "message_metadata": "MessageMetadata | None"},
    "MessageMetadata": {"product_metadata": "MessageMetadataProduct | None",
                        "training_metadata": "TrainingMetadata | None", "tool_call_id": "str | None",
                        "tool_call_duration_seconds": "float | None"},
    "MessageMetadataProduct": {"message_id": "str | None"},
    "TrainingMetadata": {"weight": "float", "is_synthetic": "bool"},
    "MessageList": {"messages": "list[Message]"},
    "StreamingMessageHeader": {"author": "Author", "channel": "str | None"},
    "StreamingContent": {"content_index": "int", "content": "Text | Thinking"},
    "ParseUpdate": {"update": "StreamingMessageHeader | StreamingContent"},
    "OpenAIMessage": {"author": "Author", "content": "list[" + CONTENT + "]", "channel": "str | None",
                      "tool_call_id": "str | None", "tool_name": "str | None"},
    "AudioPointer": {"location": "str", "format": "AudioFormat", "num_frames": "int", "sample_rate": "int"},
    "EncodedTextTokenSpan": {"tokens": "list[int]"},
    "PaddingTokenSpan": {"num_tokens": "int"},
    "DmelTokenSpan": {"dmel": "torch.Tensor", "target_audio_token": "int"},
    "ImageAssetPointerTokenSpan": {"location": "str", "format": "ImageFormat", "width": "int", "height": "int",
                                   "num_tokens": "int", "virtual_width": "int | None",
                                   "virtual_height": "int | None"},
    "TokenSpan": {"span": SPAN},
    "TrainingExample": {"input_token_spans": "list[TokenSpan]", "per_token_loss_weight_unshifted": "list[float]"},
}

# Parameters by name, wherever the member and the class give no type.
PARAMETERS = {
    "messages": MESSAGES,
    "text": "str",
    "name": "str",
    "token_ids": "Sequence[int]",
    "token_id": "int",
    "tokens": "Sequence[int]",
    "spans": "Sequence[TokenSpan]",
    "state": "str",
    "x": "bytes",
    "v": "object",
    "id": "int",
    "s": "str",
    "key": "str",
    "default": "object",
    "msg": "dict[str, Any]",
    "effort": "float",
    "tokenizer": "Tokenizer",
    "dmel": "torch.Tensor",
    "strip_thinking_from_history": "bool",
    "support_thinking": "bool",
    "prefix_empty_thinking": "bool",
    "vision": "bool",
    "enable_thinking": "bool",
    "ultra": "bool",
    "clear_thinking": "bool",
    "thinking": "bool",
    "current_date": "str | None",
    "model_identity": "str | None",
    "thinking_mode": "str",
    "reasoning_effort_profile": "str",
}

# Results by member name, wherever the member gives none.
RESULTS = {
    "__new__": "Self",
    "copy": "Self",
    "default": "Self",
    "wkz_unpickle_from_bytes": "Self",
    "from_py": "Self",
    "from_id": "Self",
    "from_str": "Self",
    "variants": "list[Self]",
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

# Class-specific parameters and results.
MEMBERS = {
    "Message.copy": {"content": CONTENT + " | None", "author": "Author | None", "channel": "str | None"},
    "OpenAIMessage.__new__": {"content": "Sequence[" + CONTENT + "]"},
    "OpenAIMessage.to_messages": {"return": "list[Message]"},
    "OpenAIMessage.from_messages": {"messages": "Sequence[Message]", "return": "list[OpenAIMessage]"},
    "OpenAIMessage.to_oss_dict": {"return": "dict[str, Any]"},
    "OpenAIMessage.from_oss_dict": {"return": "OpenAIMessage"},
    "OpenAIMessage.to_oss_messages": {"messages": "Sequence[OpenAIMessage]", "return": "list[dict[str, Any]]"},
    "OpenAIMessage.from_oss_messages": {"messages": "list[dict[str, Any]]", "return": "list[OpenAIMessage]"},
    "OpenAIMessage.get": {"return": "Any"},
    "OpenAIMessage.keys": {"return": "list[str]"},
    "OpenAIMessage.__getitem__": {"key": "str", "return": "Any"},
    "OpenAIMessage.__contains__": {"key": "object", "return": "bool"},
    "MessageList.__new__": {"messages": "Sequence[Message]"},
    "MessageList.copy": {"messages": "Sequence[Message]"},
    "MessageList.to_json": {"return": "str"},
    "MessageList.append_model_end_sampling": {"return": "None"},
    "MessageList.from_messages": {"messages": "Sequence[Message]", "return": "MessageList"},
    "MessageList.to_oss_messages": {"return": "list[dict[str, Any]]"},
    "MessageList.from_oss_messages": {"messages": "list[dict[str, Any]]", "return": "MessageList"},
    "MessageList.__iter__": {"return": "Iterator[Message]"},
    "MessageList.__getitem__": {"key": "int", "return": "Message"},
    "MessageList.__contains__": {"key": "object", "return": "bool"},
    "StructuredToolCall.__new__": {"args": "Sequence[ToolArg]", "metadata": "Sequence[ToolMetadata]"},
    "StructuredToolCall.copy": {"args": "Sequence[ToolArg]", "metadata": "Sequence[ToolMetadata]"},
    "InvokeTool.copy": {"args": "Sequence[ToolArg]", "metadata": "Sequence[ToolMetadata]"},
    # The schema is given as a dict and kept (and read back) as its JSON text.
    "ToolSpecJson.__new__": {"parameters": "dict[str, Any]"},
    "ToolSpecJson.copy": {"parameters": "dict[str, Any]"},
    "ToolDeclareJson.__new__": {"tool_specs": "Sequence[ToolSpecJson]"},
    "ToolDeclareJson.copy": {"tool_specs": "Sequence[ToolSpecJson]"},
    "EncodedTextTokenSpan.__new__": {"tokens": "Sequence[int]"},
    "EncodedTextTokenSpan.copy": {"tokens": "Sequence[int]"},
    "TrainingExample.__new__": {"input_token_spans": "Sequence[TokenSpan]",
                                 "per_token_loss_weight_unshifted": "Sequence[float]"},
    "TrainingExample.copy": {"input_token_spans": "Sequence[TokenSpan]",
                             "per_token_loss_weight_unshifted": "Sequence[float]"},
    "Tokenizer.encode_ordinary": {"return": "list[int]"},
    "Tokenizer.decode": {"return": "str"},
    "Tokenizer.decode_strict": {"return": "str"},
    "Tokenizer.decode_bytes": {"return": "bytes"},
    "Tokenizer.encode_special": {"return": "int"},
    "Tokenizer.decode_special": {"return": "str | None"},
    "Tokenizer.is_special_token": {"return": "bool"},
    "Tokenizer.special_tokens": {"return": "list[str]"},
    "GptOss.__new__": {"reasoning_effort": "str"},
    "Glm52.__new__": {"reasoning_effort": "str"},
    "Glm53.__new__": {"reasoning_effort": "str"},
    "Glm53Flash.__new__": {"reasoning_effort": "str"},
    "Qwen38.__new__": {"reasoning_effort": "str"},
    "Nemotron3.__new__": {"reasoning_effort": "str | None"},
    "DeepSeekV4.__new__": {"reasoning_effort": "str | None"},
    "DeepSeekV41.__new__": {"reasoning_effort": "str | None"},
    "Renderer.render_for_completion_with_effort": {"return": "tuple[list[TokenSpan], _ParserBase]"},
    "_dmel_to_tensor_container_bytes": {"return": "bytes"},
}

# Attributes that are not record fields.
ATTRIBUTES = {
    "EncodedTextTokenSpan.int_tokens": "list[int]",
    "AuthorKind.name": "str",
    "AuthorKind.value": "int",
    "MessageChannel.name": "str",
    "MessageChannel.value": "int",
    "ImageFormat.name": "str",
    "ImageFormat.value": "int",
    "AudioFormat.name": "str",
    "AudioFormat.value": "int",
    "StructureParseError.metric_suffix": "str",
    "ContentParseError.metric_suffix": "str",
    "EmptyResponseError.metric_suffix": "str",
    "OtherParseError.metric_suffix": "str",
    "MissingMessageHeaderError.got_token": "int",
    "MissingMessageHeaderError.got_debug": "str",
    "InvalidTokenInDuplexFrameError.got_token": "int",
    "InvalidTokenInDuplexFrameError.got_debug": "str",
    "InvalidTokenInDuplexFrameError.entered_via": "str",
    "DuplexFrameTooLongError.accumulated_tokens": "int",
    "DuplexFrameTooLongError.max_allowed": "int",
    "DuplexFrameTooLongError.entered_via": "str",
    "UnterminatedStructureError.detail": "str",
    "InternalStateError.detail": "str",
    "UnterminatedContentError.detail": "str",
    "JsonSyntaxError.detail": "str",
    "JsonIncompleteError.detail": "str",
    "ToolSchemaMissingFieldError.field": "str",
    "ToolSchemaWrongTypeError.field": "str",
    "ToolSchemaWrongTypeError.expected": "str",
    "ToolSchemaInvalidValueError.field": "str",
    "ToolSchemaInvalidValueError.detail": "str",
    "Utf8ContentError.detail": "str",
    "InvalidXmlError.detail": "str",
    "UnknownContentTypeError.tag": "str",
    "UnknownSelfClosingTagError.tag": "str",
    "OtherParseError.detail": "str",
    "Tokenizer.all_special_tokens": "list[str]",
    "Tokenizer.eos_token": "str",
    "Tokenizer.bos_token": "str",
    "_RendererBase.tokenizer": "Tokenizer",
    "Qwen3.strip_thinking_from_history": "bool",
    "Qwen35.strip_thinking_from_history": "bool",
}

# Attributes that the runtime sets on instances (exception classes made
# without a class body).
INSTANCE_ATTRIBUTES = {
    "ParseError": {"kind": "ParseErrorKind", "sampled_tokens": "list[int]"},
}
