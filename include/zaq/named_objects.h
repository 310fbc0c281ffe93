// The named objects through which the engine, the cloud update service and the adapter meet
// on one machine: one per-user folder holding the shared-memory regions ("Local\" + name is
// <name>.shm), the named mutexes (<name>.lock) and the command channel (a Unix datagram
// socket, so that only the owner can reach it and the receiver learns each sender from the
// kernel). The layouts below are written by the service and read by everyone else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaq::named {

// The folder when the setting ZAQ_SETTING_RUNTIME_FOLDER is absent: this prefix and the
// effective user id in decimal. It lies on /dev/shm's tmpfs, like POSIX shared memory.
inline constexpr char kDefaultFolderPrefix[] = "/dev/shm/zaq-";
inline constexpr uint32_t kFolderMode = 0700;
inline constexpr uint32_t kObjectMode = 0600;

// What a region name carries in front of the object's name, and the files' suffixes.
inline constexpr char kRegionPrefix[] = "Local\\";
inline constexpr char kRegionSuffix[] = ".shm";
inline constexpr char kMutexSuffix[] = ".lock";
// Object names hold only these besides letters and digits (no separator, no "..").
inline constexpr char kNameExtraCharacters[] = "._-";
inline constexpr size_t kMaxNameLength = 200;

// The command channel: what the callers address as UDP 127.0.0.1:12345 is this socket.
inline constexpr char kCommandSocketName[] = "command.sock";
inline constexpr uint32_t kCommandAddress = 0x7F000001;  // host order
inline constexpr uint16_t kCommandPort = 12345;

// Every region: an 8-byte little-endian payload size, then the payload.
inline constexpr size_t kRegionHeaderSize = 8;
// The size a region object gets before Create or Open says otherwise.
inline constexpr uint64_t kDefaultRegionSize = 0xA00000;

// The index of the newest bases, under the named mutex kTimestampsLockName.
inline constexpr char kTimestampsRegionName[] = "OstrelNewTimestamps";
inline constexpr char kTimestampsLockName[] = "OstrelNewTimestampsLock";
struct TimestampsLayout {
  static constexpr size_t kWhiteTimestamp = 0;   // uint64 LE: the newest white base
  static constexpr size_t kWhiteRegionTime = 8;  // uint64 LE: ms, names its region
  static constexpr size_t kBlackTimestamp = 16;
  static constexpr size_t kBlackRegionTime = 24;
  static constexpr size_t kSize = 32;
};

// A base region "OstrelBase<region time in decimal>": both storage images of one
// publication. Never rewritten once its name is in the index.
inline constexpr char kBaseRegionPrefix[] = "OstrelBase";
struct BaseRegionLayout {
  static constexpr size_t kWhiteLength = 0;  // uint64 LE W, the white image follows
  static constexpr size_t kWhiteImage = 8;
  // Then uint64 LE B at 8 + W and the black image at 16 + W.
  static constexpr size_t kLengthSize = 8;
};

// The service's liveness, under the named mutex kHeartBeatLockName.
inline constexpr char kHeartBeatRegionName[] = "OstrelHeartBeat";
inline constexpr char kHeartBeatLockName[] = "OstrelHeartBeatLock";
struct HeartBeatLayout {
  static constexpr size_t kStopFlag = 0;  // uint8, 0 = run
  static constexpr size_t kTransportBeat = 1;  // int64 seconds since 1970
  static constexpr size_t kCompilerBeat = 9;
  static constexpr size_t kProviderBeat = 17;
  static constexpr size_t kSize = 25;
};

// The layouts' numbers are little-endian.

}  // namespace zaq::named
