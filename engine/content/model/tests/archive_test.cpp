// Archives written at test time with libarchive's writer, read back member by member.
#include "engine/content/model/archive.h"

#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include <string>
#include <utility>
#include <vector>

namespace {

using archive_test::Entry;
using archive_test::Write;

class Bytes : public mime::Stream {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  const void* GetData() const override { return data_.data(); }
  uint64_t GetSize() const override { return data_.size(); }

 private:
  std::string data_;
};

struct Read {
  std::vector<std::pair<std::string, std::string>> members;  // path, data
  std::vector<bool> cut;
  std::vector<std::string> member_errors;
  bool ended_with_error = false;
  std::string final_error;
};

Read ReadAll(const std::string& bytes, bool skip = false, mime::ArchiveLimits limits = {}) {
  Bytes stream(bytes);
  mime::Archive archive(stream, limits);
  Read read;
  for (int guard = 0; guard < 100; ++guard) {
    const char* error = "unset";
    mime::File* file = archive.NextFile(skip, &error);
    if (file == nullptr) {
      read.ended_with_error = error != nullptr;
      if (error != nullptr) read.final_error = error;
      break;
    }
    read.members.emplace_back(file->GetPath(),
                              std::string(static_cast<const char*>(file->GetData()),
                                          file->GetSize()));
    read.cut.push_back(file->IsCut());
    read.member_errors.push_back(error != nullptr ? error : "");
  }
  return read;
}

const std::vector<Entry> kTwoFilesAndDirectory = {
    {"docs/", "", true},
    {"docs/a.txt", "first member\n"},
    {"docs/b.bin", std::string("\x00\x01\x02\xff", 4)},
};

TEST(ArchiveTest, RegularFilesOfEachFormatInOrder) {
  const struct {
    const char* name;
    int format;
    int filter;
  } cases[] = {
      {"zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE},
      {"tar.gz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP},
      {"tar.bz2", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2},
      {"7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = ReadAll(Write(kTwoFilesAndDirectory, c.format, c.filter));
    ASSERT_EQ(2u, read.members.size());
    EXPECT_EQ("docs/a.txt", read.members[0].first);
    EXPECT_EQ("first member\n", read.members[0].second);
    EXPECT_EQ("docs/b.bin", read.members[1].first);
    EXPECT_EQ(std::string("\x00\x01\x02\xff", 4), read.members[1].second);
    EXPECT_FALSE(read.ended_with_error) << read.final_error;
    EXPECT_EQ((std::vector<std::string>{"", ""}), read.member_errors);
  }
}

TEST(ArchiveTest, MemberLargerThanOneReadBlockIsWhole) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += std::to_string(i) + ",";
  const Read read = ReadAll(Write({{"big.txt", big}}, ARCHIVE_FORMAT_ZIP));
  ASSERT_EQ(1u, read.members.size());
  EXPECT_EQ(big, read.members[0].second);
}

TEST(ArchiveTest, SkippedDataGivesPathsWithEmptyData) {
  const Read read = ReadAll(Write(kTwoFilesAndDirectory, ARCHIVE_FORMAT_ZIP), /*skip=*/true);
  ASSERT_EQ(2u, read.members.size());
  EXPECT_EQ("docs/a.txt", read.members[0].first);
  EXPECT_EQ("", read.members[0].second);
  EXPECT_EQ("docs/b.bin", read.members[1].first);
  EXPECT_EQ("", read.members[1].second);
  EXPECT_FALSE(read.ended_with_error);
}

TEST(ArchiveTest, TruncatedArchiveEndsWithTheLibraryErrorText) {
  std::string data(20000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string whole =
      Write({{"one.txt", data}, {"two.txt", data}}, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP);
  const Read read = ReadAll(whole.substr(0, whole.size() / 2));
  ASSERT_TRUE(read.ended_with_error);
  EXPECT_FALSE(read.final_error.empty());
  // What was read before the cut is not passed off as whole.
  for (size_t i = 0; i < read.members.size(); ++i) {
    if (read.members[i].second.size() != data.size()) {
      EXPECT_TRUE(read.cut[i]);
      EXPECT_FALSE(read.member_errors[i].empty());
    }
  }
}

TEST(ArchiveTest, BytesThatAreNoArchiveGiveAnError) {
  const Read read = ReadAll("this is plain text, not an archive");
  EXPECT_TRUE(read.members.empty());
  EXPECT_TRUE(read.ended_with_error);
  EXPECT_FALSE(read.final_error.empty());
}

TEST(ArchiveTest, EmptyStreamIsAnEmptyArchive) {
  const Read read = ReadAll(std::string());
  EXPECT_TRUE(read.members.empty());
  EXPECT_FALSE(read.ended_with_error) << read.final_error;
}

TEST(ArchiveTest, ErrorStaysAfterTheFirstFailure) {
  Bytes stream("not an archive at all");
  mime::Archive archive(stream);
  const char* error = nullptr;
  EXPECT_EQ(nullptr, archive.NextFile(false, &error));
  ASSERT_NE(nullptr, error);
  error = nullptr;
  EXPECT_EQ(nullptr, archive.NextFile(false, &error));
  EXPECT_NE(nullptr, error);
}

TEST(ArchiveTest, MemberOverTheLimitIsCutWithAnError) {
  // Compresses to little: the shape of an archive bomb.
  const std::string huge(1 << 20, '0');
  const std::string bytes =
      Write({{"bomb.txt", huge}, {"small.txt", "ok"}}, ARCHIVE_FORMAT_ZIP);
  ASSERT_LT(bytes.size(), huge.size() / 10);
  const Read read = ReadAll(bytes, false, {/*member_bytes=*/4096, /*total_bytes=*/1 << 20});
  ASSERT_EQ(2u, read.members.size());
  EXPECT_EQ(4096u, read.members[0].second.size());
  EXPECT_TRUE(read.cut[0]);
  EXPECT_EQ(mime::kArchiveMemberTooLarge, read.member_errors[0]);
  // The next member is still read.
  EXPECT_EQ("ok", read.members[1].second);
  EXPECT_FALSE(read.cut[1]);
  EXPECT_FALSE(read.ended_with_error);
}

TEST(ArchiveTest, TotalLimitBoundsAllMembersTogether) {
  const std::string part(3000, 'z');
  const std::string bytes = Write({{"1", part}, {"2", part}, {"3", part}}, ARCHIVE_FORMAT_ZIP);
  Bytes stream(bytes);
  mime::Archive archive(stream, {/*member_bytes=*/4096, /*total_bytes=*/5000});
  const char* error = nullptr;
  mime::File* first = archive.NextFile(false, &error);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(nullptr, error);
  EXPECT_EQ(3000u, first->GetSize());
  mime::File* second = archive.NextFile(false, &error);
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ(mime::kArchiveTotalTooLarge, error);
  EXPECT_EQ(2000u, second->GetSize());
  mime::File* third = archive.NextFile(false, &error);
  ASSERT_NE(nullptr, third);
  EXPECT_STREQ(mime::kArchiveTotalTooLarge, error);
  EXPECT_EQ(0u, third->GetSize());
  EXPECT_EQ(5000u, archive.BytesRead());
  // Members stay valid while the archive lives.
  EXPECT_EQ("1", first->GetPath());
}

TEST(ArchiveTest, DefaultLimitsAreSound) {
  mime::ArchiveLimits limits;
  EXPECT_EQ(mime::kDefaultArchiveMemberLimit, limits.member_bytes);
  EXPECT_LE(limits.member_bytes, limits.total_bytes);
  EXPECT_LE(limits.total_bytes, 1ull << 30);
}

// Attachments that name every filter libarchive has, those that run outside programs
// (lrzip, grzip, lzop without liblzo2) included: their signatures and some bytes after.
std::vector<std::string> FilterSignatures() {
  const std::string tail(256, '\x01');
  return {
      std::string("LRZI\x00\x06", 6) + std::string(8, '\0') + tail,
      std::string("GRZipII\x00\x02\x04:)", 12) + tail,
      std::string("\x89LZO\x00\r\n\x1a\n\x10\x30\x20\xa0\x09\x40\x01\x05", 17) + tail,
      std::string("BZh91AY&SY", 10) + tail,
      std::string("\x1f\x8b\x08\x00", 4) + tail,
      std::string("\x1f\x9d\x90", 3) + tail,
      std::string("\x04\x22\x4d\x18\x64\x40\xa7", 7) + tail,
      std::string("LZIP\x01\x0c", 6) + tail,
      std::string("\x5d\x00\x00\x80\x00", 5) + tail,
      std::string("\xfd" "7zXZ\x00", 6) + tail,
      std::string("\x28\xb5\x2f\xfd", 4) + tail,
      std::string("\xed\xab\xee\xdb\x03\x00", 6) + tail,
      "begin 644 a\n" + tail,
  };
}

TEST(ArchiveTest, OnlyInProcessFiltersAreEnabled) {
  const std::vector<std::string>& filters = mime::InProcessArchiveFilters();
  for (const char* external : {"lrzip", "grzip", "program"})
    EXPECT_EQ(filters.end(), std::find(filters.begin(), filters.end(), external)) << external;
  // The libraries Debian's libarchive is built with.
  for (const char* in_process : {"gzip", "bzip2", "xz", "lzma", "zstd", "lz4", "compress"})
    EXPECT_NE(filters.end(), std::find(filters.begin(), filters.end(), in_process)) << in_process;
}

// A child process reads every hostile attachment under a seccomp filter that kills it on
// any attempt to start a program (exec, fork, vfork, or a clone that is no thread).
TEST(ArchiveTest, NoAttachmentEverStartsAProgram) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(3);
    for (const std::string& bytes : FilterSignatures()) {
      for (bool skip : {false, true}) ReadAll(bytes, skip);
      ReadAll(Write({{"inner", bytes}}, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP));
    }
    _exit(0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(100000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status)
                                 << " (a program start under the filter)";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A small archive that decompresses to much: bounded in the bytes passed over (skipped
// members, the rest of a cut member) and in time, not only in the bytes kept.
TEST(ArchiveTest, HighlyCompressedArchiveIsBoundedInWorkAndTime) {
  const std::string zeros(8 << 20, '\0');
  const std::string bytes = Write({{"bomb", zeros}, {"bomb2", zeros}, {"after", "ok"}},
                                  ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2);
  ASSERT_LT(bytes.size(), 4096u);
  struct Case {
    const char* name;
    bool skip;
    mime::ArchiveLimits limits;
  } cases[] = {
      {"skipped members", true, {1 << 20, 1 << 20, 1 << 20}},
      {"cut member", false, {4096, 1 << 20, 1 << 20}},
  };
  for (const Case& c : cases) {
    Bytes stream(bytes);
    mime::Archive archive(stream, c.limits);
    const char* error = nullptr;
    int members = 0;
    while (archive.NextFile(c.skip, &error) != nullptr && members < 10) ++members;
    EXPECT_STREQ(mime::kArchiveProcessedTooLarge, error) << c.name;
    EXPECT_TRUE(archive.IsCut()) << c.name;
    EXPECT_LE(members, 1) << c.name;
    EXPECT_LT(archive.BytesProcessed(), 3u << 20) << c.name;
  }
  // The check's time limit, once expired, ends the reading between two blocks.
  struct Clock {
    int asked = 0;
  } clock;
  mime::ArchiveLimits limits;
  limits.expired = [](void* context) { return ++static_cast<Clock*>(context)->asked > 3; };
  limits.expired_context = &clock;
  Bytes stream(bytes);
  mime::Archive archive(stream, limits);
  const char* error = nullptr;
  mime::File* file = archive.NextFile(false, &error);
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->IsCut());
  EXPECT_STREQ(mime::kArchiveTimeLimit, error);
  EXPECT_EQ(nullptr, archive.NextFile(false, &error));
  EXPECT_STREQ(mime::kArchiveTimeLimit, error);
  EXPECT_LT(archive.BytesProcessed(), 1u << 20);
}

// Archives of one message share one budget of decompressed bytes: a walk that fits alone is
// cut once the walks before it have used the budget, wherever they stood, skipped or read.
TEST(ArchiveTest, WalksOfOneMessageShareTheDecompressedBudget) {
  const std::string zeros(8 << 20, '\0');
  const std::string bytes = Write({{"big", zeros}, {"after", "ok"}}, ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2);
  const struct {
    const char* name;
    bool skip;
  } cases[] = {{"read", false}, {"skipped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t message = 0;
    mime::ArchiveLimits limits;
    limits.message_processed = &message;
    limits.message_processed_bytes = 12 << 20;
    std::vector<std::string> ends;
    std::vector<bool> cut;
    for (int walk = 0; walk < 3; ++walk) {
      Bytes stream(bytes);
      mime::Archive archive(stream, limits);
      const char* error = nullptr;
      int members = 0;
      while (archive.NextFile(c.skip, &error) != nullptr && members < 10) ++members;
      ends.push_back(error != nullptr ? error : "");
      cut.push_back(archive.IsCut());
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"", mime::kArchiveMessageProcessedTooLarge,
                                              mime::kArchiveMessageProcessedTooLarge}));
    EXPECT_EQ(cut, (std::vector<bool>{false, true, true}));
    EXPECT_LT(message, 14u << 20);
    // Alone, the same walk is whole.
    EXPECT_FALSE(ReadAll(bytes, c.skip).ended_with_error);
  }
}

// The kept bytes are charged to a budget as they are read: a member past it comes cut and
// ends the walk, the archive says a limit cut it, and its end gives everything back.
TEST(ArchiveTest, KeptBytesAreChargedToTheBudget) {
  struct Budget {
    uint64_t used = 0;
    uint64_t limit = 0;
  };
  const std::string member(100000, 'm');
  const std::string bytes = Write({{"a", member}, {"b", member}, {"c", "small"}}, ARCHIVE_FORMAT_ZIP);
  const struct {
    uint64_t limit;
    bool cut;
  } cases[] = {{1 << 20, false}, {150000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Budget budget{0, c.limit};
    mime::ArchiveLimits limits;
    limits.charge = [](void* context, uint64_t n) {
      auto* b = static_cast<Budget*>(context);
      if (n > b->limit - b->used) return false;
      b->used += n;
      return true;
    };
    limits.release = [](void* context, uint64_t n) { static_cast<Budget*>(context)->used -= n; };
    limits.memory_context = &budget;
    {
      Bytes stream(bytes);
      mime::Archive archive(stream, limits);
      std::vector<std::string> errors;
      std::vector<bool> cut;
      const char* error = nullptr;
      while (mime::File* file = archive.NextFile(false, &error)) {
        errors.push_back(error != nullptr ? error : "");
        cut.push_back(file->IsCut());
      }
      EXPECT_EQ(archive.IsCut(), c.cut);
      if (c.cut) {
        // Nothing more could be kept: the walk ends with the cut member.
        EXPECT_EQ(errors, (std::vector<std::string>{"", mime::kArchiveMemoryBudget}));
        EXPECT_EQ(cut, (std::vector<bool>{false, true}));
        EXPECT_STREQ(error, mime::kArchiveMemoryBudget);
      } else {
        EXPECT_EQ(errors, (std::vector<std::string>{"", "", ""}));
        EXPECT_EQ(error, nullptr);
      }
      EXPECT_EQ(budget.used, archive.BytesRead());
      EXPECT_LE(budget.used, c.limit);
    }
    EXPECT_EQ(budget.used, 0u);
  }
}

TEST(AttachmentTest, GivesTheBytesItWasMadeWith) {
  const char body[] = "%PDF-1.4";
  mime::Attachment attachment(body, 8, "Report.PDF");
  EXPECT_EQ(body, attachment.GetData());
  EXPECT_EQ(8u, attachment.GetSize());
  EXPECT_EQ("Report.PDF", attachment.GetName());
  // An attachment is itself a stream an archive can be read from.
  const std::string zip = Write({{"in.txt", "inner"}}, ARCHIVE_FORMAT_ZIP);
  mime::Attachment zipped(zip.data(), zip.size(), "a.zip");
  mime::Archive archive(zipped);
  const char* error = nullptr;
  mime::File* file = archive.NextFile(false, &error);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ("in.txt", file->GetPath());
}

}  // namespace
