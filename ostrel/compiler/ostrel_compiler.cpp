#include "ostrel/compiler/ostrel_compiler.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/version/version_helper.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "foundation/obx/shingles.h"
#include "foundation/storage/fstorage.h"
#include "zaq/autox.h"
#include "zaq/obx/search.h"
#include "ostrel/config_list.h"
#include "zaq/engine_interface.h"
#include "zaq/imq.h"

namespace ostrel {

namespace {

constexpr char kCompileWhere[] = "ostrel::OstrelCompiler::CompileZAQEngineUpdate";
constexpr uint32_t kImageTypes[] = {1, 10, 11, 12, 13};

struct StorageDeleter {
  void operator()(fstorage* storage) const {
    if (storage != nullptr) fstorage_destroy(storage);
  }
};
using StorageHolder = std::unique_ptr<fstorage, StorageDeleter>;

// Which of the five image compilers takes a signature of this type: -1 for none.
int ImageCompilerIndex(uint32_t type) {
  switch (type) {
    case 10: return 1;
    case 11: return 2;
    case 12: return 3;
    case 13: return 4;
    default: return type >= 1 && type <= 7 ? 0 : -1;
  }
}

uint32_t CompileItems(const ZAQAllocator* allocator, LoaderContext* context,
                      autox::ISearchWriter* writer, uint32_t kind, ItemQueue& items,
                      fstorage* storage) {
  auto* imq = FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
  auto* filtration = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  auto* engine = FindInterfaceAs<EngineInterface>(context, kInterfaceIdEngine);
  if (imq == nullptr || filtration == nullptr || engine == nullptr) {
    ZAQLogError(u"ZAQ_ERROR_INDICATION at %hs:61", "ZAQ-Source-Version: $Id$");
    return 1;
  }
  std::unique_ptr<autox::IAutoXCompiler, std::function<void(autox::IAutoXCompiler*)>> autox(
      static_cast<autox::IAutoXCompiler*>(engine->CreateAutoXCompiler()),
      [engine](autox::IAutoXCompiler* c) { engine->DestroyAutoXCompiler(c); });
  const bool white = kind == kWhiteKind;
  const uint32_t init = autox == nullptr
                            ? 1u
                            : autox->Init(white ? "OstrelVondrelBlackRules" : "OstrelVondrelWhiteRules",
                                          {writer, white ? autox::kAutoXAddShingles : autox::kAutoXRemoveDocuments});
  if (init != 0) {
    ZAQLogError(u"%hs: can't init autox compiler,error code = %d", kCompileWhere,
                static_cast<int>(init));
    return 1;
  }
  std::vector<std::unique_ptr<IMQCompiler, std::function<void(IMQCompiler*)>>> images;
  for (uint32_t type : kImageTypes) {
    void* classifier = type == 13 ? images[3]->GetClassifier() : nullptr;
    IMQCompiler* made = imq->CreateIMQ13Compiler(allocator, type, classifier);
    if (made == nullptr) throw ZAQErrorException(2);
    images.emplace_back(made, [imq](IMQCompiler* c) { imq->DestroyIMQCompiler(c); });
  }
  CFCompiler terms(allocator, context, filtration, storage);

  for (size_t i = 0; i < items.size(); ++i) {
    const QueuedItem& queued = items[i];
    bool ok = true;
    switch (queued.item.GetChoice()) {
      case vqn::BaseItem::kPlainTerm:
        if (terms.InsertTerm(queued) != 0) {
          ZAQLogError(u"Error while adding term to new base");
          ok = false;
        }
        break;
      case vqn::BaseItem::kPlainIMQ: {
        const vqn::PlainIMQItem& image = *queued.item.GetPlainIMQ();
        const int index = ImageCompilerIndex(image.IMQType);
        if (index < 0) {
          ZAQLogWarning(u"Ostrel: Error processing incoming IMQ item -- ignored sig type=%lu",
                        image.IMQType);
          ok = false;
        } else {
          IMQSequence sequence{image.Value.bytes(), static_cast<uint32_t>(image.Value.byte_count())};
          ok = images[static_cast<size_t>(index)]->Insert(&sequence) != -1;
        }
        if (!ok) ZAQLogError(u"Error while inserting imq signature");
        break;
      }
      case vqn::BaseItem::kAutoX: {
        const uint32_t code = queued.autox != nullptr ? autox->AddFeature(*queued.autox) : 1u;
        if (code != 0) {
          ZAQLogError(u"%hs: AddFeature returned error(%d)",
                      "ostrel::OstrelCompiler::CompileAutoXFeature", static_cast<int>(code));
          ZAQLogError(u"%hs: CompileAutoXFeature failed", kCompileWhere);
          ok = false;
        }
        break;
      }
      default:
        break;
    }
    if (!ok) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      terms.Reset();
      return 1;
    }
  }

