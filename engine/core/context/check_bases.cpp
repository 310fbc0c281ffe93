// The check contexts live in their own files; this one keeps the common header compiled.
#include "engine/core/context/check_bases.h"
