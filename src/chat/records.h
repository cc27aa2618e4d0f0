// Every chat record, enumeration and union with its descriptor: the one include
// for code that walks all of them (codecs, the Python class tables).
#pragma once

#include "chat/author.h"
#include "chat/content.h"
#include "chat/media_format.h"
#include "chat/media_pointers.h"
#include "chat/message.h"
#include "chat/message_channel.h"
#include "chat/message_list.h"
#include "chat/message_metadata.h"
#include "chat/parse_update.h"
#include "chat/text_content.h"
#include "chat/thinking_effort.h"
#include "chat/tool_call.h"
#include "chat/tool_declaration.h"