  static const char16_t* const kImageLines[] = {
      u"%hs. Error during IMQ1 section compilation. Error code:%u",
      u"%hs. Error during IMQ10 section compilation. Error code:%u",
      u"%hs. Error during IMQ11 section compilation. Error code:%u",
      u"%hs. Error during IMQ12 section compilation. Error code:%u",
      u"%hs. Error during IMQ13 section compilation. Error code:%u"};
  for (size_t i = 0; i < images.size(); ++i) {
    const int code = images[i]->SaveToStorage(storage);
    if (code != 0) {
      ZAQLogError(kImageLines[i], kCompileWhere, static_cast<uint32_t>(code));
      return 1;
    }
  }
  if (terms.database() != nullptr && terms.SaveAndClose() != 0) {
    ZAQLogError(u"Error during filter DB serialization");
    ZAQLogError(u"%hs. Error during CF section compilation. Error code:%u", kCompileWhere, 9u);
    return 1;
  }
  if (autox->CompileTo(storage) != 0) {
    ZAQLogError(u"%hs. Error during autox section compilation. Error code:%u", kCompileWhere, 0u);
    return 1;
  }
  vqn::VersionInfoWithBuild version;
  const int got = database::VersionHelper::GetZAQEngineVersion(context, &version);
  if (got != 0) {
    ZAQLogError(u"%hs. Can't get version from context(%d)", kCompileWhere, got);
    return static_cast<uint32_t>(got);
  }
  const int set = database::VersionHelper::SetZAQEngineVersion(allocator, storage, version);
  if (set != 0) {
    ZAQLogError(u"%hs. Can't add ke version to compiled ostrel base(%d)", kCompileWhere, set);
    return 1;
  }
  return 0;
}

}  // namespace

uint32_t CreateFStorageFromBuf(const ZAQAllocator* allocator, OstrelBuffer* buffer,
                               fstorage** out) {
  *out = nullptr;
  fstorage* storage = fstorage_create(allocator);
  if (storage == nullptr) {
    ZAQLogError(u"Error during fstorage create");
    return 1;
  }
  const int r = fstorage_connect_mmfile(storage, FSTORAGE_MODE_READWRITE, buffer, nullptr);
  if (r != 0) {
    ZAQLogError(u"%hs fstorage_connect_mmfile operation error. error code:%d, error text:%hs",
                "CreateFStorageFromBuf", r, fstorage_error_text(storage));
    fstorage_destroy(storage);
    return 1;
  }
  *out = storage;
  return 0;
}

uint32_t ToCompilerBase(fstorage* storage, const OstrelBuffer& buffer, uint64_t timestamp,
                        BaseDescriptor* record) {
  *record = {nullptr, 0, timestamp};
  if (storage == nullptr) return 0;
  const int r = fstorage_append(storage);
  if (r != 0) {
    ZAQLogError(u"%hs: error during fstorage append:error code = %d(%hs)", "ToCompilerBase", r,
                fstorage_error_code_text(r));
    return 1;
  }
  record->data = buffer.data();
  record->length = buffer.size();
  return 0;
}

uint32_t CompileZAQEngineUpdate(const ZAQAllocator* allocator, LoaderContext* context,
                                autox::ISearchWriter* writer, uint32_t kind, ItemQueue& items,
                                fstorage* storage) {
  if (storage == nullptr || items.empty() || context == nullptr || allocator == nullptr) {
    ZAQLogError(u"Invalid arguments passed to CompileZAQEngineUpdate");
    return 1;
  }
  // Out of a trial compile an exception would cut the transport's operation short after it
  // counted the operation's timestamp.
  try {
    return CompileItems(allocator, context, writer, kind, items, storage);
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: exception, code %d", kCompileWhere, e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std exception %hs", kCompileWhere, e.what());
  }
  return 1;
}

