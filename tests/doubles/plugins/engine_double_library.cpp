// The engine double's library: library id 16, registered like the engine.
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/core/memory.h"
#include "foundation/loader/loader.h"
#include "tests/doubles/engine_double_control.h"
#include "zaq/engine_interface.h"

namespace {

// Stands in for the engine behind the loader and lets a test script and observe it from outside
// through the exported EngineDouble functions. InitLibrary registers the double, and optionally
// extra interfaces, in the host's context; each engine method then counts its call under a slot
// number and mostly answers with the code scripted for that slot. Everything meets in one Control
// object, shared by the exports and the registered interfaces. What is to be registered must be
// chosen before InitLibrary runs, while codes and list making may change between calls. Valid
// slots are 0 to 69.
constexpr int kSlots = 70;
// Limits only the log level bookkeeping. Interfaces with index 64 and up can still be registered
// and work, but their SetLogLevel calls are not recorded.
constexpr uint32_t kMaxRegistered = 64;

// Single values are atomics so that host threads and the test can touch them without a lock. The
// check record is a compound value and is read and written only under record_mutex.
struct Control {
  // Zero-initialised, so a slot that was not scripted reports 0, which the methods that create
  // objects take as success.
  std::array<std::atomic<uint32_t>, kSlots> codes{};
  std::array<std::atomic<uint32_t>, kSlots> calls{};
  std::atomic<uint32_t> extra{0};
  std::atomic<bool> register_engine{true};
  std::array<std::atomic<uint32_t>, kMaxRegistered> level_calls{};
  std::array<std::atomic<int32_t>, kMaxRegistered> last_level{};
  // Hands out the next index for a Counted object. InitLibrary sets it back to 0.
  std::atomic<uint32_t> registered{0};
  std::mutex record_mutex;
  EngineDoubleCheckRecord record{};
  std::atomic<bool> make_lists{false};
  // Raised by MakeList and lowered by DestroyList, so a value above 0 after the host has cleaned
  // up means that a list was not given back.
  std::atomic<uint32_t> live_lists{0};
};

// A function-local static is built on first use, and its initialisation is thread-safe. It belongs
// to the library rather than to a context, so scripted values are already there when InitLibrary
// runs.
Control& Ctl() {
  static Control control;
  return control;
}

// Counts first, then reads the code, so a call scripted to fail is counted too. The slot is not
// range-checked here: callers pass literals, which must stay below kSlots.
uint32_t Hit(int slot) {
  Ctl().calls[slot] += 1;
  return Ctl().codes[slot].load();
}

// The object behind a database or session cell: made in the context, carries its allocator.
class CellObject final : public AbstractEngineType<void> {
 public:
  using AbstractEngineType<void>::AbstractEngineType;
  // The cells have no payload; the object serves only to carry its allocator and to be destroyed.
  void* Get() override { return nullptr; }
};

// Counts the SetLogLevel calls of the interface registered at index.
template <typename Base>
class Counted : public Base {
 public:
  // The index is taken at construction, in order: the first three objects made after InitLibrary
  // clears the counter get 0, 1 and 2. With the engine switched off, the extra interfaces
  // therefore start at 0.
  Counted(const ZAQAllocator* allocator, LoaderContext* context)
      : Base(allocator, context), index_(Ctl().registered.fetch_add(1)) {}
  void SetLogLevel(int32_t level) override {
    // Keeps the array accesses in range; the level is still passed to Base below, so an unrecorded
    // interface behaves the same.
    if (index_ < kMaxRegistered) {
      Ctl().level_calls[index_] += 1;
      Ctl().last_level[index_] = level;
    }
    Base::SetLogLevel(level);
  }

 private:
  uint32_t index_;
};

// Adds nothing to PluginInterface; wrapped in Counted, it gives the host one more registered
// object whose log level calls can be observed.
class ExtraInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;
};

// Contains the return, so it must be the last statement of a method. Outputs written before it
// reach the caller even when the scripted code is a failure; methods whose output depends on the
// code call Hit directly.
#define SLOT(n) return Hit(n)

