// The transport's settings: the update servers, the CA certificate that alone is trusted,
// the connect time-out and the keep-alive interval, from a configuration list, a blob or the
// service's XML file "ostrel_config.xml", which wins over the others while it is in force.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cloud/sys_api/sys_api.h"
#include "engine/cloud/vqn/config.h"
#include "ostrel/data_provider.h"
#include "ostrel/modules.h"

namespace ostrel {

struct SrvItem {
  std::string host;
  uint16_t port = 0;
};

class Settings {
 public:
  static constexpr int32_t kDefaultTimeout = 20;
  static constexpr uint32_t kDefaultKeepAlive = 60;
  static constexpr int64_t kDefaultXmlReloadInterval = 60;
  static constexpr uint64_t kMaxXmlFileSize = 1 << 20;

  // The values a request works with, copied under the lock.
  struct Snapshot {
    std::vector<std::shared_ptr<const SrvItem>> servers;
    std::string ca_cert;
    int32_t timeout = kDefaultTimeout;
    uint32_t keep_alive = kDefaultKeepAlive;
  };

  // Throws OstrelException without a factory or when it gives no measure or lock. clock:
  // of the XML reloads (null: the system's).
  Settings(const ZAQAllocator* allocator, sys_api::ISysFactory* factory,
           TimeOfDay clock = nullptr);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Into this (fresh) object: 0, or 1 without servers or CA certificate.
  uint32_t LoadSettingsFromList(const vqn::SequenceOF<vqn::ClientConfigItem>& list);
  uint32_t LoadSettingsFromBin(const ConfigBlob& blob);
  uint32_t LoadSettingsFromXml(const char16_t* path);
  // The decoding step of LoadSettingsFromXml; path names the file in its messages.
  uint32_t LoadSettingsFromXmlText(const char* text, size_t length, const char16_t* path);

  // Onto this (current) object from a fresh one. 0, or 1 when the source was refused;
  // *changed when values were replaced.
  uint32_t ApplyBin(const ConfigBlob& blob, bool* changed);
  uint32_t ApplyList(const vqn::SequenceOF<vqn::ClientConfigItem>& list, bool* changed);
  // Once the reload interval has passed since the last check; 0, or 1 on a failed load.
  uint32_t ReloadXml(const char16_t* path, bool* changed);

  // "SrvItems:'host:port',...\n\tTimeout:20\n\tXml reload interval:60".
  TEString<char> Describe() const;
  Snapshot Read() const;

  bool xml_applied() const { return m_xml_applied; }
  int64_t last_xml_check() const { return m_last_xml_check; }

 private:
  // Loads a fresh object with load(fresh) and applies it, unless the XML file is in force.
  template <typename Load>
  uint32_t ApplyFresh(Load load, bool* changed);
  uint32_t ApplyLoaded(const Settings& loaded, bool* changed);
  bool EqualValues(const Settings& other) const;
  void ReplaceValues(const Settings& other);
  int64_t Now() const;

  const ZAQAllocator* m_allocator;
  sys_api::ISysFactory* m_factory;
  TimeOfDay m_clock;
  sys_api::IMeasure* m_measure = nullptr;
  sys_api::ILock* m_lock = nullptr;
  std::vector<std::shared_ptr<const SrvItem>> m_servers;
  std::string m_ca_cert;
  int32_t m_timeout = kDefaultTimeout;
  std::atomic<bool> m_xml_applied{false};  // read by the command thread too
  int64_t m_last_xml_check = 0;
  int64_t m_xml_reload_interval = kDefaultXmlReloadInterval;
  uint32_t m_keep_alive = kDefaultKeepAlive;
};

}  // namespace ostrel