namespace {

// The limit counter of an item's kind, or null for a kind that is not counted.
uint32_t* CounterOf(const vqn::BaseItem& item, CompilerLimits& left) {
  switch (item.GetChoice()) {
    case vqn::BaseItem::kPlainTerm: return &left.max_terms;
    case vqn::BaseItem::kAutoX: return &left.max_autox;
    case vqn::BaseItem::kPlainIMQ:
      switch (item.GetPlainIMQ()->IMQType) {
        case 1: return &left.max_imq1;
        case 10: return &left.max_imq10;
        case 11: return &left.max_imq11;
        case 12: return &left.max_imq12;
        case 13: return &left.max_imq13;
        default: return nullptr;
      }
    default: return nullptr;
  }
}

uint32_t SmallestLimit(const CompilerLimits& limits) {
  return std::min({limits.max_terms, limits.max_imq1, limits.max_imq10, limits.max_imq11,
                   limits.max_imq12, limits.max_imq13, limits.max_autox});
}

// A key that equal items share (SameBaseItem compares these fields and more).
uint64_t ItemKey(const vqn::BaseItem& item) {
  std::string_view text;
  uint64_t extra = 0;
  switch (item.GetChoice()) {
    case vqn::BaseItem::kPlainTerm:
      text = item.GetPlainTerm()->TermValue.view();
      extra = item.GetPlainTerm()->TTL ^ (item.GetPlainTerm()->TermAttributes.size() << 32);
      break;
    case vqn::BaseItem::kPlainIMQ:
      text = item.GetPlainIMQ()->Value.view();
      extra = item.GetPlainIMQ()->IMQType;
      break;
    case vqn::BaseItem::kAutoX:
      text = item.GetAutoX()->Blob.view();
      break;
    default: break;
  }
  const uint64_t h = std::hash<std::string_view>{}(text);
  return h ^ (extra * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(item.GetChoice());
}

}  // namespace

void TrimQueue(ItemQueue& queue, const CompilerLimits& limits) {
  if (queue.size() < SmallestLimit(limits)) return;
  CompilerLimits left = limits;
  std::vector<bool> keep(queue.size(), true);
  for (size_t n = queue.size(); n-- > 0;) {
    uint32_t* counter = CounterOf(queue[n].item, left);
    if (counter == nullptr) continue;
    if (*counter > 0) {
      --*counter;
    } else {
      keep[n] = false;
    }
  }
  size_t out = 0;
  for (size_t n = 0; n < queue.size(); ++n) {
    if (keep[n]) {
      if (out != n) queue[out] = std::move(queue[n]);
      ++out;
    }
  }
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(out), queue.end());
}

uint32_t CheckItem(const ZAQAllocator* allocator, LoaderContext* context,
                   ServerBasesParser& parser, uint64_t timestamp, uint32_t kind,
                   const vqn::BaseItem& item, QueuedItem* out) {
  if (parser.ParseSignature(timestamp, item, out) != 0) return 1;
  ItemQueue single{StdAllocator<QueuedItem>(allocator)};
  single.push_back(*out);
  OstrelBuffer buffer(allocator);
  fstorage* raw = nullptr;
  if (CreateFStorageFromBuf(allocator, &buffer, &raw) != 0) return 1;
  StorageHolder storage(raw);
  return CompileZAQEngineUpdate(allocator, context, nullptr, kind, single, storage.get());
}

// ---- OstrelCompiler ----

OstrelCompiler::OstrelCompiler(const ZAQAllocator* allocator, const char* folder)
    : RunnableThread(allocator),
      m_folder(folder),
      m_parser(allocator),
      m_white(StdAllocator<QueuedItem>(m_allocator)),
      m_black(StdAllocator<QueuedItem>(m_allocator)) {}

