/*
 * Starts from an index in shared memory, opens the base regions it names when they are newer than
 * what the caller has, and connects the image found in each to a long-lived storage handle without
 * copying it. ProviderProxy adds the sending side, a loopback UDP socket for encoded commands, and
 * forwards base queries to its UpdaterProxyImpl. Init must succeed before anything is sent or
 * fetched. The index is read and the regions are opened under the interprocess lock, while the
 * images are connected after it is released. A connected storage points into its region's mapping,
 * so the region is held for as long as the storage uses it.
 */
#include "engine/cloud/ostrel_proxy/provider_proxy.h"

#include <algorithm>
#include <string>

#include <arpa/inet.h>

#include "engine/cloud/sys_api/sys_factory.h"
#include "engine/cloud/vqn/config.h"
#include "foundation/codec/byte_order.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/files/mem_buffer.h"
#include "foundation/platform/clock.h"
#include "zaq/named_objects.h"

namespace ostrel {

namespace {

// These are narrow strings, so the UTF-16 log formats below print them with %hs.
constexpr const char kProviderInit[] = "ostrel::ProviderProxy::Init";
constexpr const char kProviderSendData[] = "ostrel::ProviderProxy::SendData";
constexpr const char kProviderGetOffline[] = "ostrel::ProviderProxy::GetOfflineDbTimestamp";
constexpr const char kUpdaterInit[] = "ostrel::UpdaterProxyImpl::Init";
constexpr const char kUpdaterCanGet[] = "ostrel::UpdaterProxyImpl::CanGetDataFromOstrel";
constexpr const char kUpdaterGetNew[] = "ostrel::UpdaterProxyImpl::GetNewOnlineDb";
constexpr const char kUpdaterOpenBase[] = "ostrel::UpdaterProxyImpl::OpenBaseRegion";
constexpr const char kUpdaterInitBase[] =
    "ostrel::UpdaterProxyImpl::InitBaseFromNewRegionAndReloadOldRegionIfNecessary";

// The deleter keeps the raw allocator pointer, so the allocator must outlive the last holder of
// the factory. A constructor that throws becomes a null result, which the callers turn into a
// return code.
std::shared_ptr<sys_api::ISysFactory> MakeFactory(const ZAQAllocator* allocator,
                                                  const char* folder) {
  sys_api::ISysFactory* factory = nullptr;
  try {
    factory = new (allocator) sys_api::SysFactoryImpl(allocator, folder);
    return std::shared_ptr<sys_api::ISysFactory>(
        factory, [allocator](sys_api::ISysFactory* f) { ZAQDelete(allocator, f); });
  } catch (...) {
    if (factory != nullptr) ZAQDelete(allocator, factory);
    return nullptr;
  }
}

// An object made by the factory, held so that the factory destroys it; null when none.
template <typename T, typename Make>
std::shared_ptr<T> MakeHeld(const std::shared_ptr<sys_api::ISysFactory>& factory, Make make,
                            void (sys_api::ISysFactory::*destroy)(T*&)) {
  T* object = nullptr;
  try {
    make(&object);
  } catch (...) {
    object = nullptr;
  }
  if (object == nullptr) return nullptr;
  try {
    // The deleter holds its own reference to the factory, so the factory stays alive until the
    // last object it made is gone, whatever order the owners reset their members in.
    return std::shared_ptr<T>(object, [factory, destroy](T* o) { (factory.get()->*destroy)(o); });
  } catch (...) {
    (factory.get()->*destroy)(object);
    return nullptr;
  }
}

RegionHolder MakeRegion(const std::shared_ptr<sys_api::ISysFactory>& factory) {
  return MakeHeld<sys_api::IShmemRegion>(
      factory, [&](sys_api::IShmemRegion** out) { factory->CreateShmemRegion(out); },
      &sys_api::ISysFactory::DestroyShmemRegion);
}

// The sink given to Encode in RegisterOfflineDb: it appends, so output arriving in several pieces
// is joined in order, and it reports the whole piece as taken.
int64_t AppendToString(const char* data, size_t length, void* user_data) {
  static_cast<std::string*>(user_data)->append(data, length);
  return static_cast<int64_t>(length);
}

// Where a kind's image lies in a payload of `size` bytes, the lengths read by load(offset,
// &value) (false: unreadable).
template <typename Load>
bool LocateImage(uint64_t size, int kind, Load load, uint64_t* offset, uint64_t* length) {
  // The payload is a white length, the white image, a black length, then the black image. With
  // 8-byte lengths, size 100 and white 60, the black length is read at 68 and may be at most 100 -
  // 16 - 60 = 24. White then lies at 8 and black at 76. A zero length is accepted, and any kind
  // other than 0 selects black.
  const uint64_t kLength = zaq::named::BaseRegionLayout::kLengthSize;
  uint64_t white = 0;
  if (size < kLength || !load(0, &white)) return false;
  // The checks subtract from size, which is already known to be large enough, rather than add to
  // white: a length near the 64-bit maximum would wrap in kLength + white and seem to fit. They
  // also guarantee that the black length field lies inside the payload before it is loaded.
  if (white > size - kLength || size - kLength - white < kLength) return false;
  uint64_t black = 0;
  if (!load(kLength + white, &black) || black > size - 2 * kLength - white) return false;
  *offset = kind == 0 ? kLength : 2 * kLength + white;
  *length = kind == 0 ? white : black;
  return true;
}

// A base image in a mapped region whose headers are read through the region's object: the
// storage connects without the kernel mapping the pages around each header it reads, and
// its sections still point into the mapping.
class RegionImageFile : public MemBuffer {
 public:
  // The region is kept as a plain pointer, not a reference count, so whoever connects this file
  // must hold the region until the storage is closed.
  RegionImageFile(const ZAQAllocator* allocator, sys_api::IShmemRegion* region,
                  const uint8_t* image, uint64_t image_offset, uint64_t size)
      : MemBuffer(allocator, const_cast<uint8_t*>(image), size),
        m_region(region),
        m_image_offset(image_offset),
        m_size(size) {}