// Shared by Check and Recheck. A null argument stores a default value in place of the old one, so
// nothing from an earlier check is mistaken for this one. The copies are shallow: pointers inside
// them still refer to the caller's data.
void RecordCheck(const ZAQEnvelope* envelope, const ZAQCheckConfig* config,
                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) {
  std::lock_guard<std::mutex> lock(Ctl().record_mutex);
  EngineDoubleCheckRecord& r = Ctl().record;
  ++r.checks;
  r.had_envelope = envelope != nullptr;
  r.envelope = envelope != nullptr ? *envelope : ZAQEnvelope{};
  r.config = config != nullptr ? *config : ZAQCheckConfig{};
  r.had_options = options != nullptr;
  r.option_count = options != nullptr ? options->count : 0;
  // Copies at most 16 pairs while option_count keeps the full number: 20 options give a count of
  // 20 and 16 stored pairs. Entries past the count may be left from an earlier check, so read only
  // below it.
  for (uint32_t i = 0; i < r.option_count && i < 16; ++i) r.options[i] = options->pairs[i];
  r.had_lists = lists != nullptr;
  r.lists = lists != nullptr ? *lists : ZAQBWLists{};
}

// A list cell over the object every cell of the double carries.
template <typename Handle>
Handle* MakeList(const ZAQAllocator* allocator, LoaderContext* context) {
  // With list making off, the state after a reset, the create methods return null although their
  // call is counted.
  if (!Ctl().make_lists) return nullptr;
  // The resolved allocator is used for both the cell and its object, and DestroyList gets it back
  // from the object to free the two.
  allocator = ZAQResolveAllocator(allocator);
  auto* cell = static_cast<Handle*>(ZAQCalloc(allocator, sizeof(Handle)));
  cell->object = new (allocator) CellObject(allocator, context);
  ++Ctl().live_lists;
  return cell;
}
template <typename Handle>
void DestroyList(Handle* list) {
  // A null list is accepted and leaves the live count alone, which matches MakeList returning
  // null.
  if (list == nullptr) return;
  // Must be read before the object is deleted, because the object is what holds it; the cell
  // itself is freed last.
  const ZAQAllocator* allocator = list->object->GetAllocator();
  ZAQDelete(allocator, static_cast<CellObject*>(list->object));
  ZAQFree(allocator, list);
  --Ctl().live_lists;
}

