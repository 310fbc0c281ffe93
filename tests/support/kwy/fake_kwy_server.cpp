#include "tests/support/kwy/fake_kwy_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/codec/md5.h"
#include "foundation/platform/datagram.h"

namespace kwy_test {
namespace {

constexpr size_t kHeader = 24;
constexpr size_t kSignature = 16;

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Digest(const std::string& password, const uint8_t* data, size_t size, uint8_t out[16]) {
  uint8_t key[32] = {};
  if (password.empty()) {
    std::memcpy(key, data, 8);
  } else {
    std::memcpy(key, password.data(), std::min<size_t>(password.size(), 31));
  }
  MD5_CTX md5;
  MD5Init(&md5);
  MD5Update(&md5, key, sizeof key);
  MD5Update(&md5, data, static_cast<uint32_t>(size));
  MD5Final(out, &md5);
}

}  // namespace

void FakeKwyServer::Sign(std::vector<uint8_t>& d) const {
  Digest(password_, d.data(), d.size() - kSignature, d.data() + d.size() - kSignature);
}

bool FakeKwyServer::Verify(const uint8_t* data, size_t size) const {
  if (size < kHeader + kSignature) return false;
  uint8_t digest[16];
  Digest(password_, data, size - kSignature, digest);
  return std::memcmp(digest, data + size - kSignature, kSignature) == 0;
}

void FakeKwyServer::Handle(const uint8_t* data, size_t size, uint32_t address, uint16_t port) {
  Received r;
  r.bytes.assign(data, data + size);
  r.signature_ok = Verify(data, size) && size == ((size_t{data[4]} << 8) | data[5]);
  if (size >= kHeader) {
    r.sequence = Le32(data + 8);
    r.attempt = data[20];
    r.operation = data[21];
  }
  r.from_port = ntohs(port);
  Action action;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    action = RecordLocked(r);
  }
  arrived_.notify_all();
  // Only signed requests of a known operation get an answer; notifications never do.
  if (!r.signature_ok || r.operation < 1 || r.operation > 4 || action.reply == Reply::kSilent) {
    return;
  }
  const bool with_word = r.operation != 1;
  std::vector<uint8_t> reply(kHeader + (with_word ? 2 : 0) + kSignature, 0);
  std::memcpy(reply.data(), data, kHeader);
  reply[4] = static_cast<uint8_t>(reply.size() >> 8);
  reply[5] = static_cast<uint8_t>(reply.size());
  reply[21] = static_cast<uint8_t>(r.operation + 127);
  reply[22] = reply[23] = 0;
  if (with_word) {
    const uint16_t v = verdict_;
    reply[kHeader] = static_cast<uint8_t>(v >> 8);
    reply[kHeader + 1] = static_cast<uint8_t>(v);
  }
  switch (action.reply) {
    case Reply::kWrongSequence: reply[8] ^= 0x5A; break;
    case Reply::kWrongProcess: reply[12] ^= 0x5A; break;
    case Reply::kWrongClient: reply[16] ^= 0x5A; break;
    case Reply::kOtherOperation: reply[21] = static_cast<uint8_t>(r.operation + 128); break;
    default: break;
  }
  Sign(reply);
  if (action.reply == Reply::kBadSignature) reply.back() ^= 0x01;
  std::lock_guard<std::mutex> lock(mutex_);
  // The clock counts whole milliseconds: one more keeps a late reply at least its delay after
  // the request arrived.
  QueueLocked(std::move(reply), address, port,
              NowMs() + (action.reply == Reply::kLate ? action.delay_ms + 1 : 0),
              action.reply == Reply::kOtherPort);
}

}  // namespace kwy_test
