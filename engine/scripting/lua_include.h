// Lua 5.1 (the C++ build, so Lua errors unwind C++ frames) and tolua++.
#pragma once

#include <lua.hpp>
#include <tolua++.h>
