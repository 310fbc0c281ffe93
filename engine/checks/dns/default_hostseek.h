// The default resolver record of a session (or of the compiler's update run) when the host
// gave none: made and released through the DNS resolver plug-in's synchronous interface.
#pragma once

#include <cstdint>

#include "zaq/allocator.h"
#include "zaq/hostseek.h"
#include "zaq/loader.h"

// *out is null first, the new record on success. 0, or 10 (ZAQ_ERROR_HOSTSEEK, logged) when
// the context has no resolver interface or the plug-in cannot make the record; a failure
// leaves nothing allocated.
uint32_t CreateDefaultHostSeekWrapper(LoaderContext* context, const ZAQAllocator* allocator,
                                      ZAQHostSeek** out);

// Destroys the record's resolver and frees the record through the allocator it was made
// with. 0, or 10 (logged) when the interface is missing or the plug-in refuses; the record is
// then kept.
uint32_t DestroyDefaultHostSeekWrapper(LoaderContext* context, const ZAQAllocator* allocator,
                                       ZAQHostSeek* record);
