// The chat records, enumerations and unions specialise the serialization
// layer's descriptors themselves (serde::RecordSchema and its kin); this header
// stays for code that includes it by this name.
#pragma once

#include "chat/records.h"
