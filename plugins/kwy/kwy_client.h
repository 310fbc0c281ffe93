// The version-1 client: server choice over the shared map, exchanges of signed datagrams with
// retransmissions, probing and the thoroughness modes.
#pragma once

#include <chrono>
#include <cstdint>

#include "plugins/kwy/kwy_datagram.h"
#include "plugins/kwy/kwy_map.h"
#include "plugins/kwy/kwy_resolve.h"
#include "zaq/allocator.h"
#include "zaq/check_callbacks.h"
#include "zaq/kwy.h"

namespace kwy {

// What the exchange header carries besides the sequence number.
struct KwyClientIdentity {
  uint32_t process_id;
  uint32_t client_id;
};

// This process's id and the client id made from the host name and its first address.
KwyClientIdentity SystemIdentity();
// 319 × h: h the product of the name's bytes (signed, wrapping) times the address, unsigned.
uint32_t MakeClientId(const char* host, bool have_address, uint32_t address);

struct KwyClientCounters {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t mismatched = 0;
  uint64_t timeouts = 0;
  uint64_t errors = 0;
  uint64_t retransmissions = 0;
};

// The clock and the socket waits of the exchanges. Tests give one of their own, so that what
// an exchange does does not hang on how the machine schedules it.
class ExchangeTiming {
 public:
  virtual ~ExchangeTiming() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // 1 ready, 0 not within timeout_ms, -1 failure (errno set).
  virtual int WaitReadable(int socket, int64_t timeout_ms) = 0;
  virtual int WaitWritable(int socket, int64_t timeout_ms) = 0;
};

// The steady clock and the system's waits.
ExchangeTiming* SystemTiming();

class KwyClientImpl final : public KwyClient {
 public:
  KwyClientImpl(const ZAQCheckCallbacks* callbacks, const ZAQAllocator* allocator,
                const KwyClientIdentity& identity);
  ~KwyClientImpl() override;

  // Maps the file and opens the socket; false with the reason in the error text.
  bool Open(const char16_t* map_path);

  int32_t SendQuery(const KwyChecksum* records, int32_t count, uint16_t* verdict,
                    int32_t timeout_ms) override;
  int32_t SendReport(const KwyChecksum* records, int32_t count, uint16_t* value,
                     int32_t timeout_ms) override;
  int32_t SendQueryPacked(const KwyChecksum* records, int32_t count, uint16_t* verdict,
                          int32_t timeout_ms) override;
  int32_t PingServer(const char* host, uint16_t port, int32_t timeout_ms) override;
  int32_t SendNotify(const KwyChecksum* records, int32_t count, uint16_t* value,
                     int32_t timeout_ms) override;
  int32_t SendVersion(uint32_t version_code, int32_t timeout_ms) override;
  const char* GetLastErrorText() override;

  // The timing of later exchanges (not owned; it must outlive them).
  void SetTiming(ExchangeTiming* timing) { timing_ = timing; }

  const ZAQAllocator* allocator() const { return allocator_; }
  const KwyClientCounters& counters() const { return counters_; }
  uint8_t mode() const { return mode_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Target {
    int index = -1;
    uint32_t address = 0;
    uint16_t port_be = 0;
    uint8_t weight = 0;
    char name[128] = {};
  };

  int32_t Fail(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int32_t Start(int32_t* timeout_ms);
  int32_t Begin(MapLock& lock);
  void AutoModeStep(KwyMap* map);
  Target TargetOf(int index) const;
  KwyServerRecord* RecordOf(const Target& target) const;
  int32_t QueryLike(uint8_t operation, const KwyChecksum* records, int32_t count,
                    bool with_value, uint16_t value, uint16_t* out, int32_t timeout_ms);
  int32_t ChooseAndExchange(uint8_t operation, const uint8_t* payload, size_t size,
                            int32_t timeout_ms);
  int32_t Notify(const uint8_t* payload, size_t size, int32_t timeout_ms);
  int32_t Exchange(MapLock& lock, const Target& target, uint8_t operation,
                   const uint8_t* payload, size_t size, int32_t timeout_ms, bool store_rtt,
                   bool no_reply);
  int64_t MsUntil(Clock::time_point end) const;

  ExchangeTiming* timing_ = SystemTiming();
  FileMapper mapper_;
  KwyClientInfoManager info_;
  const ZAQAllocator* allocator_;
  KwyClientIdentity identity_;
  int socket_ = -1;
  int socket_errno_ = 0;
  uint8_t mode_ = kModeLow;
  Clock::time_point start_{};
  KwyClientCounters counters_;
  uint8_t reply_buffer_[kMaxDatagram + 1] = {};
  ParsedDatagram reply_{};
  char error_[128] = {};
};

}  // namespace kwy
