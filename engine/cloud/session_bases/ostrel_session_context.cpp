/*
 * Keeps a session's white and black cloud bases in step with the update proxy, with a content
 * filter and an image base opened over each storage. Update closes those handles, asks the proxy
 * for storages by the stamps last taken, and passes what it gets to Reload, which opens new
 * handles only if the base was built by the running engine version. On a mismatch the running
 * version is sent to the service and the base is marked inconsistent, which also hides its rules
 * from the Lua buffer calls. Storages are borrowed from the proxy and never closed here.
 */
#include "engine/cloud/session_bases/ostrel_session_context.h"

#include <string>

#include "engine/cloud/vqn/config.h"
#include "engine/core/database/database.h"
#include "engine/core/version/version_helper.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/loader/loader.h"
#include "zaq/errors.h"

namespace engine {

namespace {

constexpr const char kBaseName[] = "OstrelSessionContext::ostrel_base_t::ostrel_base_t";
constexpr const char kReloadName[] = "OstrelSessionContext::ostrel_base_t::Reload";
constexpr const char kCheckName[] = "OstrelSessionContext::ostrel_base_t::CheckVersions";
constexpr const char kHasName[] = "OstrelSessionContext::HasLuaBuffer";
constexpr const char kGetName[] = "OstrelSessionContext::GetLuaBuffer";

// Sink for the codec's Encode: user_data must point to a std::string, and the returned count tells
// the encoder that the whole piece was taken.
int64_t AppendToString(const char* data, size_t length, void* user_data) {
  static_cast<std::string*>(user_data)->append(data, length);
  return static_cast<int64_t>(length);
}

}  // namespace

OstrelSessionContext::ostrel_base_t::ostrel_base_t(const ZAQAllocator* allocator,
                                                   LoaderContext* context)
    : AbstractInterfaceImpl(allocator, context) {
  // Both libraries are looked up before anything is thrown, so if both are absent the log names
  // both.
  cf = FindInterfaceAs<CFLibraryInterface>(context, kInterfaceIdFiltration);
  if (cf == nullptr) ZAQLogError(u"%hs: No cf library", kBaseName);
  imq = FindInterfaceAs<IMQLibraryInterface>(context, kInterfaceIdImq);
  if (imq == nullptr) ZAQLogError(u"%hs: No imq library", kBaseName);
  if (cf == nullptr || imq == nullptr) throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
}

OstrelSessionContext::ostrel_base_t::~ostrel_base_t() { Release(); }

// Can be called repeatedly, since each pointer is cleared once its object is closed. Storage and
// timestamp stay, so the next Update still asks the proxy relative to the publication last taken.
void OstrelSessionContext::ostrel_base_t::Release() {
  if (filter != nullptr) cf->filter_close(filter);
  filter = nullptr;
  if (image_base != nullptr) imq->DestroyIMQBase(image_base);
  image_base = nullptr;
}

uint32_t OstrelSessionContext::ostrel_base_t::SetOstrelConfiguration(
    const ZAQAllocator* allocator, ostrel::IUpdaterProxy* proxy) {
  vqn::VersionInfoWithBuild version;
  if (database::VersionHelper::GetZAQEngineVersion(context_, &version) != 0) {
    return ZAQ_ERROR_ENGINE_INIT;
  }
  // Declared outside the try block because the buffer given to SendCommand points into this
  // string, which must live until the call returns.
  std::string bytes;
  bool encoded = false;
  // An exception while the item is built or encoded is turned into the same result as an encoder
  // that did not finish: ZAQ_ERROR_INTERNAL, with nothing sent.
  try {
    vqn::ClientInternalItem item(allocator);
    item.SetChoice(vqn::ClientInternalItem::kConfig);
    auto* list = item.GetAlternative<vqn::ClientInternalItem::kConfig>();
    vqn::ClientConfigItem& entry = list->AppendNew();
    entry.SetChoice(vqn::ClientConfigItem::kEngineVersionWithBuild);
    *entry.GetAlternative<vqn::ClientConfigItem::kEngineVersionWithBuild>() = version;
    encoded = item.Encode(&AppendToString, &bytes).status == vqn::kCodecDone;
  } catch (...) {
    encoded = false;
  }
  if (!encoded) {
    ZAQLogError(u"Ostrel configuration: ostrel configuration serializing failed");
    return ZAQ_ERROR_INTERNAL;
  }
  if (proxy == nullptr || proxy->SendCommand(ostrel::sys_api::Buffer{bytes.data(), bytes.size()}) != 0) {
    ZAQLogWarning(u"Ostrel configuration: can't set config to ostrel");
    return kOstrelNoBase;
  }
  ZAQLogDebug(u"Ostrel configuration: ostrel config has set");
  return 0;
}

// Every path that does not end in a match tries to send the running version and returns 2. The
// result of sending is dropped, so 2 does not tell whether the service received it.
uint32_t OstrelSessionContext::ostrel_base_t::CheckVersions(const ostrel::OnlineDb& region,
                                                            const ZAQAllocator* allocator,
                                                            ostrel::IUpdaterProxy* proxy) {
  if (region.storage == nullptr) {
    ZAQLogInfo(u"%hs: no initialized storage", kCheckName);
    SetOstrelConfiguration(allocator, proxy);
    return 2;
  }
  vqn::VersionInfoWithBuild running;
  if (database::VersionHelper::GetZAQEngineVersion(context_, &running) != 0) {
    ZAQLogInfo(u"%hs. engine is not initialized correctly", kCheckName);
    SetOstrelConfiguration(allocator, proxy);
    return 2;
  }
  vqn::VersionInfoWithBuild built;
  if (database::VersionHelper::GetZAQEngineVersion(region.storage, &built) != 0) {
    ZAQLogInfo(u"%hs. can't get info from ostrel", kCheckName);
    SetOstrelConfiguration(allocator, proxy);
    return 2;
  }
  if (running.VersionMajor == built.VersionMajor && running.VersionMinor == built.VersionMinor &&
      running.VersionCrFix == built.VersionCrFix && running.VersionBuild == built.VersionBuild) {
    return 0;
  }
  ZAQLogInfo(u"%hs: incompatible versions: versionFromContext:%u.%u.%u.%u, versionFromOstrel: "
             u"%u.%u.%u.%u",
             kCheckName, running.VersionMajor, running.VersionMinor, running.VersionCrFix,
             running.VersionBuild, built.VersionMajor, built.VersionMinor, built.VersionCrFix,
             built.VersionBuild);
  SetOstrelConfiguration(allocator, proxy);
  return 2;
}

uint32_t OstrelSessionContext::ostrel_base_t::Reload(const ostrel::OnlineDb& region,
                                                     const ZAQAllocator* allocator,
                                                     ostrel::IUpdaterProxy* proxy) {
  // A refused region leaves storage and timestamp as they were. With 5 held and 9 refused, the
  // next Update asks with 5 again, so the same publication can be offered and checked once more.
  if (uint32_t code = CheckVersions(region, allocator, proxy); code != 0) {
    // Warns only on the first refusal in a row; a later match clears the flag and re-arms the
    // warning.
    if (!inconsistent) {
      ZAQLogWarning(u"%hs: inconsistent ostrel bases. Ostrel check will not be performed for "
                    u"this session. Restart ostrel",
                    kReloadName);
    }
    inconsistent = true;
    return code;
  }
  inconsistent = false;
  Release();
  // Taken before the handles are opened, so if opening fails below, the base already carries the
  // new storage and stamp.
  storage = region.storage;
  timestamp = region.timestamp;
  // A storage without a filtration database is valid: filter stays null after Release, and only
  // the image base is opened.
  if (cf->IsFilterDbStorage(storage)) {
    filter = cf->filter_open_fs(allocator, context_, storage);
    if (filter == nullptr) {
      ZAQLogError(u"%hs: can't open cf library from ostrel", kReloadName);
      return ZAQ_ERROR_CF;
    }
  } else {
    ZAQLogInfo(u"%hs: no cflib", kReloadName);
  }
  image_base = imq->CreateIMQBase(storage, allocator, 1);
  if (image_base == nullptr) {
    ZAQLogError(u"%hs: imq base creating error", kReloadName);
    return ZAQ_ERROR_IMQ;
  }
  // If loading fails, the image base object stays in image_base until the next Release destroys
  // it.
  if (image_base->Load(0, 1) != 0) {
    ZAQLogError(u"%hs: LoadMD5Sections error", kReloadName);
    return ZAQ_ERROR_IMQ;
  }
  return 0;
}

OstrelSessionContext::OstrelSessionContext(LoaderContext* context, const ZAQAllocator* allocator,
                                           ostrel::ProviderProxy* proxy)
    : AbstractInterfaceImpl(allocator, context),
      m_white(allocator, context),
      m_black(allocator, context),
      m_proxy(proxy),
      m_release_allocator(allocator) {}

uint32_t OstrelSessionContext::Update() {
  // Handles must be closed before the proxy is asked: GetNewOnlineDb may unmap the region they
  // were opened over while the storage pointer stays the same.
  m_white.Release();
  m_black.Release();
  if (m_proxy == nullptr) return kOstrelNoBase;
  ostrel::OnlineDb white{nullptr, 0};
  ostrel::OnlineDb black{nullptr, 0};
  // The proxy's 3 and 2 become 35 and 34; any other nonzero answer, such as the 1 for a refused
  // region, becomes 31, "no cloud base".
  switch (m_proxy->GetNewOnlineDb(&white, &black, m_white.timestamp, m_black.timestamp)) {
    case 0:
      break;
    case 3:
      return kOstrelProxyAnswer3;
    case 2:
      return kOstrelProxyAnswer2;
    default:
      return kOstrelNoBase;
  }
  // The proxy also names storages that are already connected, so an unchanged base gets its
  // handles reopened here. White goes first, and if its Reload fails, black is not reloaded in
  // this call.
  for (auto [base, region] : {std::pair{&m_white, white}, std::pair{&m_black, black}}) {
    if (region.storage == nullptr) continue;
    if (uint32_t code = base->Reload(region, m_release_allocator, m_proxy); code != 0) return code;
  }
  // A storage kept from an earlier Update counts too, so 0 does not mean that something new was
  // taken.
  return m_white.storage != nullptr || m_black.storage != nullptr ? 0 : kOstrelNoBase;
}

bool OstrelSessionContext::HasLuaBuffer(unsigned kind) {
  // This check has to precede base(), which maps every value other than kWhiteBase to the black
  // base; kind 2 would otherwise be answered with black's rules.
  if (kind != kWhiteBase && kind != kBlackBase) {
    ZAQLogError(u"%hs. Unsupported ostrel base type:%u", kHasName, kind);
    return false;
  }
  // An inconsistent base's handle may already hold the refused image: its rules stay out.
  const ostrel_base_t& b = base(kind);
  return !b.inconsistent && database::Database::HasVondrelRulesSection(b.storage);
}

// Returns 0 with an empty chunk for an unsupported kind, an inconsistent base or a base without
// rules, so callers must look at the chunk and not only at the code.
uint32_t OstrelSessionContext::GetLuaBuffer(unsigned kind, LuaChunk* out) {
  if (out == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  *out = LuaChunk{nullptr, 0};
  if (kind != kWhiteBase && kind != kBlackBase) {
    ZAQLogError(u"%hs. Unsupported ostrel base type:%u", kGetName, kind);
    return 0;
  }
  if (!HasLuaBuffer(kind)) return 0;
  return database::Database::GetVondrelRulesSection(base(kind).storage, out);
}

}  // namespace engine