OstrelCompiler::~OstrelCompiler() {
  Stop();
  Join();
  if (m_initialised) {
    sys_api::ScopedLock lock(m_lock);
    m_white.clear();
    m_black.clear();
  }
  if (m_factory != nullptr) {
    m_factory->DestroySleep(m_sleep);
    m_factory->DestroyLock(m_lock);
    ZAQDelete(m_allocator, m_factory);
  }
  if (m_locator != nullptr) m_locator->Release();
}

uint32_t OstrelCompiler::Init(IServiceLocator* locator, const LoaderContext* context,
                              IDbHandler* handler, IHeartBeat* heartbeat) {
  if (handler == nullptr) return 1;
  m_handler = handler;
  m_context = const_cast<LoaderContext*>(context);
  m_heartbeat = heartbeat;
  if (m_factory == nullptr) {
    try {
      m_factory = new (m_allocator) sys_api::SysFactoryImpl(m_allocator, m_folder);
    } catch (const ZAQErrorException&) {
      m_factory = nullptr;
    }
    if (m_factory == nullptr) {
      ZAQLogError(u"Error during ISysFactory creation");
      return 1;
    }
    m_factory->CreateLock(&m_lock);
    if (m_lock == nullptr) {
      ZAQLogError(u"Error during ILock creation");
      return 1;
    }
    m_factory->CreateSleep(&m_sleep);
    if (m_sleep == nullptr) {
      ZAQLogError(u"Error during ISleep creation");
      return 1;
    }
  }
  auto* filtration = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  auto* txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
  if (filtration == nullptr || txmorph == nullptr) {
    ZAQLogError(u"Error in ServerBasesParser::Init");
    return 1;
  }
  m_parser.Init(filtration, txmorph);
  if (locator != nullptr && m_locator == nullptr) {
    locator->AddRef();
    m_locator = locator;
  }
  m_initialised = true;
  return 0;
}

void OstrelCompiler::ApplyKeys(const vqn::SequenceOF<vqn::ClientConfigItem>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const vqn::ClientConfigItem& item = list[i];
    uint32_t* limit = nullptr;
    switch (item.GetChoice()) {
      case vqn::ClientConfigItem::kCompiler_CompileMinInterval: limit = &m_limits.compile_min_interval; break;
      case vqn::ClientConfigItem::kCompiler_MaxTermsCount: limit = &m_limits.max_terms; break;
      case vqn::ClientConfigItem::kCompiler_MaxIMQ1SigsCount: limit = &m_limits.max_imq1; break;
      case vqn::ClientConfigItem::kCompiler_MaxIMQ10SigsCount: limit = &m_limits.max_imq10; break;
      case vqn::ClientConfigItem::kCompiler_MaxIMQ12SigsCount: limit = &m_limits.max_imq12; break;
      case vqn::ClientConfigItem::kCompiler_MaxIMQ13SigsCount: limit = &m_limits.max_imq13; break;
      case vqn::ClientConfigItem::kCompiler_MaxIMQ11SigsCount: limit = &m_limits.max_imq11; break;
      case vqn::ClientConfigItem::kCompiler_MaxAutoXSigsCount: limit = &m_limits.max_autox; break;
      default: break;
    }
    // Keys 1-6, 13 and 18 are all 32-bit values, at the slot of their key.
    if (limit != nullptr) {
      switch (item.GetChoice()) {
        case 1: *limit = *item.Get<0>(); break;
        case 2: *limit = *item.Get<1>(); break;
        case 3: *limit = *item.Get<2>(); break;
        case 4: *limit = *item.Get<3>(); break;
        case 5: *limit = *item.Get<4>(); break;
        case 6: *limit = *item.Get<5>(); break;
        case 13: *limit = *item.Get<12>(); break;
        case 18: *limit = *item.Get<17>(); break;
        default: break;
      }
    }
  }
}

