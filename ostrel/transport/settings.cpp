#include "ostrel/transport/settings.h"

#include <algorithm>

#include "foundation/core/log.h"
#include "foundation/platform/fs.h"
#include "foundation/platform/timeofday.h"
#include "foundation/platform/utf.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "ostrel/config_list.h"
#include "ostrel/transport/exceptions.h"
#include "ostrel/transport/names.h"

namespace ostrel {

Settings::Settings(const ZAQAllocator* allocator, sys_api::ISysFactory* factory,
                   TimeOfDay clock)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_factory(factory),
      m_clock(clock != nullptr ? clock : &zaq::gettimeofday) {
  if (m_factory == nullptr) {
    ThrowAssertion("m_fact", "ostrel\\transport\\transport_settings:46");
  }
  m_factory->CreateMeasure(&m_measure);
  if (m_measure == nullptr) {
    ThrowAssertion("m_measure", "ostrel\\transport\\transport_settings:49");
  }
  m_factory->CreateLock(&m_lock);
  if (m_lock == nullptr) {
    m_factory->DestroyMeasure(m_measure);
    ThrowAssertion("m_lock", "ostrel\\transport\\transport_settings:50");
  }
  m_servers.reserve(16);
}

Settings::~Settings() {
  m_factory->DestroyMeasure(m_measure);
  m_factory->DestroyLock(m_lock);
}

uint32_t Settings::LoadSettingsFromList(const vqn::SequenceOF<vqn::ClientConfigItem>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const vqn::ClientConfigItem& item = list[i];
    switch (item.GetChoice()) {
      case vqn::ClientConfigItem::kTransport_Timeout:
        m_timeout = static_cast<int32_t>(*item.Get<14>());
        ZAQLog(7, u"Ostrel: set timeout from bin config: %d", m_timeout);
        break;
      case vqn::ClientConfigItem::kCommon_AliveUpdateInterval:
        m_keep_alive = *item.Get<11>();
        ZAQLog(7, u"Ostrel: set keep alive interval from bin config: %u", m_keep_alive);
        break;
      case vqn::ClientConfigItem::kTransport_Servers: {
        const vqn::SequenceOF<vqn::NetworkAddress>& servers = *item.Get<8>();
        for (size_t s = 0; s < servers.size(); ++s) {
          std::string host(servers[s].Address.view());
          uint16_t port = static_cast<uint16_t>(servers[s].Port & 0xFFFF);
          // The name goes into the URL and into libcurl's resolve entries.
          if (host.find('\0') != std::string::npos || !IsServerName(host.c_str())) {
            ZAQLogWarning(u"Ostrel: server name refused: '%hs'",
                          host.find('\0') != std::string::npos ? "" : host.c_str());
            continue;
          }
          auto entry = std::make_shared<SrvItem>();
          entry->host = host;
          entry->port = port;
          m_servers.push_back(std::move(entry));
          ZAQLog(7, u"Ostrel: set server info from bin config: '%hs:%u'", host.c_str(),
                 static_cast<uint32_t>(port));
        }
        break;
      }
      case vqn::ClientConfigItem::kTransport_CACert:
        m_ca_cert.assign(item.Get<10>()->view());
        break;
      default:
        break;
    }
  }
  if (m_servers.empty()) {
    ZAQLogWarning(u"Ostrel: bin config error -- no transport servers");
    return 1;
  }
  if (m_ca_cert.empty()) {
    ZAQLogWarning(u"Ostrel: bin config error -- no ca certificate");
    return 1;
  }
  return 0;
}

uint32_t Settings::LoadSettingsFromBin(const ConfigBlob& blob) {
  if (blob.data == nullptr || blob.size == 0) return 1;
  vqn::SequenceOF<vqn::ClientConfigItem> list(m_allocator);
  if (ClientConfigList::FromBlob(m_allocator, blob, list) != 0 || list.size() == 0) {
    ZAQLogWarning(u"Ostrel: bin config error -- no config items");
    return 1;
  }
  return LoadSettingsFromList(list);
}

uint32_t Settings::LoadSettingsFromXmlText(const char* text, size_t length,
                                           const char16_t* path) {
  vqn::BaseItem item(m_allocator);
  vqn::CodecResult r{vqn::kCodecFailed, 0};
  try {
    r = item.ReadXml(text, length, 0, nullptr);
  } catch (const ZAQErrorException&) {
    r.status = vqn::kCodecFailed;
  }
  if (r.status != vqn::kCodecDone || item.GetChoice() != vqn::BaseItem::kClientConfig) {
    ZAQLogWarning(u"Ostrel: xml config error -- cannot decode content of %s",
                  path != nullptr ? path : u"");
    return 1;
  }
  return LoadSettingsFromList(*item.GetClientConfig());
}

uint32_t Settings::LoadSettingsFromXml(const char16_t* path) {
  std::string content;
  bool read = false;
  // Servers and trust come from this file: only a regular file of this user or root that
  // nobody else may write, opened without following a link.
  int fd = zaq::os::OpenTrustedFile(path);
  if (fd >= 0) {
    int64_t size = zaq::os::FileSize(fd);
    if (size >= 0 &&
        static_cast<uint64_t>(size) <= kMaxXmlFileSize) {
      content.resize(static_cast<size_t>(size));
      size_t done = 0;
      read = true;
      while (done < content.size()) {
        int64_t n = zaq::os::ReadSome(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
          read = n == 0;
          break;
        }
        done += static_cast<size_t>(n);
      }
      content.resize(done);
    }
    zaq::os::CloseFile(fd);
  }
  if (!read) {
    ZAQLogWarning(u"Ostrel: xml config error -- cannot open %s", path != nullptr ? path : u"");
    return 1;
  }
  return LoadSettingsFromXmlText(content.data(), content.size(), path);
}

