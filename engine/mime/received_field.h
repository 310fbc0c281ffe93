// Received header fields: the "from" and "by" parts of one field, and the client addresses
// ranked over the Received chain of a message.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zaq/allocator.h"

class MimeReceivedField {
 public:
  // Error kinds of the parser, as the rules see them.
  enum ErrorKind : int {
    UNKNOWN_TOKEN = 0,
    UNEXPECTED_FROM = 1,
    UNEXPECTED_BY = 2,
    UNEXPECTED_OPT_INFO = 3,
    UNEXPECTED_DATE = 4,
    UNEXPECTED_ADDRESS = 5,
    WRONG_ADDRESS_POSITION = 6,
  };
  enum Item : int { DOMAIN = 0, TCP_INFO1 = 1, TCP_INFO2 = 2, ADD_INFO = 3, kItems = 4 };

  struct Part {
    char* text[kItems] = {};
    int al[kItems] = {};
  };

  explicit MimeReceivedField(const ZAQAllocator* allocator);
  virtual ~MimeReceivedField();
  MimeReceivedField(const MimeReceivedField&) = delete;
  MimeReceivedField& operator=(const MimeReceivedField&) = delete;

  // A negative length means up to the NUL. Throws ZAQErrorException 3 when a text cannot be
  // copied.
  virtual void parse(const char* value, int length);

  const char* get_from_domain(int* al) const { return Get(from, DOMAIN, al); }
  const char* get_from_tcp_info1(int* al) const { return Get(from, TCP_INFO1, al); }
  const char* get_from_tcp_info2(int* al) const { return Get(from, TCP_INFO2, al); }
  const char* get_from_tcp_add(int* al) const { return Get(from, ADD_INFO, al); }
  const char* get_by_domain(int* al) const { return Get(by, DOMAIN, al); }
  const char* get_by_tcp_info1(int* al) const { return Get(by, TCP_INFO1, al); }
  const char* get_by_tcp_info2(int* al) const { return Get(by, TCP_INFO2, al); }
  const char* get_by_tcp_add(int* al) const { return Get(by, ADD_INFO, al); }

  void dump(FILE* out) const;

  // The first problem of the last parse (an ErrorKind), or -1.
  int error_kind() const { return error_kind_; }

  Part from;
  Part by;

 private:
  static const char* Get(const Part& p, int item, int* al) {
    if (al != nullptr) *al = p.al[item];
    return p.text[item];
  }
  void Clear();

  const ZAQAllocator* allocator_;
  // The block that the parts' texts point into: inline_texts_ when they fit, which spares
  // the usual field (a few names and an address) an allocation.
  char* texts_ = nullptr;
  char inline_texts_[160];
  int error_kind_ = -1;
};

// A client address: IPv4 as a host-order integer in the first word, IPv6 as 16 bytes in
// network order.
struct ReceivedIp {
  uint32_t address[4];
  bool is_ipv6;
};

struct ScoredIp {
  uint32_t address[4];
  bool is_ipv6;
  int score;
};

constexpr int kMaxReceivedIps = 64;

bool parse_usable_ipv4(const char* text, ScoredIp* out);
bool parse_usable_ipv6(const char* text, ScoredIp* out);
bool is_special_ipv6(const unsigned char address[16]);

// Adds the address of field number n (from 1) at records[k]: true when one was found.
bool pick_ip(const MimeReceivedField* field, ScoredIp* records, int k, int n);

// The best client addresses of a Received chain (in order, most recent first): at most max
// and at most 64 written.
int rank_received_ips(MimeReceivedField* const* fields, int count, ReceivedIp* out, int max);