  // Positions are relative to the image, and m_image_offset turns them into region offsets. Reads
  // are cut at the image's end: with m_size 100 and position 90, a request for 32 bytes gives 10,
  // and the next one gives 0. If the copy fails the result is -1 and the position does not move.
  int64_t Read(void* buffer, uint32_t count) override {
    const int64_t at = position();
    if (at < 0 || static_cast<uint64_t>(at) >= m_size) return 0;
    const uint64_t n = std::min<uint64_t>(count, m_size - static_cast<uint64_t>(at));
    if (m_region->Copy(m_image_offset + static_cast<uint64_t>(at), buffer, n) != 0) return -1;
    Seek(at + static_cast<int64_t>(n), 0);
    return static_cast<int64_t>(n);
  }

 private:
  sys_api::IShmemRegion* m_region;
  uint64_t m_image_offset;
  uint64_t m_size;
};

}  // namespace

// This applies the same checks as the proxy, but to plain memory. The loader needs no range test
// of its own because LocateImage checks each offset before loading. On false, neither image nor
// length is written.
bool LocateBaseImage(const uint8_t* payload, uint64_t size, int kind, const uint8_t** image,
                     uint64_t* length) {
  if (payload == nullptr) return false;
  uint64_t offset = 0;
  auto load = [payload](uint64_t at, uint64_t* value) {
    *value = zaq::ReadLE64(payload + at);
    return true;
  };
  if (!LocateImage(size, kind, load, &offset, length)) return false;
  *image = payload + offset;
  return true;
}

// ---- UpdaterProxyImpl ----

UpdaterProxyImpl::UpdaterProxyImpl(const ZAQAllocator* allocator, const char* folder)
    : m_lock_name(allocator), m_allocator(ZAQResolveAllocator(allocator)),
      m_folder(allocator, folder) {
  m_white_storage = fstorage_create(m_allocator);
  m_black_storage = fstorage_create(m_allocator);
  // A constructor that throws never gets its destructor run, so whichever handle was made has to
  // be destroyed here.
  if (m_white_storage == nullptr || m_black_storage == nullptr) {
    if (m_white_storage != nullptr) fstorage_destroy(m_white_storage);
    if (m_black_storage != nullptr) fstorage_destroy(m_black_storage);
    throw ZAQErrorException(3);
  }
}

UpdaterProxyImpl::~UpdaterProxyImpl() {
  // The storages go first because their sections and files refer to the mapped regions. Closing a
  // region earlier would leave them pointing at memory that is gone.
  fstorage_destroy(m_white_storage);
  fstorage_destroy(m_black_storage);
  if (m_white_region) m_white_region->Close();
  if (m_black_region) m_black_region->Close();
  m_lock.reset();
  m_timestamps.reset();
  m_white_region.reset();
  m_black_region.reset();
  m_factory.reset();
}

// Each step is skipped when its member already exists, so a call after a failure resumes where the
// last one stopped, and a call after success does nothing. The lock and the timestamps region are
// only created as objects here. CanGetDataFromOstrel opens them, so a service that is not running
// yet does not make Init fail.
uint32_t UpdaterProxyImpl::Init() {
  if (m_lock_name.empty()) {
    if (uint32_t code = m_lock_name.Set(zaq::named::kTimestampsLockName); code != 0) {
      ZAQLogError(u"%hs: error(%d) during interprocess lock name(%hs) generation", kUpdaterInit,
                  static_cast<int>(code), zaq::named::kTimestampsLockName);
      return code;
    }
  }
  if (!m_factory) {
    m_factory = MakeFactory(m_allocator, m_folder.empty() ? nullptr : m_folder.c_str());
    if (!m_factory) {
      ZAQLogError(u"%hs: Can't create sys factory", kUpdaterInit);
      return 3;
    }
  }
  if (!m_lock) {
    m_lock = MakeHeld<sys_api::IInterprocessLock>(
        m_factory,
        [&](sys_api::IInterprocessLock** out) {
          m_factory->CreateInterprocessLock(m_lock_name.c_str(), out);
        },
        &sys_api::ISysFactory::DestroyInterprocessLock);
    if (!m_lock) {
      ZAQLogError(u"%hs: Can't create interprocess lock", kUpdaterInit);
      return 3;
    }
  }
  if (!m_timestamps) {
    m_timestamps = MakeRegion(m_factory);
    if (!m_timestamps) {
      ZAQLogError(u"Can't create shared memory region(name:%hs)", zaq::named::kTimestampsRegionName);
      return 3;
    }
  }
  return 0;
}

bool UpdaterProxyImpl::CanGetDataFromOstrel() {
  // Once found, the service counts as found for the life of this object, and neither object is
  // opened again.
  if (m_service_found) return true;
  if (!m_lock || !m_timestamps) return false;
  // A missing name is a look-up the kernel does not cache on tmpfs and that contends
  // between threads: per message it cost a tenth of a check at eight sessions.
  const uint64_t now = ZAQGetTickCount64();
  // m_probed tells "never tried" from a last try at tick 0. After a failed probe at tick 1000, a
  // call at 1009 answers false without touching the system, and one at 1010 probes again.
  if (m_probed && now - m_last_probe_ms < kServiceProbeIntervalMs) return false;
  m_probed = true;
  m_last_probe_ms = now;
  if (m_lock->Open() != 0) {
    ZAQLogDebug(u"%hs: InterprocLock open failed(lock name:%hs)", kUpdaterCanGet,
                m_lock_name.c_str());
    return false;
  }
  if (m_timestamps->OpenForReading(zaq::named::kTimestampsRegionName) != 0) {
    ZAQLogDebug(u"%hs:Error opening shared memory region(name:%hs)", kUpdaterCanGet,
                zaq::named::kTimestampsRegionName);
    return false;
  }
  m_service_found = true;
  return true;
}

uint32_t UpdaterProxyImpl::GetNewOnlineDb(OnlineDb* white, OnlineDb* black,
                                          uint64_t current_white, uint64_t current_black) {
  if (!CanGetDataFromOstrel()) {
    ZAQLogDebug(u"%hs. Seems no ostrel instance is running", kUpdaterGetNew);
    return 0;
  }
  RegionHolder new_white;
  RegionHolder new_black;
  uint64_t t0, t8, t16, t24;
  {
    // The lock covers both the index read and the opening of the regions. The four values
    // therefore come from one update, and the regions they name are opened before a writer using
    // the same lock can replace the index.
    sys_api::ScopedLock lock(m_lock.get());
    sys_api::ConstBuffer index{nullptr, 0};
    if (m_timestamps->Read(0, &index) != 0) {
      ZAQLogError(u"%hs: error during reading from shared memory (timestampRegion)",
                  kUpdaterGetNew);
      return 1;
    }
    // The region comes from another process: an index shorter than its four values names
    // nothing.
    if (index.length < zaq::named::TimestampsLayout::kSize) {
      ZAQLogError(u"%hs: timestamps region holds %I64u bytes, fewer than %u", kUpdaterGetNew,
                  static_cast<uint64_t>(index.length),
                  static_cast<uint32_t>(zaq::named::TimestampsLayout::kSize));
      return 1;
    }
    // The values are copied into locals because the index is shared memory and they are still
    // needed after the lock is released.
    t0 = zaq::ReadLE64(index.data + zaq::named::TimestampsLayout::kWhiteTimestamp);
    t8 = zaq::ReadLE64(index.data + zaq::named::TimestampsLayout::kWhiteRegionTime);
    t16 = zaq::ReadLE64(index.data + zaq::named::TimestampsLayout::kBlackTimestamp);
    t24 = zaq::ReadLE64(index.data + zaq::named::TimestampsLayout::kBlackRegionTime);
    if (ZAQLogEnabled(ZAQ_LOG_DEBUG)) {
      ZAQLogDebug(u"%hs: compWhiteTs=%u, compBlackTs=%u, provWhiteTs=%u, provBlackTs=%u\n",
                  kUpdaterGetNew, static_cast<uint32_t>(t0), static_cast<uint32_t>(t16),
                  static_cast<uint32_t>(t8), static_cast<uint32_t>(t24));
    }
    // Only a strictly newer timestamp opens a region. With current_white 5, an index value of 7
    // opens one, while 5 leaves new_white empty and the storage already connected is reported
    // again.
    if (current_white < t0) {
      if (uint32_t code = OpenBaseRegion(t8, new_white); code != 0) return code;
    }
    // When white was already up to date, new_white is empty, so the region is opened for black
    // even if t24 equals t8.
    if (current_black < t16) {
      // Both colours of one publication share its region: one handle serves them.
      if (new_white && t24 == t8) {
        new_black = new_white;
      } else if (uint32_t code = OpenBaseRegion(t24, new_black); code != 0) {
        return code;
      }
    }
  }
  // The images are connected without the lock: published regions are never rewritten.
  if (uint32_t code = InitBaseFromNewRegionAndReloadOldRegionIfNecessary(new_white, t0, kWhite,
                                                                          white);
      code != 0) {
    return code;
  }
  // White is finished by now: if black fails, the call returns an error although the white answer
  // is filled in and its new region is held.
  return InitBaseFromNewRegionAndReloadOldRegionIfNecessary(new_black, t16, kBlack, black);
}

// The holder is assigned only on success, so on any error the caller's holder is unchanged. The
// exception from building the name is turned into its code here.
uint32_t UpdaterProxyImpl::OpenBaseRegion(uint64_t region_time, RegionHolder& holder) {
  TEString<char> name(m_allocator);
  try {
    sys_api::MakeBaseRegionName(region_time, name);
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  }
  RegionHolder region = MakeRegion(m_factory);
  if (!region) {
    ZAQLogError(u"%hs: Error during connect to shared memory region(name:%hs)", kUpdaterOpenBase,
                name.c_str());
    return 1;
  }
  if (uint32_t code = region->OpenForReading(name.c_str()); code != 0) {
    region.reset();
    ZAQLogError(u"Ostrel ProviderProxy: error opening white base region (name:%hs)",
                name.c_str());
    return code;
  }
  holder = std::move(region);
  return 0;
}

uint32_t UpdaterProxyImpl::InitBaseFromNewRegionAndReloadOldRegionIfNecessary(
    RegionHolder& holder, uint64_t timestamp, BaseKind kind, OnlineDb* out) {
  OnlineDb ignored{};
  if (out == nullptr) out = &ignored;
  *out = OnlineDb{nullptr, 0};
  fstorage* storage = kind == kWhite ? m_white_storage : m_black_storage;
  RegionHolder& held = kind == kWhite ? m_white_region : m_black_region;
  // An empty holder means nothing newer was opened. The answer is then the storage connected
  // earlier with the index's timestamp, or a null storage if no base of this kind was ever
  // connected.
  if (!holder) {
    if (held) *out = OnlineDb{storage, timestamp};
    return 0;
  }
  sys_api::ConstBuffer payload{nullptr, 0};
  if (uint32_t code = holder->Read(0, &payload); code != 0) {
    ZAQLogError(u"%hs: GetBases region error (%d)", kUpdaterInitBase, static_cast<int>(code));
    return code;
  }
  // The region comes from another process: both lengths must fit its payload.
  uint64_t offset = 0;
  uint64_t length = 0;
  // A failed copy makes LocateImage return false, so an unreadable length ends in the same error
  // as one that does not fit.
  auto load = [&holder](uint64_t at, uint64_t* value) {
    uint8_t bytes[8];
    if (holder->Copy(at, bytes, sizeof(bytes)) != 0) return false;
    *value = zaq::ReadLE64(bytes);
    return true;
  };
  if (!LocateImage(payload.length, kind, load, &offset, &length)) {
    ZAQLogError(u"%hs: base region lengths do not fit its %I64u bytes", kUpdaterInitBase,
                static_cast<uint64_t>(payload.length));
    return 1;
  }

  // The old image is closed while its region is still in held, so the storage lets go of the old
  // mapping before that mapping can disappear. The handle itself is reused: callers that kept it
  // see the new base through it.
  fstorage_close(storage);
  RegionImageFile* file = nullptr;
  try {
    file = new (m_allocator)
        RegionImageFile(m_allocator, holder.get(), payload.data + offset, offset, length);
  } catch (...) {
    file = nullptr;
  }
  if (file == nullptr || fstorage_connect_buffer_shared(storage, file, nullptr) < 0) {
    fstorage_close(storage);
    ZAQLogError(u"%hs:Error during fstorage connect:%hs", kUpdaterInitBase,
                fstorage_error_text(storage));
    return 1;
  }
  // The swap makes the member own the region the storage now reads from. The previous region moves
  // into the caller's holder and is released when that goes out of scope, so pointers into the old
  // base must not be kept beyond this call.
  holder.swap(held);
  *out = OnlineDb{storage, timestamp};
  return 0;
}

// ---- ProviderProxy ----

ProviderProxy::ProviderProxy(const ZAQAllocator* allocator, const char* folder)
    : m_allocator(ZAQResolveAllocator(allocator)), m_folder(allocator, folder) {
  // The updater exists from construction on, which is why the other methods use m_updater without
  // a null test. If its constructor throws, the exception leaves this constructor too.
  UpdaterProxyImpl* updater = new (m_allocator) UpdaterProxyImpl(m_allocator, folder);
  const ZAQAllocator* record = m_allocator;
  m_updater = std::shared_ptr<UpdaterProxyImpl>(
      updater, [record](UpdaterProxyImpl* u) { ZAQDelete(record, u); });
}

ProviderProxy::~ProviderProxy() {
  if (m_socket) m_socket->Close();
  m_updater.reset();
  m_resolver.reset();
  m_socket.reset();
  m_factory.reset();
}

// Before Init the updater has no lock object, so this returns 0 and leaves both answers as they
// were.
uint32_t ProviderProxy::GetNewOnlineDb(OnlineDb* white, OnlineDb* black, uint64_t current_white,
                                       uint64_t current_black) {
  return m_updater->GetNewOnlineDb(white, black, current_white, current_black);
}

// Any failure is reported as 1, whatever code the failing step gave. Parts already made are kept,
// so a later call continues from the missing one.
uint32_t ProviderProxy::Init(const char16_t*) {
  if (m_initialised) return 0;
  if (uint32_t code = m_updater->Init(); code != 0) {
    ZAQLogError(u"%hs, error during updater impl init. Error code:%d", kProviderInit,
                static_cast<int>(code));
    return 1;
  }
  if (!m_factory) {
    m_factory = MakeFactory(m_allocator, m_folder.empty() ? nullptr : m_folder.c_str());
    if (!m_factory) {
      ZAQLogError(u"%hs: Can't create sys factory", kProviderInit);
      return 1;
    }
  }
  if (!m_socket) {
    auto held = MakeHeld<sys_api::IUdpSocket>(
        m_factory, [&](sys_api::IUdpSocket** out) { m_factory->CreateUdpSocket(out); },
        &sys_api::ISysFactory::DestroyUdpSocket);
    if (!held) {
      ZAQLogError(u"%hs: Can't create udp socket", kProviderInit);
      return 1;
    }
    // Port 0 lets the system choose the local port, as only the service needs a fixed one. The
    // address constant is in host order, hence htonl. The socket becomes a member only after a
    // successful bind, so SendData cannot find an unbound one and a retry starts with a new
    // socket.
    if (held->Bind(0, htonl(zaq::named::kCommandAddress)) != 0) {
      ZAQLogError(u"%hs: Can't bind udp socket", kProviderInit);
      return 1;
    }
    m_socket = std::move(held);
  }
  if (!m_resolver) {
    m_resolver = MakeHeld<sys_api::IResolver>(
        m_factory, [&](sys_api::IResolver** out) { m_factory->CreateResolver(out); },
        &sys_api::ISysFactory::DestroyResolver);
    if (!m_resolver) {
      ZAQLogError(u"%hs: Can't create resolver", kProviderInit);
      return 1;
    }
  }
  m_initialised = true;
  return 0;
}

// The destination is the local machine at kCommandPort. The result is 1 before initialisation,
// otherwise the resolver's code if that fails, or the code of the send.
uint32_t ProviderProxy::SendData(const sys_api::Buffer& buffer) {
  if (!m_socket || !m_resolver) {
    ZAQLogError(u"%hs: Class was not correctly initialized", kProviderSendData);
    return 1;
  }
  uint32_t address = 0;
  if (uint32_t code = m_resolver->Resolve("127.0.0.1", &address, 100); code != 0) {
    ZAQLogError(u"%hs:Error during resolving ip 127.0.0.1", kProviderSendData);
    return code;
  }
  return m_socket->SendTo(buffer, address, zaq::named::kCommandPort);
}

uint32_t ProviderProxy::SendCommand(const sys_api::Buffer& buffer) { return SendData(buffer); }

uint32_t ProviderProxy::RegisterOfflineDb(uint64_t timestamp) {
  // A timestamp given before Init is remembered, and a later call sends it: RegisterOfflineDb(7)
  // before Init returns 0 and sends nothing, then RegisterOfflineDb(0) after Init sends 7. A
  // return of 0 therefore does not prove that a datagram went out.
  if (timestamp != 0) m_offline_timestamp = timestamp;
  if (!m_initialised || m_offline_sent || m_offline_timestamp == 0) return 0;
  std::string bytes;
  try {
    vqn::ClientInternalItem item(m_allocator);
    item.SetChoice(vqn::ClientInternalItem::kOfflineBasesTimestamp);
    *item.GetAlternative<vqn::ClientInternalItem::kOfflineBasesTimestamp>() = m_offline_timestamp;
    if (item.Encode(&AppendToString, &bytes).status != vqn::kCodecDone) return 1;
  } catch (...) {
    return 3;
  }
  const uint32_t code = SendData(sys_api::Buffer{bytes.data(), bytes.size()});
  // The flag is set only when the send succeeds, so after a failure the next call tries again.
  if (code == 0) m_offline_sent = true;
  return code;
}

// A timestamp that is remembered but not yet sent is not reported: the answer is 0 until a send
// has succeeded.
uint64_t ProviderProxy::GetOfflineDbTimestamp() {
  if (m_offline_sent) return m_offline_timestamp;
  ZAQLogInfo(u"%hs:No oflline db was registered yet", kProviderGetOffline);
  return 0;
}

}  // namespace ostrel
