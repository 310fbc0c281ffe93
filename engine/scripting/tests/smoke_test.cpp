#include <gtest/gtest.h>
#include "engine/scripting/lua_session.h"
TEST(Smoke, Builds) { SUCCEED(); }