uint32_t OstrelCompiler::SetConfig(const ConfigBlob& blob) {
  if (blob.data == nullptr || blob.size == 0) return 1;
  vqn::SequenceOF<vqn::ClientConfigItem> list(m_allocator);
  static const char16_t kRefused[] = u"Incorrect input data for OstrelCompiler::SetConfig";
  if (ClientConfigList::FromBlob(m_allocator, blob, list, kRefused) != 0) return 1;
  if (list.size() == 0) {
    ZAQLogWarning(u"%s", kRefused);
    return 1;
  }
  sys_api::ScopedLock lock(m_lock);
  ApplyKeys(list);
  m_new_data = true;
  return 0;
}

// The limits are applied as items arrive, so that an operation far above them costs no more
// than one at them: the configuration items first (they only set limits), then the duplicates
// are found through a key index, then only the newest items of each counted kind that the
// limits keep are checked and queued, and the queue is trimmed once.
uint32_t OstrelCompiler::OnServerBasesOperation(const vqn::ServerBasesOperation& operation) {
  const size_t count = operation.BaseItems.size();
  ZAQLog(6,
         u"Ostrel Compiler input data: timestamp=%I64u,operation type=%u,flags=%u,items size=%Iu",
         operation.OstrelTimestamp, operation.OperationType, operation.AdditionalFlags, count);
  sys_api::ScopedLock lock(m_lock);
  const bool white = operation.OperationType == vqn::ServerBasesOperation::kWhiteBase;
  ItemQueue& queue = white ? m_white : m_black;
  for (size_t i = 0; i < count; ++i) {
    const vqn::BaseItem& item = operation.BaseItems[i];
    if (item.GetChoice() == vqn::BaseItem::kClientConfig) ApplyKeys(*item.GetClientConfig());
  }
  enum : uint8_t { kSkip, kCandidate, kQueue };
  std::vector<uint8_t> plan(count, kSkip);
  std::unordered_multimap<uint64_t, const vqn::BaseItem*> seen;
  seen.reserve(queue.size() + count);
  for (const QueuedItem& q : queue) seen.emplace(ItemKey(q.item), &q.item);
  for (size_t i = 0; i < count; ++i) {
    const vqn::BaseItem& item = operation.BaseItems[i];
    const int32_t choice = item.GetChoice();
    ZAQLog(6, u"Ostrel Compiler input data item:%Iu,type=%d", i, choice);
    switch (choice) {
      case vqn::BaseItem::kPlainTerm:
      case vqn::BaseItem::kPlainIMQ:
      case vqn::BaseItem::kAutoX: {
        const uint64_t key = ItemKey(item);
        auto [first, last] = seen.equal_range(key);
        if (std::any_of(first, last,
                        [&](const auto& e) { return SameBaseItem(*e.second, item); })) {
          ZAQLogWarning(u"Ostrel compiler has received a duplicate item with type %d", choice);
          break;
        }
        seen.emplace(key, &item);
        plan[i] = kCandidate;
        break;
      }
      case vqn::BaseItem::kClientConfig:
        break;
      default:
        ZAQLogWarning(u"Unknown item type %d", choice);
        break;
    }
  }
  CompilerLimits left = m_limits;
  size_t beyond = 0;
  for (size_t i = count; i-- > 0;) {
    if (plan[i] != kCandidate) continue;
    uint32_t* counter = CounterOf(operation.BaseItems[i], left);
    if (counter == nullptr || *counter > 0) {
      if (counter != nullptr) --*counter;
      plan[i] = kQueue;
    } else {
      ++beyond;
    }
  }
  if (beyond != 0) {
    ZAQLog(5, u"Ostrel Compiler: %Iu older items above the count limits not queued", beyond);
  }
  for (size_t i = 0; i < count; ++i) {
    if (plan[i] != kQueue) continue;
    const vqn::BaseItem& item = operation.BaseItems[i];
    QueuedItem queued(m_allocator);
    if (!m_initialised ||
        CheckItem(m_allocator, m_context, m_parser, operation.OstrelTimestamp,
                  operation.OperationType, item, &queued) != 0) {
      ZAQLogError(u"Ostrel Compiler input data: timestamp=%I64u,operation type=%u,flags=%u,"
                  u"items size=%Iu corrupted. Item with index=%Iu won't be added",
                  operation.OstrelTimestamp, operation.OperationType, operation.AdditionalFlags,
                  count, i);
      continue;
    }
    queue.push_back(std::move(queued));
  }
  TrimQueue(queue, m_limits);
  m_new_data = true;
  ZAQLog(6, u"Ostrel Compiler white buffer size:%Iu black buffer size:%Iu", m_white.size(),
         m_black.size());
  return 0;
}

