// The configuration an update's Lua files carry as globals, read after the database
// compiler has run them: the cloud update service's settings ("OstrelConfig",
// "OstrelConfig2"), sent to a running service and stored in the new base; the hash-lookup
// clients' configuration texts ("KWY1Config", "KWY2Config"), compiled into their map files;
// and the filtration setting "CFConfig". The tables are the update's own code: every read runs
// protected, under the state's time limit.
#pragma once

#include <cstdint>

#include "engine/cloud/vqn/config.h"
#include "foundation/storage/fstorage.h"
#include "zaq/allocator.h"
#include "zaq/loader.h"

struct lua_State;
struct ZAQHostSeek;

namespace database {

// The service settings of both tables, last entry of an id winning, in ascending id order:
// 0, 2 when they yield nothing, 29 when the read failed or ran past the time limit, 3 on no
// memory.
uint32_t read_ostrel_config_tables(lua_State* state, vqn::SequenceOF<vqn::ClientConfigItem>* out);

class LuaConfigTables {
 public:
  // resolver: the compiler's, handed to the hash-lookup plug-in (null: none).
  LuaConfigTables(const ZAQAllocator* allocator, LoaderContext* context, ZAQHostSeek* resolver);

  // The three steps in order, the first failure ending them. The state must carry the
  // sandbox's time limit. 29 means the tables could not be read (a configuration that never
  // ends): the caller fails the compile with it; other codes are the steps' own.
  uint32_t process_lua_configs(fstorage* storage, lua_State* state);

  uint32_t send_ostrel_config(fstorage* storage, lua_State* state);
  uint32_t compile_kwy_config(lua_State* state);
  uint32_t read_cf_config(lua_State* state);

  // The filtration flag: true unless "CFConfig" says otherwise.
  bool break_words_on_hieroglyphs() const { return m_break_words_on_hieroglyphs; }

 private:
  const ZAQAllocator* m_allocator;
  LoaderContext* m_context;
  ZAQHostSeek* m_resolver;
  bool m_break_words_on_hieroglyphs = true;
};

}  // namespace database