// Slot numbers follow the order of the methods, from 3 to 69, and are what a test passes to
// EngineDoubleSetCode and EngineDoubleCalls. Changing one breaks the tests that name it. Where a
// method has unnamed output parameters they are left untouched even with code 0, so callers must
// initialise them.
class EngineDouble : public EngineInterface {
 public:
  using EngineInterface::EngineInterface;

  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                      const char** build_date) override {
    if (major) *major = 5;
    if (minor) *minor = 8;
    if (crfix) *crfix = 4;
    if (build) *build = 0;
    if (build_date) *build_date = "double";
    SLOT(3);
  }
  uint32_t GetPluginsVersion(const char** out) override {
    // Lends the context's own text; the caller must not free it.
    if (out != nullptr) *out = GetLoaderContext()->version_text;
    SLOT(4);
  }
  uint32_t SessionCreate(const ZAQDataBaseImpl*, const ZAQCheckCallbacks* callbacks,
                         ZAQSessionImpl** out) override {
    // Taken before anything else because it decides whether a session is made. The callbacks are
    // recorded either way, so a test can inspect them after a scripted failure.
    const uint32_t code = Hit(5);
    {
      std::lock_guard<std::mutex> lock(Ctl().record_mutex);
      Ctl().record.had_callbacks = callbacks != nullptr;
      Ctl().record.callbacks = callbacks != nullptr ? *callbacks : ZAQCheckCallbacks{};
      // The copied callbacks hold only a pointer to the cloud part, so that part is copied
      // separately to stay readable after the caller's structure is gone.
      Ctl().record.cloud = callbacks != nullptr && callbacks->cloud != nullptr
                               ? *callbacks->cloud
                               : ZAQCloudTransportCallbacks{};
    }
    // On a nonzero code *out keeps the caller's value and nothing is allocated.
    if (code == 0 && out != nullptr) {
      auto* cell = static_cast<ZAQSessionImpl*>(ZAQCalloc(GetAllocator(), sizeof(ZAQSessionImpl)));
      cell->object = new (GetAllocator()) CellObject(GetAllocator(), GetLoaderContext());
      *out = cell;
    }
    return code;
  }
  // Uses the engine's own allocator, the one SessionCreate took the cell from. The session is
  // released even if slot 6 is scripted to fail, so the caller must not use or destroy it again.
  uint32_t SessionDestroy(ZAQSessionImpl* session) override {
    if (session != nullptr) {
      ZAQDelete(GetAllocator(), static_cast<CellObject*>(session->object));
      ZAQFree(GetAllocator(), session);
    }
    SLOT(6);
  }
  uint32_t Check(const ZAQEnvelope* envelope, const char*, uint32_t, uint32_t, ZAQSessionImpl*,
                 const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options,
                 const ZAQBWLists* lists) override {
    RecordCheck(envelope, config, options, lists);
    SLOT(7);
  }
  uint32_t CheckNext(const char*, uint32_t, uint32_t, ZAQSessionImpl*) override { SLOT(8); }
  uint32_t IsCheckNextNeeded(const ZAQSessionImpl*, uint32_t*) override { SLOT(9); }
  uint32_t Recheck(ZAQSessionImpl*, const ZAQCheckConfig* config,
                   const ZAQFilterCheckOptions* options, const ZAQBWLists* lists) override {
    // Recheck has no envelope, so the record shows had_envelope as false, and its check counter
    // rises as for Check. Slots 7 and 10 tell the two apart.
    RecordCheck(nullptr, config, options, lists);
    SLOT(10);
  }
  uint32_t GetResult(const ZAQSessionImpl*, ZAQCheckResult**) override { SLOT(11); }
  uint32_t GetSrvResult(const ZAQSessionImpl*, ZAQSrvCheckResult**) override { SLOT(12); }
  uint32_t DataBaseCompile(const ZAQCheckCallbacks*, const char16_t*, const char16_t*,
                           const char16_t*, const char16_t*, const int[2], bool) override { SLOT(13); }
  uint32_t DataBaseLoad(const ZAQAllocator* allocator, const char16_t*, ZAQDataBaseImpl** out) override {
    const uint32_t code = Hit(14);
    // Unlike SessionCreate, this fills a cell that the caller already owns: *out must point to one
    // on entry, and only its object is set.
    if (code == 0) (*out)->object = new (allocator) CellObject(allocator, GetLoaderContext());
    return code;
  }
  void DataBaseFree(ZAQDataBaseImpl* database) override {
    Hit(15);
    // The object may come from another allocator than the engine's, since DataBaseLoad uses the
    // one passed in. The cell stays with the caller, its object nulled; the database must hold an
    // object on entry.
    const ZAQAllocator* allocator = database->object->GetAllocator();
    ZAQDelete(allocator, static_cast<CellObject*>(database->object));
    database->object = nullptr;
  }
  uint32_t GetDBInfo(const ZAQDataBaseImpl*, ZAQDataBaseInfo* out) override {
    // Only the timestamp is written, a fixed 1234 that a test can recognise; the other fields stay
    // as the caller set them.
    if (out != nullptr) out->timestamp = 1234;
    SLOT(16);
  }
  uint32_t GetFilterOptions(const ZAQDataBaseImpl*, ZAQFilterOptions*) override { SLOT(17); }
  uint32_t GetDNSBLCount(const ZAQDataBaseImpl*, uint32_t*) override { SLOT(18); }
  uint32_t GetDNSBL(const ZAQDataBaseImpl*, uint32_t, const char**, uint32_t*) override { SLOT(19); }
  uint32_t GetSURBLCount(const ZAQDataBaseImpl*, uint32_t*) override { SLOT(20); }
  uint32_t GetSURBL(const ZAQDataBaseImpl*, uint32_t, const char**, uint32_t*) override { SLOT(21); }
  uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl*, ZAQSrvMIMEInfo**) override { SLOT(22); }
  uint32_t GetMIMEInfoFromMIME(ZAQSessionImpl*, const char*, uint32_t, ZAQSrvMIMEInfo**) override { SLOT(23); }
  uint32_t GetKWYChecksumsFromSample(ZAQSessionImpl*, const char*, uint32_t, const char*, int,
                                     char**, uint64_t*) override { SLOT(24); }
  uint32_t SendKWYChecksums(ZAQSessionImpl*, const char*, uint64_t, uint32_t, int, uint16_t*) override { SLOT(25); }
  uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl*, ContentEntity***, uint64_t*) override { SLOT(26); }
  uint32_t GetMimeEntitiesFromMIME(ZAQSessionImpl*, const char*, uint64_t, ContentEntity***,
                                   uint64_t*) override { SLOT(27); }
  uint32_t GetMIMEInfoFromMimeEntity(ZAQSessionImpl*, ContentEntity*, ZAQSrvMIMEPartInfo**,
                                     uint64_t*) override { SLOT(28); }
  uint32_t GetDataUrlInfoFromMimeEntity(ZAQSessionImpl*, ContentEntity*, ZAQSrvMIMEPartInfo**,
                                        uint64_t*) override { SLOT(29); }
  uint32_t GetKwy2InfoFromMimeEntity(ZAQSessionImpl*, ContentEntity*, ZAQSrvMIMEPartInfo**,
                                     uint64_t*) override { SLOT(30); }
  uint32_t FreeMimePartsInfo(const ZAQAllocator*, ZAQSrvMIMEPartInfo*, uint64_t) override { SLOT(31); }
  uint32_t FreeMimeEntities(ZAQSessionImpl*, ContentEntity**, uint64_t) override { SLOT(32); }
  uint32_t GetDmarcAuthResult(ZAQSessionImpl*, zaq_engine::DmarcResult& out) override {
    // The result equals the slot number, so a test can see that the value came through this
    // method. It is set whatever the code, whereas GetSpfAuthResult sets its 34 only on code 0.
    out.result = 33;
    SLOT(33);
  }
  uint32_t GetSpfAuthResult(ZAQSessionImpl*, zaq_engine::SpfResult& out) override {
    const uint32_t code = Hit(34);
    if (code == 0) out.result = 34;
    return code;
  }
  uint32_t GetDkimAuthResults(ZAQSessionImpl*, zaq_engine::DkimResultList& out) override {
    // Appends without clearing: two calls on the same list leave two entries.
    out.emplace_back().result = 35;
    SLOT(35);
  }
  // Each of the four list kinds takes five slots in the order create, add, get data, set data,
  // destroy: 36 to 40 here, then 41, 46 and 51 onwards. A code scripted for a create slot has no
  // effect; only the list making switch decides between a cell and null.
  ZAQDNSBLListImpl_* DNSBLListCreate(const ZAQAllocator* allocator) override {
    Hit(36);
    return MakeList<ZAQDNSBLListImpl_>(allocator, GetLoaderContext());
  }
  uint32_t DNSBLListAdd(ZAQDNSBLListImpl_*, const char*, uint32_t) override { SLOT(37); }
  uint32_t DNSBLGetData(ZAQDNSBLListImpl_*, unsigned char**, uint64_t*) override { SLOT(38); }
  uint32_t DNSBLSetData(ZAQDNSBLListImpl_*, unsigned char*, uint64_t) override { SLOT(39); }
  uint32_t DNSBLListDestroy(ZAQDNSBLListImpl_* list) override {
    // The list is gone before the code is returned, so a scripted failure does not leave it
    // usable. The other destroy methods work alike.
    DestroyList(list);
    SLOT(40);
  }
  ZAQPhraseListImpl_* PhraseListCreate(const ZAQAllocator* allocator) override {
    Hit(41);
    return MakeList<ZAQPhraseListImpl_>(allocator, GetLoaderContext());
  }
  uint32_t PhraseListAdd(ZAQPhraseListImpl_*, const char*, uint32_t) override { SLOT(42); }
  uint32_t PhraseGetData(ZAQPhraseListImpl_*, unsigned char**, uint64_t*) override { SLOT(43); }
  uint32_t PhraseSetData(ZAQPhraseListImpl_*, unsigned char*, uint64_t) override { SLOT(44); }
  uint32_t PhraseListDestroy(ZAQPhraseListImpl_* list) override {
    DestroyList(list);
    SLOT(45);
  }
  ZAQIPListImpl_* IPListCreate(const ZAQAllocator* allocator) override {
    Hit(46);
    return MakeList<ZAQIPListImpl_>(allocator, GetLoaderContext());
  }
  uint32_t IPListAdd(ZAQIPListImpl_*, const char*) override { SLOT(47); }
  uint32_t IPGetData(ZAQIPListImpl_*, unsigned char**, uint64_t*) override { SLOT(48); }
  uint32_t IPSetData(ZAQIPListImpl_*, unsigned char*, uint64_t) override { SLOT(49); }
  uint32_t IPListDestroy(ZAQIPListImpl_* list) override {
    DestroyList(list);
    SLOT(50);
  }
  ZAQEMailListImpl_* EMailListCreate(const ZAQAllocator* allocator) override {
    Hit(51);
    return MakeList<ZAQEMailListImpl_>(allocator, GetLoaderContext());
  }
  uint32_t EMailListAdd(ZAQEMailListImpl_*, const char*) override { SLOT(52); }
  uint32_t EMailGetData(ZAQEMailListImpl_*, unsigned char**, uint64_t*) override { SLOT(53); }
  uint32_t EMailSetData(ZAQEMailListImpl_*, unsigned char*, uint64_t) override { SLOT(54); }
  uint32_t EMailListDestroy(ZAQEMailListImpl_* list) override {
    DestroyList(list);
    SLOT(55);
  }
  uint32_t GetParsedDomains(ZAQSessionImpl*, zaq_engine::ParsedDomainList&) override { SLOT(56); }
  uint32_t GetLuaStatisticsInfo(ZAQSessionImpl*, obx::types::string_t& out) override {
    out = "statistics";
    SLOT(57);
  }
  uint32_t CompareSignatures(const ZAQImageSample*, const ZAQImageSample*, int*) override { SLOT(58); }
  uint32_t GetExtendedImqSignature(const ZAQAllocator*, const void*, uint64_t, void**, uint64_t*) override { SLOT(59); }
  uint32_t TermlikeLemmatizeText(const ZAQAllocator*, LoaderContext*, const char*, char**,
                                 uint64_t*, bool, bool, bool, int, uint8_t) override { SLOT(60); }
  uint32_t OpenLocalBase(ZAQDataBaseImpl*, const char16_t*) override { SLOT(61); }
  uint32_t LocalBaseAddMime(ZAQDataBaseImpl*, const char*, uint32_t, uint64_t) override { SLOT(62); }
  uint32_t LocalBaseRemoveMime(ZAQDataBaseImpl*, uint64_t) override { SLOT(63); }
  uint32_t LocalBaseSetLimits(ZAQDataBaseImpl*, uint32_t, uint32_t, uint32_t) override { SLOT(64); }
  uint32_t UseMassMail(ZAQSessionImpl*, bool on) override {
    {
      // The lock covers only the record; it is released before the slot is counted.
      std::lock_guard<std::mutex> lock(Ctl().record_mutex);
      Ctl().record.mass_mail = on;
    }
    SLOT(65);
  }
  uint32_t SetSpamProbability(ZAQSessionImpl*, unsigned char, const uint32_t*, uint64_t) override { SLOT(66); }
  // Gives null whatever code is scripted, so DestroyAutoXCompiler has nothing to release and only
  // counts.
  void* CreateAutoXCompiler() override { Hit(67); return nullptr; }
  void DestroyAutoXCompiler(void*) override { Hit(68); }
  uint32_t CheckReputation(const ZAQDataBaseImpl*, const char*, int, int*) override { SLOT(69); }
};

