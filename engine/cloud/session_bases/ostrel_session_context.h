// The cloud bases of a session: for the white and the black base of the cloud update
// service, the storage of the current publication and the content filter and image
// signature base the checks use over it. Per session, on the session's thread.
#pragma once

#include <cstdint>

#include "engine/cloud/ostrel_proxy/provider_proxy.h"
#include "engine/scripting/lua_session.h"
#include "zaq/filtration.h"
#include "zaq/imq.h"
#include "zaq/interface.h"

namespace engine {

// Codes beyond the error table's names.
constexpr uint32_t kOstrelNoBase = 31;         // no cloud base, or the configuration not sent
constexpr uint32_t kOstrelProxyAnswer2 = 34;
constexpr uint32_t kOstrelProxyAnswer3 = 35;

class OstrelSessionContext : public AbstractInterfaceImpl {
 public:
  enum : unsigned { kWhiteBase = 0, kBlackBase = 1 };

  class ostrel_base_t : public AbstractInterfaceImpl {
   public:
    // Throws ZAQErrorException 28 without the filtration or the image library.
    ostrel_base_t(const ZAQAllocator* allocator, LoaderContext* context);
    ~ostrel_base_t() override;
    ostrel_base_t(const ostrel_base_t&) = delete;
    ostrel_base_t& operator=(const ostrel_base_t&) = delete;

    uint32_t Reload(const ostrel::OnlineDb& region, const ZAQAllocator* allocator,
                    ostrel::IUpdaterProxy* proxy);
    // 0 when the region's base was built by the running engine, else 2 (the configuration
    // with the running version is sent then).
    uint32_t CheckVersions(const ostrel::OnlineDb& region, const ZAQAllocator* allocator,
                           ostrel::IUpdaterProxy* proxy);
    uint32_t SetOstrelConfiguration(const ZAQAllocator* allocator, ostrel::IUpdaterProxy* proxy);
    // Lets go of the content filter and the image base; the storage stays.
    void Release();

    content_filter* filter = nullptr;
    IMQBase* image_base = nullptr;
    fstorage* storage = nullptr;
    uint64_t timestamp = 0;
    CFLibraryInterface* cf = nullptr;
    IMQLibraryInterface* imq = nullptr;
    bool inconsistent = false;
  };

  OstrelSessionContext(LoaderContext* context, const ZAQAllocator* allocator,
                       ostrel::ProviderProxy* proxy);

  uint32_t Update();
  bool HasLuaBuffer(unsigned kind);
  uint32_t GetLuaBuffer(unsigned kind, LuaChunk* out);

  ostrel_base_t& base(unsigned kind) { return kind == kWhiteBase ? m_white : m_black; }

 private:
  ostrel_base_t m_white;
  ostrel_base_t m_black;
  ostrel::ProviderProxy* m_proxy;  // the session's
  const ZAQAllocator* m_release_allocator;
};

}  // namespace engine
