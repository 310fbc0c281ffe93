#include "bootstrapper/core/bootstrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "fake_os.h"

namespace bootstrap {
namespace {

using testing::FakeOs;

const std::u16string kCode = u"{6C1B5F0E-2D4A-4E8B-9A71-3F20C4D8E915}";
const std::u16string kKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6C1B5F0E-2D4A-4E8B-9A71-3F20C4D8E915}";
const std::u16string kTemp = u"C:\\Users\\A User\\AppData\\Local\\Temp\\";
const std::u16string kPackage = kTemp + u"qlxinstall80.msi";
const std::u16string kLog = kTemp + u"qlxinstall.log";
const std::u16string kUpgrade = u" REINSTALLMODE=vamus REINSTALL=ALL MSIENFORCEUPGRADECOMPONENTRULES=1";

ProductSettings Settings() { return {"Product", u"Product (wide)", kCode}; }

std::u16string ExpectedCommandLine(const std::u16string& user, const std::u16string& extra) {
  return u"msiexec.exe /i \"" + kPackage + u"\" /l*v \"" + kLog + u"\" " + user + extra;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct DecisionCase {
  const char* name;
  std::function<void(FakeOs&)> setup;
  int exit;
  bool ran;                 // msiexec started
  std::u16string extra;     // properties after the command line when it ran
  std::string narrow_box;   // expected narrow box text, empty for none
  std::u16string wide_box;  // expected wide box text, empty for none
};

TEST(Bootstrapper, DecisionsOverTheMachineAndTheInstalledVersion) {
  const DecisionCase cases[] = {
      {"windows 6.0", [](FakeOs& os) { os.major = 6, os.minor = 0; }, -1, false, u"",
       "This OS version is not supported.", u""},
      {"windows 6.1 sp0", [](FakeOs& os) { os.major = 6, os.minor = 1; }, 0, true, u"", "", u""},
      {"no key", [](FakeOs&) {}, 0, true, u"", "", u""},
      {"9.1",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 1);
         os.SetDword(kKey, u"Language", 1049);
       },
       0, true, u"", "", u""},
      {"9.5",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 5);
       },
       0, true, u"", "", u""},
      {"8.3",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 8), os.SetDword(kKey, u"VersionMinor", 3);
       },
       0, true, u"", "", u""},
      {"9 without minor", [](FakeOs& os) { os.SetDword(kKey, u"VersionMajor", 9); }, 0, true, u"",
       "", u""},
      {"9.3 without language",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 3);
       },
       0, true, kUpgrade, "", u""},
      {"9.4 language 1033",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 4);
         os.SetDword(kKey, u"Language", 1033);
       },
       0, true, kUpgrade, "", u""},
      {"9.2 language 1049",
       [](FakeOs& os) {
         os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 2);
         os.SetDword(kKey, u"Language", 1049);
       },
       -1, false, u"",
       "Incorrect language version. Make sure that the language of the installation package "
       "matches the language of the currently installed application.",
       u""},
      {"key access denied", [](FakeOs& os) { os.open_key_error = 5; }, -1, false, u"", "",
       u"Error encountered while performing the operation. Error details: Access is denied.\r\n"},
      {"value longer than 4 bytes",
       [](FakeOs& os) { os.registry[kKey][u"VersionMajor"] = std::vector<std::uint8_t>(8, 0); },
       -1, false, u"", "",
       u"Error encountered while performing the operation. Error details: More data is "
       u"available.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    c.setup(os);
    Bootstrapper b(os, Settings());
    EXPECT_EQ(b.wWinMain(u"/qn"), c.exit);
    ASSERT_EQ(os.command_lines.size(), c.ran ? 1u : 0u);
    if (c.ran) {
      EXPECT_EQ(Narrow(os.command_lines[0]), Narrow(ExpectedCommandLine(u"/qn", c.extra)));
    }
    if (c.narrow_box.empty() && c.wide_box.empty()) {
      EXPECT_TRUE(os.boxes.empty());
    } else {
      ASSERT_EQ(os.boxes.size(), 1u);
      const auto& box = os.boxes[0];
      if (!c.narrow_box.empty()) {
        EXPECT_FALSE(box.wide);
        EXPECT_EQ(box.narrow, c.narrow_box);
        EXPECT_EQ(box.narrow_caption, "Product");
      } else {
        EXPECT_TRUE(box.wide);
        EXPECT_EQ(Narrow(box.text), Narrow(c.wide_box));
        EXPECT_EQ(Narrow(box.caption), "Product (wide)");
      }
    }
    EXPECT_EQ(os.open_handles, 0);
  }
}