#undef SLOT

}  // namespace

ZAQ_DEFINE_LOADER_IDENTITY(kLibraryIdEngine)

ZAQ_LOADER_EXPORT bool InitLibrary(LoaderContext* context, const ZAQAllocator* allocator,
                                   const LibraryTableEntry*, uint32_t) {
  // Nothing is registered without a usable context; the settings are applied and the library
  // record is made before the interfaces that go under it.
  if (context == nullptr || context->allocator == nullptr) return false;
  ApplyLoaderContextSettings(context, allocator);
  if (GetOrAddLibraryRecord(context, kLibraryIdEngine) == nullptr) return false;
  // Restarts the indexes on each load, so that EngineDoubleLogLevelCalls(0, ...) means the first
  // interface of the latest one.
  Ctl().registered = 0;
  // With the switch off, the load still succeeds and the library record exists, but no engine
  // interface does.
  if (Ctl().register_engine &&
      !RegisterInterface<Counted<EngineDouble>>(context, kLibraryIdEngine, kInterfaceIdEngine)) {
    return false;
  }
  // Each extra interface under an id of its own, so none replaces another.
  for (uint32_t i = 0; i < Ctl().extra; ++i) {
    // With extra at 3 the ids are 7000000000 to 7000000002. They do not fit in 32 bits, hence the
    // ull suffix.
    if (!RegisterInterface<Counted<ExtraInterface>>(context, kLibraryIdEngine, 7000000000ull + i)) {
      return false;
    }
  }
  return true;
}

