// The JSON facilities of the core layer: value, reader, compact writer,
// float layouts and JSON Pointer lookup.
#pragma once

#include "core/json/float_layout.h"
#include "core/json/pointer.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