TEST(Bootstrapper, MsiexecArgumentsAndApplication) {
  struct Case {
    const char* name;
    std::u16string user;
    bool upgrade;
    std::u16string expected_tail;  // after the quoted log path
  } cases[] = {
      {"fresh install", u"/qn", false, u" /qn"},
      {"upgrade", u"/qn", true, u" /qn" + kUpgrade},
      {"empty command line, upgrade: two blanks", u"", true, u" " + kUpgrade},
      {"own quotes passed on", u"TARGETDIR=\"C:\\Program Files\\X\" /qb", false,
       u" TARGETDIR=\"C:\\Program Files\\X\" /qb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    if (c.upgrade) {
      os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 3);
    }
    Bootstrapper b(os, Settings());
    EXPECT_EQ(b.wWinMain(c.user), 0);
    ASSERT_EQ(os.command_lines.size(), 1u);
    EXPECT_EQ(Narrow(os.applications[0]), "C:\\Windows\\system32\\msiexec.exe");
    EXPECT_EQ(Narrow(os.command_lines[0]),
              Narrow(u"msiexec.exe /i \"" + kPackage + u"\" /l*v \"" + kLog + u"\"" +
                     c.expected_tail));
  }
}

TEST(Bootstrapper, MsiexecExitCodePassesThroughWithoutABox) {
  FakeOs os;
  os.exit_code = 1603;
  EXPECT_EQ(Bootstrapper(os, Settings()).wWinMain(u""), 1603);
  EXPECT_TRUE(os.boxes.empty());
}

TEST(Bootstrapper, FailuresOfWindowsCallsShowTheSystemText) {
  const std::u16string prefix = u"Error encountered while performing the operation. Error details: ";
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> setup;
    std::u16string text;
  } cases[] = {
      {"resource missing", [](FakeOs& os) { os.resource.reset(); }, u"UnknownError"},
      {"resource empty", [](FakeOs& os) { os.resource = std::string(); },
       prefix + u"Incorrect function.\r\n"},
      {"temporary folder", [](FakeOs& os) { os.temp_fails = true; },
       prefix + u"Access is denied.\r\n"},
      {"file create", [](FakeOs& os) { os.create_fails = true; },
       prefix + u"Access is denied.\r\n"},
      {"file write", [](FakeOs& os) { os.write_fails = true; },
       prefix + u"Access is denied.\r\n"},
      {"file read back", [](FakeOs& os) { os.read_fails = true; },
       prefix + u"Access is denied.\r\n"},
      {"stale package cannot be removed", [](FakeOs& os) { os.delete_error = 5; },
       prefix + u"Access is denied.\r\n"},
      {"system folder", [](FakeOs& os) { os.system_fails = true; },
       prefix + u"Access is denied.\r\n"},
      {"process start", [](FakeOs& os) { os.process_fails = true; },
       prefix + u"The system cannot find the file specified.\r\n"},
      {"wait", [](FakeOs& os) { os.wait_fails = true; }, u"UnknownError"},
      {"exit code", [](FakeOs& os) { os.exit_code_fails = true; }, u"UnknownError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    c.setup(os);
    EXPECT_EQ(Bootstrapper(os, Settings()).wWinMain(u""), -1);
    ASSERT_EQ(os.boxes.size(), 1u);
    EXPECT_TRUE(os.boxes[0].wide);
    EXPECT_EQ(Narrow(os.boxes[0].text), Narrow(c.text));
    EXPECT_EQ(Narrow(os.boxes[0].caption), "Product (wide)");
    EXPECT_EQ(os.open_handles, 0);
  }
}

// An Os whose registry read throws a standard exception.
class ThrowingOs : public FakeOs {
 public:
  long RegOpenKeyRead(const std::u16string&, Handle*) override {
    throw std::length_error("string too long");
  }
};

TEST(Bootstrapper, StandardExceptionShowsItsTextInTheNarrowBox) {
  ThrowingOs os;
  EXPECT_EQ(Bootstrapper(os, Settings()).wWinMain(u""), -1);
  ASSERT_EQ(os.boxes.size(), 1u);
  EXPECT_FALSE(os.boxes[0].wide);
  EXPECT_EQ(os.boxes[0].narrow, "string too long");
  EXPECT_EQ(os.boxes[0].narrow_caption, "Product");
}

TEST(Bootstrapper, FailedClosesGoToTheDebuggerOutput) {
  FakeOs os;
  os.SetDword(kKey, u"VersionMajor", 9), os.SetDword(kKey, u"VersionMinor", 3);
  os.close_fails = true;
  os.close_key_error = 6;
  os.local_free_fails = true;
  os.messages.erase(6);
  EXPECT_EQ(Bootstrapper(os, Settings()).wWinMain(u""), 0);
  auto count = [&](const std::u16string& t) { return std::count(os.debug.begin(), os.debug.end(), t); };
  EXPECT_GE(count(u"Error closing registry key handle!"), 1);
  // The package's writing and holding handles; process closes are ignored.
  EXPECT_EQ(count(u"Error closing handle!"), 2);
  EXPECT_TRUE(os.boxes.empty());

  FakeOs failing;
  failing.create_fails = true;
  failing.local_free_fails = true;
  EXPECT_EQ(Bootstrapper(failing, Settings()).wWinMain(u""), -1);
  EXPECT_EQ(std::count(failing.debug.begin(), failing.debug.end(),
                       std::u16string(u"Error freeing message memory!")),
            1);
}

