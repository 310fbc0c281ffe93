// Helpers of the version-2 tests: hash sets, a client state on a map, and direct edits of
// "kwy2.map" under its lock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/fs.h"
#include "plugins/kwy/kwy2_map.h"
#include "zaq/kwy.h"

namespace kwy_test {

// Builds inputs for the version-2 tests and gives them access to the map file. HashSet and
// Counting make query data, and NewState makes a zeroed client that knows nothing but its map
// path. EditMap2 maps the existing file, runs the callback on it under the exclusive lock, then
// unmaps, unlocks and closes. ReadMap2 uses EditMap2 to return a snapshot.
inline Kwy2HashSet HashSet(const std::vector<uint32_t>& hashes, uint8_t flags = 0, uint16_t id = 0,
                           uint32_t value = 0, uint16_t request_id = 0) {
  Kwy2HashSet s{};
  for (size_t i = 0; i < hashes.size() && i < 100; ++i) s.hashes[i] = hashes[i];
  // The count keeps the list's size even though at most 100 hashes are stored: 101 hashes give a
  // count of 101.
  s.count = static_cast<uint8_t>(hashes.size());
  s.flags = flags;
  s.id = id;
  s.value = value;
  s.request_id = request_id;
  return s;
}

inline std::vector<uint32_t> Counting(int n, uint32_t from = 1) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(from + static_cast<uint32_t>(i));
  return v;
}

inline std::unique_ptr<Kwy2Client> NewState(const std::u16string& map_path) {
  auto state = std::make_unique<Kwy2Client>();
  std::memset(state.get(), 0, sizeof *state);
  // Copies no terminator and leaves the last unit alone; the zero fill above ends the string.
  std::memcpy(state->map_path, map_path.c_str(),
              std::min(map_path.size(), std::size(state->map_path) - 1) * sizeof(char16_t));
  return state;
}

// Calls f with the mapped file under its exclusive lock.
template <typename F>
void EditMap2(const std::u16string& path, F f) {
  using namespace zaq::os;
  const int fd = OpenFile(path.c_str(), Access::kReadWrite, Creation::kOpenExisting);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, LockFirstByte(fd, true));
  const int64_t size = FileSize(fd);
  void* view = MapFile(fd, static_cast<size_t>(size), true);
  ASSERT_NE(nullptr, view);
  f(*static_cast<kwy::Kwy2Map*>(view));
  Unmap(view, static_cast<size_t>(size));
  UnlockFirstByte(fd);
  CloseFile(fd);
}

// Returns an all-zero map if EditMap2 stopped at a failed assertion before the callback.
inline kwy::Kwy2Map ReadMap2(const std::u16string& path) {
  kwy::Kwy2Map copy{};
  EditMap2(path, [&](kwy::Kwy2Map& m) { copy = m; });
  return copy;
}

}  // namespace kwy_test
