// The rule database: the in-memory view of one compiled base, shared by every session created
// on it. It serves the rule chunks, the filter options and default zones read from the first
// chunk, the base timestamp, the image signature base and the storage the sessions clone.
// After Open everything it hands out is read-only; the lazily filled lists are filled once.
// It also holds the white and black reputation lists, the embedded local message store and
// the IP analyzer's counts: read from the service directory's "ipanalyzer.fs" at open, handed
// to every new session, and merged with what the ended sessions saw back into the file at
// close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/checks/ipanalyzer/ip_analyzer.h"
#include "engine/cloud/vqn/version_info.h"
#include "engine/core/database/sections.h"
#include "engine/lists/reputation_address_list.h"
#include "engine/localdb/local_db.h"
#include "zaq/engine_objects.h"
#include "engine/scripting/lua_session.h"
#include "foundation/storage/fstorage.h"
#include "zaq/engine_interface.h"
#include "zaq/imq.h"

namespace database {

// Maps a negative storage result to an engine code.
uint32_t FstorageErrorToZAQError(int result);

// Parses the database information text: 0 with *out, 2 for an unreadable date or time, 3 for
// no memory.
uint32_t ParseTimestampText(const char* text, size_t length, uint64_t* out);

struct RblZone {
  int32_t weight;
  char* zone;  // owned
};

// The IP analyzer's store in the service directory, and its one section.
inline constexpr char16_t kIpAnalyzerStoreName[] = u"ipanalyzer.fs";
constexpr uint32_t kIpAnalyzerSectionId = 0x700001;

// One serialized analyzer waiting for the merge.
struct IpAnalyzerBlock {
  uint8_t* block;  // owned
  uint64_t size;
};

// Stored counts: exactly 4 + 8n bytes with n in the first four.
bool IsSoundIpAnalyzerData(const void* data, uint64_t size);

class Database : public AbstractEngineType<Database>,
                 public IDatabaseToLua,
                 public ILuaRuleDatabase {
 public:
  // Throws ZAQErrorException 3 when its parts cannot be made.
  Database(LoaderContext* context, const ZAQAllocator* allocator);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Database* Get() override { return this; }                         // 3
  virtual uint32_t Open(fstorage* storage);                          // 4
  virtual uint32_t OpenFile(const char16_t* path);                   // 5
  virtual uint32_t Close();                                          // 6
  virtual void* GetOptionsProvider() { return nullptr; }             // 7
  virtual void* GetAuxObject() { return nullptr; }                   // 8
  virtual IMQBase* GetIMQBase() { return m_image_base; }             // 9
  virtual uint32_t GetBaseTimestamp(uint64_t* out);                  // 10
  virtual uint32_t GetCompilerVersion(vqn::VersionInfoWithBuild* out);  // 11: 0 or 1
  virtual uint32_t GetFilterOptionsList(ZAQFilterOptions* out);      // 12
  virtual uint32_t GetDNSBLCount(uint32_t* out);                     // 13
  virtual uint32_t GetDNSBL(uint32_t index, const char** zone, int32_t* weight);  // 14
  virtual uint32_t GetSURBLCount(uint32_t* out);                     // 15
  virtual uint32_t GetSURBL(uint32_t index, const char** zone, int32_t* weight);  // 16
  virtual void* GetStorageHolder() { return nullptr; }               // 17
  fstorage* GetStorage() override { return m_storage; }              // 18
  virtual uint32_t OpenLocalDb(const char16_t* path);                // 19
  virtual zaq_engine::local_db::LocalDb* GetLocalDb() { return &m_local_db; }  // 20
  // 21: the merged IP-analyzer counts of earlier sessions; null and 0 when there are none.
  virtual const void* GetIpAnalyzerData(uint64_t* size);

  // A session's analyzer at its end: a serialized copy is queued for the merge at Close.
  // 0, or 3 on no memory.
  uint32_t QueueIpAnalyzerData(IpAnalyzer::IIpAnalyzer* analyzer);

  // The rules section of any storage (a cloud base's too): whether the storage is connected
  // and holds it (else its last error becomes -2 or -3), and its data, {null, 0} without one;
  // the second answers 0.
  static bool HasVondrelRulesSection(fstorage* storage);
  static uint32_t GetVondrelRulesSection(fstorage* storage, LuaChunk* out);

  // ILuaRuleDatabase.
  const LuaChunk* GetRuleChunks(size_t* count) override;
  IDatabaseToLua* GetDatabaseToLua() override { return this; }

  // IDatabaseToLua, the rules' "Database".
  const char* GetTimestamp() override;
  bool CheckReputation(const char* address, int kind) override;

 private:
  uint32_t LoadLuaBuffers();
  uint32_t LoadOptionsFromLuaBuffer();
  uint32_t LoadRBLSFromLua(int kind, RblZone** zones, uint32_t* count);
  void FreeOptions();
  void FreeZones(RblZone*& zones, uint32_t& count);
  // Everything read from the held storage; the image base points into it too.
  void ReleaseStorage();
  // The lazily filled lists belong to one base; a new base starts them afresh.
  void ResetLoaded();
  uint32_t GetZones(int kind, uint32_t* count, uint32_t index, const char** zone,
                    int32_t* weight);
  uint32_t AttachReputationLists();

  // The IP-analyzer store. Its path is empty without a service directory: then nothing is
  // read or written.
  bool MakeIpAnalyzerStorePath();
  // Connects the store exclusively, creating it only when no file is there. A file that is
  // no storage file is damaged: with replace it is emptied under its lock, else *damaged is
  // set and nothing is connected. 0, 3, or 7.
  uint32_t OpenIpAnalyzerDB(bool replace, bool* damaged);
  // The section's counts into *record (an owned copy); unsound counts are left out.
  uint32_t LoadIpAnalyzerStore(IpAnalyzerBlock* record, bool replace);
  uint32_t InitIpAnalyzerData();
  uint32_t CloseIpAnalyzerDb();
  uint32_t MergeIpAnalyzerData();
  // Writes the connected store back and lets it go.
  void CloseIpAnalyzerStore();
  void ReportDamagedStore();
  void FreeIpAnalyzerQueue();

  struct ReputationHolder {
    bool present = false;
    lists::ReputationAddressList::View view;
  };

  fstorage* m_storage = nullptr;
  IMQBase* m_image_base = nullptr;
  IMQLibraryInterface* m_image_library = nullptr;
  LuaChunk* m_chunks = nullptr;
  size_t m_chunk_count = 0;
  ZAQFilterOptions* m_options = nullptr;
  LuaChunk m_options_chunk{nullptr, 0};
  RblZone* m_dnsbl = nullptr;
  uint32_t m_dnsbl_count = 0;
  bool m_dnsbl_loaded = false;
  RblZone* m_surbl = nullptr;
  uint32_t m_surbl_count = 0;
  bool m_surbl_loaded = false;
  std::mutex m_lazy_mutex;  // the first fill of the options, zones and timestamp
  char m_timestamp_text[24] = {};  // made on the first GetTimestamp, never re-read
  // Views into the storage's sections 0x900000 and 0x900001.
  ReputationHolder m_white;
  ReputationHolder m_black;
  zaq_engine::local_db::LocalDb m_local_db;

  std::u16string m_ip_store_path;
  fstorage* m_ip_store = nullptr;
  bool m_ip_damage_reported = false;
  bool m_ip_no_directory_reported = false;
  std::mutex m_ip_mutex;  // the queue, the merged data and the merge
  std::vector<IpAnalyzerBlock, StdAllocator<IpAnalyzerBlock>> m_ip_queue;
  // The store's counts as read at open; the block is owned by the queue until the merge.
  const uint8_t* m_ip_merged = nullptr;
  uint64_t m_ip_merged_size = 0;
};

}  // namespace database
