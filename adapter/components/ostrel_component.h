// The component through which the host starts, stops and questions the cloud update
// service: it gathers the host's resolvers and proxy settings as the service's callbacks,
// keeps the start's paths and the service's handle.
#pragma once

#include <cstdint>

#include "adapter/module/module.h"
#include "zaq/obx/ostrel.h"
#include "zaq/obx/services.h"
#include "zaq/ostrel_api.h"

namespace zaq_adapter {

constexpr uint32_t kOstrelClassId = 0x7461FE9F;
// 38 with the success value: another instance of the service runs.
constexpr obx::result_t kOstrelOtherInstance = 0x20000026;

class CZAQOstrel : public ComponentRoot,
                   public CParentHolder,
                   public zaq_engine554::CGlobalsInitializer,
                   public zaq_engine::IZAQOstrel {
 public:
  explicit CZAQOstrel(obx::IServiceLocator* locator);
  ~CZAQOstrel() override;

  obx::result_t Start(const zaq_engine::OstrelStartParameters* parameters,
                      obx::IObject** resolver) override;
  obx::result_t Stop() override;
  obx::result_t NeedRestart(bool* need) override;
  obx::result_t SetLogLevel(int level) override;

  void* FindPart(obx::iid_t iid);

  // What the last Start handed to the service.
  const OstrelHostCallbacks& callbacks() const { return callbacks_; }
  const OstrelContext* handle() const { return handle_; }

 private:
  void FreePaths();
  void Trace(uint32_t level, const char* text) const;

  OstrelStartParams paths_{};
  OstrelContext* handle_ = nullptr;
  // Released in the reverse order: the proxy providers, the forward resolver, the resolver.
  obx::Ptr<obx::IObject> resolver_;
  obx::Ptr<hostseek::IForwardResolver> forward_;
  obx::Ptr<ps::IProxySettingsProvider> proxy_;
  obx::Ptr<network_services::IProxySettingsProvider> network_proxy_;
  ZAQHostSeek resolver_record_{};
  OstrelCallback host_name_record_{};
  OstrelCallback proxy_record_{};
  OstrelHostCallbacks callbacks_{};
  bool started_ = false;
};

}  // namespace zaq_adapter