uint32_t OstrelCompiler::RegisterOfflineDb(uint64_t timestamp) {
  ZAQLog(6, u"osl_compiler: RegisterOfflineDb ts=%I64u", timestamp);
  sys_api::ScopedLock lock(m_lock);
  auto older = [timestamp](const QueuedItem& q) { return q.timestamp <= timestamp; };
  m_white.erase(std::remove_if(m_white.begin(), m_white.end(), older), m_white.end());
  m_black.erase(std::remove_if(m_black.begin(), m_black.end(), older), m_black.end());
  m_new_data = true;
  return 0;
}

uint32_t OstrelCompiler::GetRunnable(IRunnable** out) {
  *out = static_cast<IRunnable*>(this);
  return 0;
}

uint32_t OstrelCompiler::Stop() {
  m_stop_asked = true;
  m_running = false;
  if (m_sleep != nullptr) m_sleep->Interrupt();
  return 0;
}

uint32_t OstrelCompiler::PrepareUpdate(fstorage* white, fstorage* black,
                                       uint64_t* white_timestamp, uint64_t* black_timestamp) {
  static const char kPrepare[] = "ostrel::OstrelCompiler::PrepareUpdate";
  sys_api::ScopedLock lock(m_lock);
  TrimQueue(m_white, m_limits);
  TrimQueue(m_black, m_limits);
  obx::Ptr<autox::ISearchWriter> writer;
  if (m_locator != nullptr) {
    const char16_t* folder = m_context != nullptr ? m_context->service_directory : nullptr;
    const uint32_t r = autox::helpers::CreateShinglesWriter(m_locator, folder, writer);
    if (r != 0) {
      ZAQLogError(u"%hs: can't open index at %s,result = %llu",
                  "ostrel::OstrelCompiler::InitSearcher", folder != nullptr ? folder : u"",
                  static_cast<unsigned long long>(r));
      ZAQLogError(u"%hs: can't init shingles writer", kPrepare);
    }
  } else {
    ZAQLogError(u"%hs: no locator provided", "ostrel::OstrelCompiler::InitSearcher");
    ZAQLogError(u"%hs: can't init shingles writer", kPrepare);
  }
  auto newest = [](const ItemQueue& queue) {
    uint64_t t = 0;
    for (const QueuedItem& q : queue) t = std::max(t, q.timestamp);
    return t;
  };
  *white_timestamp = 0;
  *black_timestamp = 0;
  if (!m_white.empty()) {
    *white_timestamp = newest(m_white);
    ZAQLog(6, u"Compiling white update. Timestamp = %llu",
           static_cast<unsigned long long>(*white_timestamp));
    uint32_t r = CompileZAQEngineUpdate(m_allocator, m_context, writer.get(), kWhiteKind,
                                        m_white, white);
    if (r != 0) return r;
  }
  if (!m_black.empty()) {
    *black_timestamp = newest(m_black);
    ZAQLog(6, u"Compiling black update. Timestamp = %llu",
           static_cast<unsigned long long>(*black_timestamp));
    return CompileZAQEngineUpdate(m_allocator, m_context, writer.get(), kBlackKind, m_black,
                                  black);
  }
  return 0;
}