bool Settings::EqualValues(const Settings& other) const {
  auto contains = [](const std::vector<std::shared_ptr<const SrvItem>>& list,
                     const SrvItem& item) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) {
      return entry->host == item.host && entry->port == item.port;
    });
  };
  for (const auto& entry : m_servers) {
    if (!contains(other.m_servers, *entry)) return false;
  }
  for (const auto& entry : other.m_servers) {
    if (!contains(m_servers, *entry)) return false;
  }
  return m_ca_cert == other.m_ca_cert && m_timeout == other.m_timeout &&
         m_keep_alive == other.m_keep_alive;
}

void Settings::ReplaceValues(const Settings& other) {
  m_servers.clear();
  for (const auto& entry : other.m_servers) m_servers.push_back(std::make_shared<SrvItem>(*entry));
  m_ca_cert = other.m_ca_cert;
  m_timeout = other.m_timeout;
  m_keep_alive = other.m_keep_alive;
}

uint32_t Settings::ApplyLoaded(const Settings& loaded, bool* changed) {
  bool replaced = false;
  {
    sys_api::ScopedLock lock(m_lock);
    if (!EqualValues(loaded)) {
      ReplaceValues(loaded);
      replaced = true;
    }
  }
  if (changed != nullptr) *changed = replaced;
  return 0;
}

namespace {

void LogSummary(const Settings& settings) {
  TEString<char> summary = settings.Describe();
  ZAQLog(5, u"%hs", summary.c_str());
}

}  // namespace

template <typename Load>
uint32_t Settings::ApplyFresh(Load load, bool* changed) {
  if (changed != nullptr) *changed = false;
  ZAQLog(7, u"Ostrel Settings: Try Apply bin settings...");
  if (m_xml_applied) {
    ZAQLogWarning(u"Ostrel Settings: Have applied xml settings, ignore bin settings");
    return 0;
  }
  Settings loaded(m_allocator, m_factory, m_clock);
  if (load(loaded) != 0) {
    ZAQLogWarning(u"Ostrel Settings: LoadSettingsFromBin failed.");
    return 1;
  }
  bool replaced = false;
  ApplyLoaded(loaded, &replaced);
  if (replaced) {
    ZAQLog(5, u"Ostrel Settings: new bin settings applied");
    LogSummary(*this);
  } else {
    ZAQLog(5, u"Ostrel Settings: new bin settings are equal to current, nothing to do.");
  }
  if (changed != nullptr) *changed = replaced;
  return 0;
}

uint32_t Settings::ApplyBin(const ConfigBlob& blob, bool* changed) {
  return ApplyFresh(
      [&blob](Settings& loaded) {
        return blob.data == nullptr ? 1u : loaded.LoadSettingsFromBin(blob);
      },
      changed);
}

uint32_t Settings::ApplyList(const vqn::SequenceOF<vqn::ClientConfigItem>& list, bool* changed) {
  return ApplyFresh([&list](Settings& loaded) { return loaded.LoadSettingsFromList(list); },
                    changed);
}

uint32_t Settings::ReloadXml(const char16_t* path, bool* changed) {
  if (changed != nullptr) *changed = false;
  const int64_t now = Now();
  if (now - m_last_xml_check <= m_xml_reload_interval) return 0;
  uint32_t result = 0;
  Settings loaded(m_allocator, m_factory, m_clock);
  if (loaded.LoadSettingsFromXml(path) != 0) {
    ZAQLog(6, u"Ostrel: LoadSettingsFromXml failed.");
    m_xml_applied = false;
    result = 1;
  } else {
    bool replaced = false;
    ApplyLoaded(loaded, &replaced);
    if (replaced) {
      m_xml_applied = true;
      ZAQLog(5, u"Ostrel: new xml settings applied");
      LogSummary(*this);
    }
    if (changed != nullptr) *changed = replaced;
  }
  m_last_xml_check = now;
  return result;
}

TEString<char> Settings::Describe() const {
  sys_api::LogStream text(m_allocator);
  sys_api::ScopedLock lock(m_lock);
  text << "SrvItems:";
  for (const auto& entry : m_servers) {
    text << "'" << entry->host.c_str() << ":" << static_cast<uint32_t>(entry->port) << "',";
  }
  text << "\n\tTimeout:" << m_timeout << "\n\tXml reload interval:";
  text.AppendSigned(m_xml_reload_interval);
  return text.ToNarrow();
}

Settings::Snapshot Settings::Read() const {
  sys_api::ScopedLock lock(m_lock);
  Snapshot snapshot;
  snapshot.servers = m_servers;
  snapshot.ca_cert = m_ca_cert;
  snapshot.timeout = m_timeout;
  snapshot.keep_alive = m_keep_alive;
  return snapshot;
}

int64_t Settings::Now() const {
  int32_t seconds = 0;
  int32_t microseconds = 0;
  if (m_clock(&seconds, &microseconds) != 0) return 0;
  return seconds;
}

}  // namespace ostrel
