// The engine's side of the cloud reputation protocol for one message: it builds a request or a
// notification packet from the message and the rules' strings, frames it and hands it to the
// host's transport callbacks, and answers the rules from the host's decoded response. All
// transport is the host's; the client opens no connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/cloud/vqn/packet.h"
#include "foundation/containers/map.h"
#include "foundation/containers/unique_strings_buffer.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/cloud_transport.h"

class ZAQMsgCheckContext;

class ZAQCloudTransportClientBase {
 public:
  // The limits in the order of their configuration keys.
  enum Limit : int {
    kRequestSizeLimit,
    kUrlSizeLimit,
    kUrlsNumberLimit,
    kImq12SizeLimit,
    kImq13SizeLimit,
    kImqsNumberLimit,
    kFileNamesNumberLimit,
    kKwy2RequestsNumberLimit,
    kMd5TermsLimit,
    kLimitCount,
  };
  static constexpr const char* kLimitKeys[kLimitCount] = {
      "CloudRequestSizeLimit",     "CloudURLSizeLimit",    "CloudURLsNumberLimit",
      "CloudIMQ12SizeLimit",       "CloudIMQ13SizeLimit",  "CloudIMQsNumberLimit",
      "CloudFileNamesNumberLimit", "CloudKWY2RequestsNumberLimit", "CloudMD5TermsLimit"};
  static constexpr int64_t kLimitDefaults[kLimitCount] = {10000, 5000, 30, 10000, 10000,
                                                          30,    10,   8,  10};
  // The frame before the packet: 05 08 04 and the time-out byte.
  static constexpr size_t kFrameHeaderSize = 4;

  // Throws ZAQErrorException(3) when the string store cannot be made.
  explicit ZAQCloudTransportClientBase(const ZAQAllocator* allocator);
  ZAQCloudTransportClientBase(const ZAQCloudTransportClientBase&) = delete;
  ZAQCloudTransportClientBase& operator=(const ZAQCloudTransportClientBase&) = delete;

  // Codes: 0, 1 bad argument, 2 wrong state or missing data, 3 no memory, 16 codec failure,
  // 20 hash-lookup client unavailable, 30 request too large.
  virtual ~ZAQCloudTransportClientBase();                                              // 0
  virtual int32_t SetRequestString(const char* key, const char* value);                // 1
  virtual int32_t RequestFill(ZAQMsgCheckContext* context) = 0;                        // 2
  virtual int32_t RequestSerialize();                                                  // 3
  virtual int32_t SetNotifyString(const char* key, const char* value);                 // 4
  virtual const char* GetNotifyString(const char* key);                                // 5
  virtual int32_t NotifyFill(ZAQMsgCheckContext* context, uint32_t status, uint32_t method,
                             int32_t rate) = 0;                                        // 6
  virtual int32_t NotifySerialize();                                                   // 7
  virtual int32_t Send(const ZAQCloudTransportCallbacks* callbacks, uint32_t timeout_ms);  // 8
  virtual int32_t SendNotify(const ZAQCloudTransportCallbacks* callbacks);             // 9
  virtual int32_t ResponseDeserialize();                                               // 10
  virtual const char* GetAnswerString(const char* key);                                // 11
  virtual int32_t GetAnswer1(int32_t* out);                                            // 12
  virtual int32_t SetConfig(ZAQMsgCheckContext* context) = 0;                          // 13

  int64_t limit(Limit which) const { return m_limits[which]; }
  void set_limit(Limit which, int64_t value) { m_limits[which] = value; }
  const vqn::CC_Packet& packet() const { return m_packet; }
  // The serialised request or notification. Send and SendNotify frame a copy, so that
  // sending again sends the same frame.
  const TEString<char>& request_bytes() const { return m_request; }
  const TEString<char>& notify_bytes() const { return m_notify; }
  const ZAQByteRange& response() const { return m_response; }
  const ZAQAllocator* allocator() const { return m_allocator; }

 protected:
  // Switches the packet to the alternative unless it holds it; what it held is lost.
  void SwitchTo(int32_t alternative);
  template <typename Item>
  Item& AppendItem(int32_t item_alternative);
  // The rules' string pairs into a map item of the alternative's list; 0 or 3.
  uint32_t AppendStrings(const jusk::map<int64_t, int64_t>& pairs, vqn::BaseMapOF& out) const;

  const ZAQAllocator* m_allocator;
  vqn::CC_Packet m_packet;
  TEString<char> m_request;
  TEString<char> m_notify;
  ZAQByteRange m_response{nullptr, 0};
  int64_t m_limits[kLimitCount];
  UniqueStringsBuffer m_strings;
  jusk::map<int64_t, int64_t> m_request_strings;
  jusk::map<int64_t, int64_t> m_notify_strings;

 private:
  int32_t SetString(int32_t alternative, jusk::map<int64_t, int64_t>& pairs, const char* key,
                    const char* value);
  int32_t Frame(const TEString<char>& packet, uint8_t timeout_byte, TEString<char>& frame) const;
};

class ZAQCloudTransportClient : public ZAQCloudTransportClientBase {
 public:
  using ZAQCloudTransportClientBase::ZAQCloudTransportClientBase;

  int32_t RequestFill(ZAQMsgCheckContext* context) override;
  int32_t NotifyFill(ZAQMsgCheckContext* context, uint32_t status, uint32_t method,
                     int32_t rate) override;
  int32_t SetConfig(ZAQMsgCheckContext* context) override;
  // The hash-lookup answers of the last response (at most 8 blobs) into the context's reply
  // blocks: 0, 2 without such answers or when the plug-in refuses one, 20 when the context's
  // version-2 client cannot start.
  virtual int32_t GetKWY2Results(ZAQMsgCheckContext* context);  // 14

 private:
  int32_t AppendUrls(ZAQMsgCheckContext* context);
  void AppendImageSignatures(ZAQMsgCheckContext* context);
  void AppendAttachmentNames(ZAQMsgCheckContext* context);
  int32_t AppendKwy2Requests(ZAQMsgCheckContext* context);
  int32_t AppendTermDigests(ZAQMsgCheckContext* context);
};

// The part of a URL the rules chose (from start, at most size_limit bytes; end below start
// runs to the end of the URL), with the user information before the host removed. False when
// start lies beyond the URL.
bool CloudUrlPart(const char* url, size_t length, int32_t start, int32_t end, int64_t size_limit,
                  TEString<char>& out);
// Removes "user:password@" after the first "//" of the text.
void RemoveUrlUserInfo(TEString<char>& text);
// The four bytes of a public IPv4 address, first byte first; zeros for none or a private or
// special one.
void CloudSenderAddress(const uint8_t address[4], uint64_t out[4]);