void OstrelCompiler::OnePass() {
  bool had_new = false;
  {
    sys_api::ScopedLock lock(m_lock);
    had_new = m_new_data;
    m_new_data = false;
  }
  const uint32_t interval = limits().compile_min_interval;
  auto retry_later = [this, interval] {
    {
      sys_api::ScopedLock lock(m_lock);
      m_new_data = true;
    }
    m_sleep->Sleep(interval);
  };
  if (!had_new) {
    m_sleep->Sleep(interval);
    return;
  }
  OstrelBuffer white_buffer(m_allocator);
  OstrelBuffer black_buffer(m_allocator);
  fstorage* raw_white = nullptr;
  fstorage* raw_black = nullptr;
  CreateFStorageFromBuf(m_allocator, &white_buffer, &raw_white);
  StorageHolder white(raw_white);
  CreateFStorageFromBuf(m_allocator, &black_buffer, &raw_black);
  StorageHolder black(raw_black);
  if (white == nullptr || black == nullptr) {
    retry_later();
    return;
  }
  size_t sizes_before = white_size() + black_size();
  uint64_t white_timestamp = 0;
  uint64_t black_timestamp = 0;
  const uint32_t r = PrepareUpdate(white.get(), black.get(), &white_timestamp, &black_timestamp);
  const size_t white_length = white_size();
  const size_t black_length = black_size();
  if (r != 0) {
    ZAQLogError(u"Error during update compilation, error code:%x", r);
    // A failing item was erased: compile the rest at once. Otherwise (a tool failed) wait.
    const bool erased = white_length + black_length < sizes_before;
    if (erased) {
      sys_api::ScopedLock lock(m_lock);
      m_new_data = true;
    } else {
      retry_later();
    }
    return;
  }
  ZAQLogInfo(u"Ostrel Compiler prepared update: white timestamp=%I64u,black timestamp=%I64u,"
             u"white queue size=%Iu,black queue size=%Iu",
             white_timestamp, black_timestamp, white_length, black_length);
  BaseDescriptor white_record{nullptr, 0, 0};
  BaseDescriptor black_record{nullptr, 0, 0};
  if (white_length != 0 &&
      ToCompilerBase(white.get(), white_buffer, white_timestamp, &white_record) != 0) {
    ZAQLogError(u"%hs: error while calling ToCompilerBase(white). No update will be compiled this time",
                "ostrel::OstrelCompiler::Run");
    retry_later();
    return;
  }
  if (black_length != 0 &&
      ToCompilerBase(black.get(), black_buffer, black_timestamp, &black_record) != 0) {
    ZAQLogError(u"%hs: error while calling ToCompilerBase(black). No update will be compiled this time",
                "ostrel::OstrelCompiler::Run");
    retry_later();
    return;
  }
  const uint32_t posted = m_handler->OnCompileComplete(white_record, black_record);
  if (posted != 0) {
    ZAQLogError(u"Error during update posting, error code:%x", posted);
    retry_later();
    return;
  }
  m_sleep->Sleep(interval);
}

void OstrelCompiler::Run() {
  if (!m_stop_asked) m_running = true;
  SignalStarted();
  while (m_running) {
    if (m_heartbeat != nullptr) m_heartbeat->Beat(kCompilerModule);
    OnePass();
  }
}

size_t OstrelCompiler::white_size() {
  sys_api::ScopedLock lock(m_lock);
  return m_white.size();
}
size_t OstrelCompiler::black_size() {
  sys_api::ScopedLock lock(m_lock);
  return m_black.size();
}
CompilerLimits OstrelCompiler::limits() {
  sys_api::ScopedLock lock(m_lock);
  return m_limits;
}
bool OstrelCompiler::new_data() {
  sys_api::ScopedLock lock(m_lock);
  return m_new_data;
}

uint32_t MicroUpdateVerificator::Verify(LoaderContext* context,
                                        const vqn::ServerBasesOperation& operation) {
  auto* filtration = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  auto* txmorph = FindInterfaceAs<txmorph_interface>(context, kInterfaceIdTxMorph);
  if (filtration == nullptr || txmorph == nullptr) return 1;
  ServerBasesParser parser(m_allocator);
  parser.Init(filtration, txmorph);
  for (size_t i = 0; i < operation.BaseItems.size(); ++i) {
    const vqn::BaseItem& item = operation.BaseItems[i];
    const int32_t choice = item.GetChoice();
    if (choice != vqn::BaseItem::kPlainTerm && choice != vqn::BaseItem::kPlainIMQ &&
        choice != vqn::BaseItem::kAutoX) {
      continue;
    }
    QueuedItem queued(m_allocator);
    if (CheckItem(m_allocator, context, parser, operation.OstrelTimestamp,
                  operation.OperationType, item, &queued) != 0) {
      return 1;
    }
  }
  return 0;
}

}  // namespace ostrel