TEST(Bootstrapper, PackageFileIsReplacedAndHeldUntilMsiexecEnds) {
  FakeOs os;
  std::string outside = "a file the user may not change";
  os.files[kPackage] = {"", true, &outside};  // a link planted under the package's name
  os.files[kLog] = {"", true, &outside};
  Bootstrapper b(os, Settings());
  EXPECT_EQ(b.wWinMain(u""), 0);
  EXPECT_EQ(outside, "a file the user may not change");
  ASSERT_EQ(os.files.count(kPackage), 1u);
  EXPECT_FALSE(os.files[kPackage].is_link);
  EXPECT_EQ(os.files[kPackage].bytes, "MSI-PACKAGE-BYTES");
  EXPECT_EQ(os.files.count(kLog), 0u);  // msiexec makes its own log
  // Written through a handle of its own, then held through one that only reads and shares
  // only reading: Windows Installer opens it, nobody else can write or remove it.
  EXPECT_TRUE(os.installer_opened_package);
  EXPECT_FALSE(os.package_writable_during_run);
  EXPECT_FALSE(os.package_removable_during_run);
  ASSERT_EQ(os.opens.size(), 2u);
  EXPECT_EQ(os.opens[0].access, kGenericRead | kGenericWrite);
  EXPECT_EQ(os.opens[0].share, kFileShareRead);
  EXPECT_EQ(os.opens[0].disposition, kCreateNew);
  EXPECT_EQ(os.opens[1].access, kGenericRead);
  EXPECT_EQ(os.opens[1].share, kFileShareRead);
  EXPECT_EQ(os.opens[1].disposition, kOpenExisting);
  EXPECT_NE(os.opens[1].attributes & kFileFlagOpenReparsePoint, 0u);
  EXPECT_EQ(os.HandlesOn(kPackage), 0);  // closed after msiexec ended

  // A second run replaces the package written by the first.
  os.resource = std::string("NEWER-PACKAGE");
  EXPECT_EQ(b.wWinMain(u""), 0);
  EXPECT_EQ(os.files[kPackage].bytes, "NEWER-PACKAGE");
  EXPECT_EQ(os.open_handles, 0);
}

// Another process's moves between the writing handle's close and the holding handle's open:
// whatever it leaves under the name, msiexec runs only on the package's own bytes.
TEST(Bootstrapper, APackageChangedBeforeItIsHeldIsNotRun) {
  const std::u16string prefix = u"Error encountered while performing the operation. Error details: ";
  const std::u16string altered =
      prefix + u"The volume for a file has been externally altered so that the opened file is no "
               u"longer valid.\r\n";
  std::string copy = "MSI-PACKAGE-BYTES";
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> move;
    std::u16string text;  // empty: msiexec runs
  } cases[] = {
      {"nothing", [](FakeOs&) {}, u""},
      {"other bytes", [](FakeOs& os) { os.files[kPackage].bytes = "MSI-PACKAGE-EVIL!"; }, altered},
      {"bytes added", [](FakeOs& os) { os.files[kPackage].bytes += "X"; }, altered},
      {"cut short", [](FakeOs& os) { os.files[kPackage].bytes.resize(3); }, altered},
      {"a link to a copy",
       [&copy](FakeOs& os) { os.files[kPackage] = {"", true, &copy}; }, altered},
      {"removed", [](FakeOs& os) { os.files.erase(kPackage); },
       prefix + u"The system cannot find the file specified.\r\n"},
      {"kept open for writing",
       [](FakeOs& os) { os.CreateFile(kPackage, kGenericWrite, 0x7, kOpenExisting, 0); },
       prefix + u"The process cannot access the file because it is being used by another "
                u"process.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs os;
    bool moved = false;
    os.after_close = [&](FakeOs& self) {
      if (!moved && self.HandlesOn(kPackage) == 0) {
        moved = true;
        c.move(self);
      }
    };
    const int exit = Bootstrapper(os, Settings()).wWinMain(u"");
    EXPECT_TRUE(moved);
    if (c.text.empty()) {
      EXPECT_EQ(exit, 0);
      EXPECT_EQ(os.command_lines.size(), 1u);
      EXPECT_TRUE(os.boxes.empty());
      continue;
    }
    EXPECT_EQ(exit, -1);
    EXPECT_TRUE(os.command_lines.empty());
    ASSERT_EQ(os.boxes.size(), 1u);
    EXPECT_EQ(Narrow(os.boxes[0].text), Narrow(c.text));
  }
}

TEST(Bootstrapper, PathHelpers) {
  EXPECT_EQ(Narrow(JoinPath(u"", u"x.msi")), "x.msi");
  EXPECT_EQ(Narrow(JoinPath(u"C:\\T", u"x.msi")), "C:\\T\\x.msi");
  EXPECT_EQ(Narrow(JoinPath(u"C:\\T\\", u"x.msi")), "C:\\T\\x.msi");
  FakeOs os;
  EXPECT_EQ(Narrow(Bootstrapper(os, Settings()).GetUninstallKeyPath()), Narrow(kKey));
}

}  // namespace
}  // namespace bootstrap
