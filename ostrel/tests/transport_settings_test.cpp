// The transport's settings: lists and blobs, their set-wise comparison and replacement, and
// the XML file that wins while it is in force.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "ostrel/transport/exceptions.h"
#include "ostrel/transport/settings.h"
#include "support/tls_fixtures.h"
#include "temp_dir.h"
#include "transport_support.h"

namespace {

using ostrel_test::ConfigValues;

const std::string kCa = "-----BEGIN CERTIFICATE-----MIIB-----END CERTIFICATE-----";

// Time moves only when a test changes it. The value is static and carries over between tests in
// one process, so tests add to it and do not rely on its start.
struct Clock {
  static inline int64_t seconds = 1700000000;
  static int32_t Now(int32_t* s, int32_t* us) {
    *s = static_cast<int32_t>(seconds);
    *us = 0;
    return 0;
  }
};

// The members are built in declaration order: the factory needs the folder's path and the settings
// need the factory. Changing the order of the declarations would break this.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : factory_(nullptr, dir_.path().c_str()), settings_(nullptr, &factory_, &Clock::Now) {}

  uint32_t Apply(const ConfigValues& values, bool* changed = nullptr) {
    std::string blob = ostrel_test::ConfigCommand(values);
    return settings_.ApplyBin({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()},
                              changed);
  }
  // Compares whole lines, so an expected text must match down to its punctuation, tabs and line
  // breaks.
  bool Logged(LogCapture& log, const std::u16string& text) {
    for (const auto& line : log.lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  TempDir dir_;
  ostrel::sys_api::SysFactoryImpl factory_;
  ostrel::Settings settings_;
};

TEST_F(SettingsTest, FactoryAssertions) {
  try {
    // FAIL is reached only if the constructor accepts a null factory. The message is compared
    // exactly, with its backslashes and number, so it has to change together with the assertion.
    ostrel::Settings settings(nullptr, nullptr);
    FAIL();
  } catch (const ostrel::OstrelException& e) {
    EXPECT_STREQ(e.what(), "assertion m_fact at ostrel\\transport\\transport_settings:46");
    EXPECT_EQ(e.code(), 31);
    EXPECT_EQ(e.kind(), 1);
  }
}

TEST_F(SettingsTest, ListsAndTheirComparison) {
  LogCapture log(7);
  ConfigValues base{{{"a.test", 443}, {"b.test", 444}}, kCa, 30, 90};
  bool changed = false;
  ASSERT_EQ(Apply(base, &changed), 0u);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(Logged(log, u"Ostrel Settings: new bin settings applied"));
  // The reload interval logged is 60 although the keep-alive given is 90: the two are separate
  // values.
  EXPECT_TRUE(Logged(log, u"SrvItems:'a.test:443','b.test:444',\n\tTimeout:30\n\tXml reload interval:60"));
  EXPECT_TRUE(Logged(log, u"Ostrel: set server info from bin config: 'a.test:443'"));

  // The same servers in another order.
  ConfigValues reordered{{{"b.test", 444}, {"a.test", 443}}, kCa, 30, 90};
  ASSERT_EQ(Apply(reordered, &changed), 0u);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(Logged(log, u"Ostrel Settings: new bin settings are equal to current, nothing to do."));
  // The equal blob was not stored, so the servers keep the order in which they were first given.
  EXPECT_EQ(settings_.Read().servers[0]->host, "a.test");

  // Only the keep-alive interval.
  ConfigValues keep_alive = base;
  keep_alive.keep_alive = 5;
  ASSERT_EQ(Apply(keep_alive, &changed), 0u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(settings_.Read().keep_alive, 5u);

  // No time-out: back to 20; a port above 65535 keeps its low 16 bits.
  ConfigValues defaults{{{"a.test", 443 + 65536}}, kCa, std::nullopt, std::nullopt};
  // 443 + 65536 is 65979, or 0x101BB; its low 16 bits are 0x1BB, which is 443 again. The absent
  // keep-alive becomes 60 and does not stay at the 5 set before.
  ASSERT_EQ(Apply(defaults, &changed), 0u);
  ostrel::Settings::Snapshot now = settings_.Read();
  EXPECT_EQ(now.timeout, 20);
  EXPECT_EQ(now.keep_alive, 60u);
  ASSERT_EQ(now.servers.size(), 1u);
  EXPECT_EQ(now.servers[0]->port, 443);
}

TEST_F(SettingsTest, RefusedSourcesLeaveTheCurrentValues) {
  LogCapture log(7);
  // Good values come first, so that each refusal below has something to leave untouched.
  ASSERT_EQ(Apply({{{"a.test", 443}}, kCa, 30, 90}), 0u);
  // The bad names hold a slash and question mark, colons, or nothing at all. They are dropped one
  // by one, and with none left the source fails with the same line as an empty list.
  struct Case {
    const char* name;
    ConfigValues values;
    const char16_t* line;
  } cases[] = {
      {"no CA", {{{"b.test", 443}}, "", 30, 90}, u"Ostrel: bin config error -- no ca certificate"},
      {"no servers", {{}, kCa, 30, 90}, u"Ostrel: bin config error -- no transport servers"},
      // Names become URLs and resolve entries.
      {"bad names", {{{"b.test/x?", 443}, {"b.test:1:10.0.0.1", 443}, {"", 443}}, kCa, 30, 90},
       u"Ostrel: bin config error -- no transport servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.values), 1u);
    EXPECT_TRUE(Logged(log, c.line));
    EXPECT_TRUE(Logged(log, u"Ostrel Settings: LoadSettingsFromBin failed."));
    ostrel::Settings::Snapshot now = settings_.Read();
    ASSERT_EQ(now.servers.size(), 1u);
    EXPECT_EQ(now.servers[0]->host, "a.test");
    EXPECT_EQ(now.timeout, 30);
  }
  // An empty blob and bytes that do not decode give the same code as a refused configuration. A
  // null flag pointer is accepted.
  EXPECT_EQ(settings_.ApplyBin({nullptr, 0}, nullptr), 1u);
  const uint8_t junk[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(settings_.ApplyBin({junk, sizeof(junk)}, nullptr), 1u);
  EXPECT_TRUE(Logged(log, u"Ostrel: bin config error -- no config items"));
}

TEST_F(SettingsTest, TheSevenLineFile) {
  // Only the time-out is set, and the text has no elements for the absent values, nor a line break
  // at its end.
  ConfigValues timeout_only{{}, "", 30, std::nullopt};
  std::string xml = ostrel_test::ConfigXml(timeout_only);
  EXPECT_EQ(xml,
            "<BaseItem>\n"
            "    <ClientConfig>\n"
            "        <ClientConfigItem>\n"
            "            <Transport_Timeout>30</Transport_Timeout>\n"
            "        </ClientConfigItem>\n"
            "    </ClientConfig>\n"
            "</BaseItem>");
  LogCapture log(7);
  // A new object has no servers from earlier steps that could hide the lack of them in the text.
  ostrel::Settings fresh(nullptr, &factory_);
  // It decodes, and then has no servers.
  EXPECT_EQ(fresh.LoadSettingsFromXmlText(xml.data(), xml.size(), u"f"), 1u);
  // The time-out is logged while the values are read, before the lack of servers refuses them all,
  // so this line alone does not mean it took effect.
  EXPECT_TRUE(Logged(log, u"Ostrel: set timeout from bin config: 30"));
  EXPECT_TRUE(Logged(log, u"Ostrel: bin config error -- no transport servers"));

  std::string full = ostrel_test::ConfigXml({{{"x.test", 443}}, kCa, 30, 7});
  // The text must start directly with the root tag and be complete. An XML declaration or a line
  // break in front is refused, and so is a text cut by three characters, which ends in "</BaseIt".
  for (const std::string& text :
       {"<?xml version=\"1.0\"?>\n" + full, "\n" + full, full.substr(0, full.size() - 3)}) {
    ostrel::Settings other(nullptr, &factory_);
    EXPECT_EQ(other.LoadSettingsFromXmlText(text.data(), text.size(), u"f"), 1u);
    EXPECT_TRUE(Logged(log, u"Ostrel: xml config error -- cannot decode content of f"));
  }
  ostrel::Settings good(nullptr, &factory_);
  EXPECT_EQ(good.LoadSettingsFromXmlText(full.data(), full.size(), u"f"), 0u);
  // 7 differs from the default of 60, so it must have come from the text.
  EXPECT_EQ(good.Read().keep_alive, 7u);
}

TEST_F(SettingsTest, TheFileWinsWhileItIsInForce) {
  LogCapture log(7);
  std::string path = dir_.File("ostrel_config.xml");
  std::u16string wide = dir_.Wide("ostrel_config.xml");
  ASSERT_EQ(Apply({{{"a.test", 443}}, kCa, 30, 90}), 0u);

  // Equal values leave the flag off.
  ostrel_test::WriteFile(path, ostrel_test::ConfigXml({{{"a.test", 443}}, kCa, 30, 90}));
  // Starts true to show that a reload with equal values clears it.
  bool changed = true;
  EXPECT_EQ(settings_.ReloadXml(wide.c_str(), &changed), 0u);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(settings_.xml_applied());

  // Not again before the interval has passed.
  ostrel_test::WriteFile(path, ostrel_test::ConfigXml({{{"xml.test", 443}}, kCa, 30, 90}));
  // Exactly 60 seconds after the last reload is still too early: the call returns 0 but does not
  // take up the new file. One more second gets past the limit.
  Clock::seconds += 60;
  EXPECT_EQ(settings_.ReloadXml(wide.c_str(), &changed), 0u);
  EXPECT_FALSE(settings_.xml_applied());
  Clock::seconds += 1;
  EXPECT_EQ(settings_.ReloadXml(wide.c_str(), &changed), 0u);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(settings_.xml_applied());
  EXPECT_TRUE(Logged(log, u"Ostrel: new xml settings applied"));
  EXPECT_EQ(settings_.Read().servers[0]->host, "xml.test");

  // Blobs are refused while the file is in force.
  EXPECT_EQ(Apply({{{"b.test", 443}}, kCa, 30, 90}, &changed), 0u);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(Logged(log, u"Ostrel Settings: Have applied xml settings, ignore bin settings"));
  EXPECT_EQ(settings_.Read().servers[0]->host, "xml.test");

  // Removed: the next reload fails, and the next blob takes effect.
  std::filesystem::remove(path);
  // 61 seconds again, because within the interval the call would return 0 without noticing that
  // the file is gone.
  Clock::seconds += 61;
  EXPECT_EQ(settings_.ReloadXml(wide.c_str(), &changed), 1u);
  EXPECT_FALSE(settings_.xml_applied());
  EXPECT_TRUE(Logged(log, u"Ostrel: xml config error -- cannot open " + wide));
  EXPECT_TRUE(Logged(log, u"Ostrel: LoadSettingsFromXml failed."));
  EXPECT_EQ(Apply({{{"b.test", 443}}, kCa, 30, 90}, &changed), 0u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(settings_.Read().servers[0]->host, "b.test");
}

TEST_F(SettingsTest, OnlyAFileNobodyElseCanWriteIsRead) {
  LogCapture log(7);
  std::string content = ostrel_test::ConfigXml({{{"xml.test", 443}}, kCa, 30, 90});
  std::string good = dir_.File("good.xml");
  ostrel_test::WriteFile(good, content);
  // Set explicitly because the mode of a new file depends on the umask; 0644 lets others read but
  // not write.
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  ostrel::Settings plain(nullptr, &factory_);
  EXPECT_EQ(plain.LoadSettingsFromXml(dir_.Wide("good.xml").c_str()), 0u);

  std::string writable = dir_.File("writable.xml");
  ostrel_test::WriteFile(writable, content);
  // Needs chmod too, as the usual umask would take away the write permission that this case is
  // about.
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  std::string link = dir_.File("link.xml");
  // The target is the file accepted above, so the refusal is due to the link itself.
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  std::string fifo = dir_.File("fifo.xml");
  // Mode 0600 rules out the permissions as the cause. Opening a FIFO to read normally waits for a
  // writer, so a plain blocking open would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_.File("big.xml");
  // The padding alone is as long as the limit, so with the content in front the file is over it,
  // though its XML is the accepted one.
  ostrel_test::WriteFile(big, content + std::string(ostrel::Settings::kMaxXmlFileSize, ' '));
  for (const char* name : {"writable.xml", "link.xml", "fifo.xml", "big.xml", "missing.xml"}) {
    SCOPED_TRACE(name);
    // Each file meets new settings. The log line is the same for all five causes apart from the
    // path, so it does not tell which check refused the file.
    ostrel::Settings refused(nullptr, &factory_);
    EXPECT_EQ(refused.LoadSettingsFromXml(dir_.Wide(name).c_str()), 1u);
    EXPECT_TRUE(Logged(log, u"Ostrel: xml config error -- cannot open " + dir_.Wide(name)));
  }
}

}  // namespace