// Returns scripting and counts to their starting values between tests. It leaves registered and
// live_lists alone, since interfaces and lists made earlier may still exist and depend on them.
ZAQ_LOADER_EXPORT void EngineDoubleReset() {
  {
    std::lock_guard<std::mutex> lock(Ctl().record_mutex);
    Ctl().record = EngineDoubleCheckRecord{};
  }
  Ctl().make_lists = false;
  // Atomics cannot be copied, so the arrays are cleared element by element.
  for (auto& c : Ctl().codes) c = 0;
  for (auto& c : Ctl().calls) c = 0;
  for (auto& c : Ctl().level_calls) c = 0;
  Ctl().extra = 0;
  Ctl().register_engine = true;
}
// The code stays in force for each later call of the slot until it is changed or reset. A slot
// outside 0 to 69 is ignored.
ZAQ_LOADER_EXPORT void EngineDoubleSetCode(int slot, uint32_t code) {
  if (slot >= 0 && slot < kSlots) Ctl().codes[slot] = code;
}
ZAQ_LOADER_EXPORT uint32_t EngineDoubleCalls(int slot) {
  // An out-of-range slot also gives 0, the same answer as for a method that was not called.
  return slot >= 0 && slot < kSlots ? Ctl().calls[slot].load() : 0;
}
// Read by InitLibrary only, so it must be set before the library is initialised; the same goes for
// the engine switch below.
ZAQ_LOADER_EXPORT void EngineDoubleSetExtraInterfaces(uint32_t count) { Ctl().extra = count; }
ZAQ_LOADER_EXPORT void EngineDoubleSetRegisterEngine(bool on) { Ctl().register_engine = on; }
ZAQ_LOADER_EXPORT uint32_t EngineDoubleLogLevelCalls(uint32_t index, int32_t* last_level) {
  // An index that is too large leaves *last_level unwritten. The level means something only when
  // the returned count is above 0.
  if (index >= kMaxRegistered) return 0;
  if (last_level != nullptr) *last_level = Ctl().last_level[index];
  return Ctl().level_calls[index];
}
ZAQ_LOADER_EXPORT void EngineDoubleLastCheck(EngineDoubleCheckRecord* out) {
  // Copying under the lock gives a snapshot that no concurrent check can change halfway.
  std::lock_guard<std::mutex> lock(Ctl().record_mutex);
  if (out != nullptr) *out = Ctl().record;
}
// Affects later create calls only; lists that already exist are still destroyed and counted down
// after it is switched off.
ZAQ_LOADER_EXPORT void EngineDoubleSetMakeLists(bool on) { Ctl().make_lists = on; }
ZAQ_LOADER_EXPORT uint32_t EngineDoubleLiveLists() { return Ctl().live_lists.load(); }
