#include "plugins/filtration/database/section_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/tests/log_capture.h"
#include "plugins/filtration/tests/storage_fixture.h"

namespace {

using filtration_test::Bytes;
using filtration_test::Reopen;
using filtration_test::StorageFixture;

constexpr uint32_t kSection = 0x1400003;

Bytes Pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

// Reads the whole stored section in pieces of `piece` bytes.
struct Collect {
  size_t piece;
  Bytes got;
  int64_t last = 1;
  static int Reader(void* user, fstorage_stream_reader* reader) {
    auto* self = static_cast<Collect*>(user);
    Bytes buffer(self->piece);
    for (;;) {
      const int64_t n = reader->read(reader, buffer.data(), buffer.size());
      self->last = n;
      if (n <= 0) return n < 0 ? static_cast<int>(n) : 0;
      self->got.insert(self->got.end(), buffer.begin(), buffer.begin() + n);
    }
  }
};

std::u16string LastLine(LogCapture& capture) {
  const auto lines = capture.lines();
  return lines.empty() ? std::u16string() : lines.back().text;
}

TEST(SectionStream, ReadsTheStoredBytesInPiecesFromEveryKindOfStorage) {
  const Bytes stored = Pattern(70000);
  for (Reopen how : {Reopen::kReadWrite, Reopen::kReadOnly, Reopen::kMapped, Reopen::kMemory}) {
    SCOPED_TRACE(filtration_test::ReopenName(how));
    StorageFixture fixture;
    ASSERT_NE(nullptr, fixture.Create());
    StorageFixture::Put(fixture.get(), kSection - 1, Pattern(33));
    StorageFixture::Put(fixture.get(), kSection, stored);
    ASSERT_NE(nullptr, fixture.Reopen(how));
    fstorage_section* section = fstorage_get_section(fixture.get(), kSection);
    ASSERT_NE(nullptr, section);
    for (size_t piece : {size_t{1000}, size_t{4096}, size_t{100000}}) {
      Collect collect{piece, {}};
      fstorage_stream_callbacks callbacks{&collect, Collect::Reader, nullptr, nullptr};
      ASSERT_EQ(0, fstorage_section_stream(section, &callbacks));
      EXPECT_EQ(stored, collect.got) << piece;
      EXPECT_EQ(0, collect.last);
    }
  }
}

TEST(SectionStream, WritesNewDataThatTheNextSaveStores) {
  StorageFixture fixture;
  ASSERT_NE(nullptr, fixture.Create());
  StorageFixture::Put(fixture.get(), kSection, Bytes{'o', 'l', 'd'});
  ASSERT_NE(nullptr, fixture.Reopen(Reopen::kReadWrite));
  fstorage_section* section = fstorage_get_section(fixture.get(), kSection);
  ASSERT_NE(nullptr, section);

  // The reader sees the stored bytes, the writer makes the section's new data from them.
  struct Upper {
    Bytes old;
    int finished = 0;
  } state;
  fstorage_stream_callbacks callbacks{
      &state,
      [](void* user, fstorage_stream_reader* reader) {
        uint8_t buffer[2];
        int64_t n;
        while ((n = reader->read(reader, buffer, sizeof buffer)) > 0) {
          static_cast<Upper*>(user)->old.insert(static_cast<Upper*>(user)->old.end(), buffer,
                                                buffer + n);
        }
        return static_cast<int>(n);
      },
      [](void* user, fstorage_stream_writer* writer) {
        Bytes upper = static_cast<Upper*>(user)->old;
        for (auto& c : upper) c = static_cast<uint8_t>(std::toupper(c));
        for (int i = 0; i < 3; ++i) {
          if (writer->write(writer, upper.data(), upper.size()) !=
              static_cast<int64_t>(upper.size())) {
            return -1;
          }
        }
        return writer->flush(writer);
      },
      [](void* user) { ++static_cast<Upper*>(user)->finished; }};
  ASSERT_EQ(0, fstorage_section_stream(section, &callbacks));
  EXPECT_EQ((Bytes{'o', 'l', 'd'}), state.old);
  EXPECT_EQ(1, state.finished);
  ASSERT_NE(nullptr, fixture.Reopen(Reopen::kReadOnly));
  const std::string text = "OLDOLDOLD";
  EXPECT_EQ(Bytes(text.begin(), text.end()), StorageFixture::Contents(fixture.get(), kSection));
}

TEST(SectionStream, StopsAtTheFirstFailureWithItsCode) {
  LogCapture capture(ZAQ_LOG_ERROR);
  StorageFixture fixture;
  ASSERT_NE(nullptr, fixture.Create());
  StorageFixture::Put(fixture.get(), kSection, Pattern(10));
  ASSERT_NE(nullptr, fixture.Reopen(Reopen::kMapped));
  fstorage_section* section = fstorage_get_section(fixture.get(), kSection);
  ASSERT_NE(nullptr, section);

  struct Calls {
    int writer = 0, finish = 0;
    int64_t outside = 0;
  } calls;
  auto writer = [](void* user, fstorage_stream_writer* w) {
    ++static_cast<Calls*>(user)->writer;
    const char byte = 'x';
    return static_cast<int>(w->write(w, &byte, 1) == 1 ? 0 : -1);
  };
  auto finish = [](void* user) { ++static_cast<Calls*>(user)->finish; };

  // A reader that fails: the writer and the finish are not called.
  fstorage_stream_callbacks failing{
      &calls,
      [](void* user, fstorage_stream_reader* reader) {
        reader->position = 11;  // past the 10 stored bytes
        uint8_t buffer[4];
        static_cast<Calls*>(user)->outside = reader->read(reader, buffer, sizeof buffer);
        return 7;
      },
      writer, finish};
  EXPECT_EQ(7, fstorage_section_stream(section, &failing));
  EXPECT_EQ(-1, calls.outside);
  EXPECT_EQ(0, calls.writer);
  EXPECT_EQ(0, calls.finish);
  EXPECT_EQ(7, fixture.get()->last_error);
  EXPECT_EQ(u"fstorage_section_stream: error 7 at line 1182.", LastLine(capture));

  // A writer over a mapped storage cannot append.
  fstorage_stream_callbacks writing{&calls, nullptr, writer, finish};
  EXPECT_EQ(-1, fstorage_section_stream(section, &writing));
  EXPECT_EQ(1, calls.writer);
  EXPECT_EQ(0, calls.finish);
  EXPECT_EQ(u"fstorage_section_stream: error -1 at line 1198.", LastLine(capture));

  EXPECT_EQ(0, fstorage_section_stream(section, nullptr));
  fstorage_stream_callbacks only_finish{&calls, nullptr, nullptr, finish};
  EXPECT_EQ(0, fstorage_section_stream(section, &only_finish));
  EXPECT_EQ(1, calls.finish);
}

TEST(SectionStream, StoredBytesWithoutAFileAreAnError) {
  LogCapture capture(ZAQ_LOG_ERROR);
  fstorage* storage = fstorage_create(nullptr);
  ASSERT_NE(nullptr, storage);
  fstorage_section section{};
  section.flags = FSTORAGE_SECTION_READ;
  section.storage = storage;
  section.size = 10;
  int64_t got = 0;
  fstorage_stream_callbacks callbacks{&got,
                                      [](void* user, fstorage_stream_reader* reader) {
                                        uint8_t buffer[4];
                                        *static_cast<int64_t*>(user) =
                                            reader->read(reader, buffer, sizeof buffer);
                                        return 0;
                                      },
                                      nullptr, nullptr};
  EXPECT_EQ(0, fstorage_section_stream(&section, &callbacks));
  EXPECT_EQ(FSTORAGE_ERROR_INVALID_MODE, got);
  EXPECT_EQ(FSTORAGE_ERROR_INVALID_MODE, storage->last_error);
  EXPECT_EQ(u"fstorage_section_stream: error -2 at line 1173.", LastLine(capture));
  fstorage_destroy(storage);
}

}  // namespace
