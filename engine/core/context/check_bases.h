// The four check contexts that a message check context is made of. Each derives virtually
// from InterpreterAPIEx so that the message context holds one InterpreterAPI and one time
// limit; each lives in its own file.
#pragma once

#include <cstdint>

#include "engine/core/context/dns_check_context.h"
#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/check_config.h"
#include "zaq/envelope.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"
#include "engine/core/context/cflib_check_context.h"
#include "engine/core/context/imq_check_context.h"
#include "engine/core/context/kwy_check_context.h"

class ContentInterpreter;
struct content_filter;
struct ZAQHostSeek;
struct ZAQCloudTransportCallbacks;
struct dns_checker;
class IMQBase;
namespace Hostseek {
class IResolver;
}


