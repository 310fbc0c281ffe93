// The database compiler: builds a rule database file from an update folder. The folder's
// update file list ("data.set.wqb") tags every file with its kind; each stage reads its
// files (most of them squeezed containers), writes its sections and appends them to the new
// file before the next stage starts: Lua rules and configuration tables, filtration data,
// image signature bases, AutoX features, reputation lists, the cloud base stamp, the
// database information and the engine version.
//
// The update is downloaded data: its file names must stay inside the update folder, and its
// Lua files run in the rules' sandbox under the rules' time limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/database/autox_compiler.h"
#include "foundation/obx/object.h"
#include "foundation/sqz/sqz.h"
#include "zaq/check_callbacks.h"
#include "zaq/interface.h"

struct fstorage;
struct fstorage_section;
struct lua_State;
struct ZAQHostSeek;

namespace database {

// The update file list's tags.
inline constexpr std::string_view kTagLua = "lua ";
inline constexpr std::string_view kTagFiltration = "cfb ";
inline constexpr std::string_view kTagImage = "imq ";
inline constexpr std::string_view kTagAutoX = "vondrel_rules ";
inline constexpr std::string_view kTagWhiteAddresses = "wip ";
inline constexpr std::string_view kTagBlackAddresses = "bip ";
inline constexpr std::string_view kTagCloudStamp = "osl ";

// Finds the next entry of a tag in an update file list from *position on: true with the
// normalised file name, and *position moved one character past the tag; false when there is
// no more (no occurrence, or none followed by a line feed).
bool FindTagEntry(std::string_view list, std::string_view tag, size_t* position, std::string* name);
// Leading and trailing blanks, tabs, carriage returns and line feeds removed, inner runs of
// them made one space.
std::string NormaliseFileName(std::string_view text);
// True when a listed name stays inside the update folder: not empty, not absolute ("/" or
// "\" first, or a drive letter), no ".." component with either separator.
bool IsSafeUpdateFileName(std::string_view name);

struct DBCompilerPaths {
  const char16_t* update_directory;
  const char16_t* bases_directory;
  const char16_t* extra_directory;  // optional
  const char16_t* target_file;
};

class DBCompiler : public AbstractInterfaceImpl {
 public:
  // The allocator and resolver come from the callbacks record; host_context is the host's
  // service locator (a reference is held) or null. Throws ZAQErrorException: 1 without an
  // allocator, 28 without the image library, 255 when the shingles writer cannot be made,
  // or the AutoX compiler's Init code.
  DBCompiler(void* host_context, LoaderContext* context, const ZAQCheckCallbacks& callbacks);
  ~DBCompiler() override;

  // Runs the whole compilation: 0 or a code of the error table.
  virtual uint32_t update(bool first_flag, bool second_flag, uint32_t unused);
  // The update, bases and extra folders and the target file: 0, 1 for a missing text, 3.
  virtual uint32_t init(const DBCompilerPaths& paths);
  // Compiles and runs the files in order into sections first_id + i and writes the index
  // section: 0, 1 without a state, 4 for too many files, 29 when a file fails, 5, 255.
  virtual uint32_t proceed_lua(lua_State* state, fstorage* storage, const zaq_sqz::FileList& files,
                               uint32_t index_id, uint32_t first_id, uint32_t last_id);
  virtual uint32_t proceed_lua_rules(lua_State* state, fstorage* storage, const zaq_sqz::FileList& files);

 private:
  struct AutoXDeleter {
    void operator()(autox::AutoXCompiler* compiler) const;
  };
  struct ImqUpdate;

  std::u16string UpdatePath(std::string_view name) const;
  uint32_t load_file(const char16_t* name, std::string* out) const;
  uint32_t check_md5() const;
  uint32_t check_file_names() const;
  void unsqueeze_update_file(std::string_view name, zaq_sqz::FileList& files) const;
  // The extra folder's files whose names end with suffix, sorted by name.
  uint32_t list_extra_files(const char16_t* suffix, std::vector<std::u16string>* out) const;

  void proceed_lua_stage(fstorage* storage);
  void proceed_trb(fstorage* storage, bool first_flag, bool second_flag);
  void proceed_imq(fstorage* storage, bool second_flag);
  void proceed_autox_feature(fstorage* storage);
  void compile_autox_feature(const uint8_t* data, size_t size, uint32_t id);
  void proceed_xip(fstorage_section* section, std::string_view tag);
  void proceed_ostrel(fstorage* storage);
  uint32_t write_database_information(fstorage* storage);
  uint32_t write_engine_version(fstorage* storage);

  ZAQHostSeek* resolver_ = nullptr;
  bool owns_resolver_ = false;
  std::u16string update_directory_;
  std::u16string bases_directory_;
  std::u16string extra_directory_;
  std::u16string target_file_;
  std::string type_list_;
  bool break_words_on_hieroglyphs_ = true;
  obx::Ptr<obx::IServiceLocator> host_context_;
  std::unique_ptr<autox::AutoXCompiler, AutoXDeleter> autox_;
};

// The engine interface's DataBaseCompile: needs the code-page interface (28), uses the
// callbacks' allocator or default_allocator, destroys the compiler on every path.
uint32_t DataBaseCompile(LoaderContext* context, const ZAQAllocator* default_allocator,
                         const ZAQCheckCallbacks* callbacks, const char16_t* update_directory,
                         const char16_t* second_directory, const char16_t* base_directory,
                         const char16_t* target_file, const int flags[2], bool flag);

}  // namespace database
