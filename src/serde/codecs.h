// The serialization entry points of a described record, as the Python hooks
// of the chat and span classes use them:
//   __reduce__               encode_msgpack(record)        -> bytes or MsgpackEncodeError
//   wkz_unpickle_from_bytes  decode_msgpack<R>(bytes)       -> R or MsgpackDecodeError
//   __getstate__, to_json    write_json_state(record)      -> text or JsonStateError
//   __setstate__             read_json_state<R>(text)      -> R or JsonStateError
//   __repr__                 debug_text(record)            -> text
// Each error's `text` is the ValueError message, unchanged. The readers return
// a new record; a hook stores it only on success, so a failed unpickle or
// __setstate__ leaves its object as it was.
#pragma once

#include "serde/debug_text.h"
#include "serde/json_state_reader.h"
#include "serde/json_state_writer.h"
#include "serde/msgpack_decode.h"
#include "serde/msgpack_encode.h"
#include "serde/record.h"
