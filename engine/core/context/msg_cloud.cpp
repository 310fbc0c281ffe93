// The context's cloud operations over the transport client and the host's callbacks, and the
// two rule-program calls the client needs ("ext_SafeUrl", "ext_GetConfigParameter").
#include <cstring>
#include <exception>
#include <new>

#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/scripting/lua_function.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace {

// Both log calls that use this run when either string may be null, and %hs needs a real string to
// print.
const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

// Runs an operation: a failure that escapes it is the cloud's code.
template <typename Body>
int32_t Guarded(const char* name, Body&& body) {
  // Whatever code the body returns passes through unchanged, so an operation can still report
  // something other than ZAQ_ERROR_CLOUD. Exceptions of types outside the two handlers propagate
  // to the caller.
  try {
    return body();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", name, e.name());
    return ZAQ_ERROR_CLOUD;
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std exception caught(%hs)", name, e.what());
    return ZAQ_ERROR_CLOUD;
  }
}

}  // namespace

// Replaces the client according to the current configuration. The old one is destroyed first, so
// whatever it held is gone. A return of 0 does not promise a client: with no configuration, or a
// transport type other than 1, m_cloud_client stays null.
uint32_t ZAQMsgCheckContext::MakeCloudClient() {
  if (m_cloud_client != nullptr) {
    ZAQDelete(m_allocator, m_cloud_client);
    m_cloud_client = nullptr;
  }
  if (m_config == nullptr || m_config->cloud_transport_type != 1) return 0;
  // Any exception raised during creation, whatever its cause, is reported as ZAQ_ERROR_NO_MEMORY.
  try {
    m_cloud_client = new (m_allocator) ZAQCloudTransportClient(m_allocator);
  } catch (...) {
    m_cloud_client = nullptr;
    ZAQLogError(u"ZAQMsgCheckContext: cloud transport client cannot be made");
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

// Gate run by the operations before they touch the client. A return of 0 means m_config,
// m_cloud_client and m_cloud_callbacks are all non-null, which is why callers dereference them
// without checks. The flag picks which configuration switch must be on.
int32_t ZAQMsgCheckContext::CloudPreconditions(const char* operation, bool notification) {
  const bool type1 = m_config != nullptr && m_config->cloud_transport_type == 1;
  // A null client is unexpected only for transport type 1, since MakeCloudClient makes none for
  // other types. Both cases return the same code and differ only in the log.
  if (m_cloud_client == nullptr && type1) {
    ZAQLogInfo(u"%hs: something wrong with cloud", operation);
    return ZAQ_ERROR_CLOUD;
  }
  if (!type1) {
    ZAQLogInfo(u"%hs: VQN transport protocol is not in use", operation);
    return ZAQ_ERROR_CLOUD;
  }
  if (m_cloud_callbacks == nullptr) {
    ZAQLogInfo(u"%hs: no cloud transport", operation);
    return ZAQ_ERROR_CLOUD;
  }
  // The two switches are independent: with use_cloud_verdict at 0 and use_cloud_notification at 1,
  // CloudSendNotify still gets through while SendToCloud is refused.
  if (notification ? m_config->use_cloud_notification == 0 : m_config->use_cloud_verdict == 0) {
    ZAQLogInfo(notification ? u"%hs: cloud notification is disabled"
                            : u"%hs: cloud verdict is disabled",
               operation);
    return ZAQ_ERROR_CLOUD;
  }
  return 0;
}

int32_t ZAQMsgCheckContext::CloudSetRequestString(const char* key, const char* value) {
  static const char kName[] = "ZAQMsgCheckContext::CloudSetRequestString";
  // Checked ahead of the preconditions, so a null argument gives ZAQ_ERROR_INVALID_ARGUMENT even
  // when the cloud is disabled.
  if (key == nullptr || value == nullptr) {
    ZAQLogError(u"%hs: invalid parameters %hs, %hs", kName, Shown(key), Shown(value));
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  return Guarded(kName, [&] {
    if (const int32_t code = CloudPreconditions(kName, false); code != 0) return code;
    if (m_cloud_client->SetRequestString(key, value) != 0) {
      ZAQLogError(u"CloudSetRequestString: filling data error");
      // The lambda's return type is deduced, so every return must have the same type; the cast
      // keeps this one int32_t like the others.
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    return 0;
  });
}

// Runs one exchange in fixed order: fill, serialize, send, deserialize. The first failing stage
// ends it, with its own code logged and ZAQ_ERROR_CLOUD returned. Passing 0 seconds selects the
// configured timeout.
int32_t ZAQMsgCheckContext::SendToCloud(uint32_t seconds) {
  static const char kName[] = "ZAQMsgCheckContext::SendToCloud";
  return Guarded(kName, [&] {
    if (const int32_t code = CloudPreconditions(kName, false); code != 0) return code;
    // The flag is set only after the response has been deserialized. After a success, later calls
    // return 0 without sending; after a failure, the next call starts again from RequestFill.
    if (m_cloud_sent) return 0;
    if (const int32_t n = m_cloud_client->RequestFill(this); n != 0) {
      ZAQLogError(u"SendToCloud: filling data error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    if (const int32_t n = m_cloud_client->RequestSerialize(); n != 0) {
      // Here ZAQ_ERROR_CLOUD from the serializer means an oversized request, not a failure. The
      // caller gets 0 although no answer arrived, and m_cloud_sent stays false.
      if (n == ZAQ_ERROR_CLOUD) {
        // Too big to send: skipped, and the rules may try again.
        ZAQLogDebug(u"SendToCloud: request serializing error (too big request). Sending "
                    u"interrupted");
        return 0;
      }
      ZAQLogError(u"SendToCloud: request serializing error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    // The multiplication is done in 64 bits so that it cannot wrap before the cap below. For
    // example, 5,000,000 seconds is 5,000,000,000 ms and becomes UINT32_MAX; in 32 bits it would
    // have wrapped to 705,032,704.
    const uint64_t ms = seconds == 0 ? m_config->cloud_verdict_timeout_in_ms : uint64_t{seconds} * 1000;
    const uint32_t timeout = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
    if (const int32_t n = m_cloud_client->Send(m_cloud_callbacks, timeout); n != 0) {
      ZAQLogError(u"SendToCloud: sending error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    if (const int32_t n = m_cloud_client->ResponseDeserialize(); n != 0) {
      ZAQLogError(u"SendToCloud: response deserializing error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    ZAQLogDebug(u"SendToCloud succeeded");
    m_cloud_sent = true;
    return 0;
  });
}

// Passes the client's own error code back unchanged, and writes the output only on success.
int32_t ZAQMsgCheckContext::CloudGetAnswer1(int32_t* answer) {
  static const char kName[] = "ZAQMsgCheckContext::CloudGetAnswer1";
  return Guarded(kName, [&] {
    if (const int32_t code = CloudPreconditions(kName, false); code != 0) return code;
    int32_t value = 0;
    if (const int32_t code = m_cloud_client->GetAnswer1(&value); code != 0) return code;
    // Reached only after the query has succeeded, so a null output pointer is reported after any
    // cloud or client error.
    if (answer == nullptr) return static_cast<int32_t>(ZAQ_ERROR_INVALID_ARGUMENT);
    *answer = value;
    return 0;
  });
}

// A null key and a failed precondition both give null, so only the log tells them apart. The
// client's pointer is handed out as it is, with no copy made here.
const char* ZAQMsgCheckContext::CloudGetAnswerString(const char* key) {
  static const char kName[] = "ZAQMsgCheckContext::CloudGetAnswerString";
  if (key == nullptr) {
    ZAQLogError(u"%hs: key is NULL", kName);
    return nullptr;
  }
  if (CloudPreconditions(kName, false) != 0) return nullptr;
  return m_cloud_client->GetAnswerString(key);
}

// Hands the whole context to the client and returns its code unchanged, rather than folding it
// into ZAQ_ERROR_CLOUD.
int32_t ZAQMsgCheckContext::CloudGetKWY2Result() {
  static const char kName[] = "ZAQMsgCheckContext::CloudGetKWY2Result";
  return Guarded(kName, [&] {
    if (const int32_t code = CloudPreconditions(kName, false); code != 0) return code;
    return m_cloud_client->GetKWY2Results(this);
  });
}

// Follows the same staged pattern as SendToCloud but is governed by the notification switch. No
// sent flag is kept, so each successful call sends another notification, and no response is read
// here.
int32_t ZAQMsgCheckContext::CloudSendNotify(uint32_t status, uint32_t method, int32_t rate) {
  static const char kName[] = "ZAQMsgCheckContext::CloudSendNotify";
  return Guarded(kName, [&] {
    if (const int32_t code = CloudPreconditions(kName, true); code != 0) return code;
    if (const int32_t n = m_cloud_client->NotifyFill(this, status, method, rate); n != 0) {
      ZAQLogError(u"CloudSendNotify: filling data error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    // Unlike in SendToCloud, every nonzero code is a failure here, with no exception for an
    // oversized message.
    if (const int32_t n = m_cloud_client->NotifySerialize(); n != 0) {
      ZAQLogError(u"CloudSendNotify: notify serializing error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    if (const int32_t n = m_cloud_client->SendNotify(m_cloud_callbacks); n != 0) {
      ZAQLogError(u"CloudSendNotify: sending error (%d)", n);
      return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
    }
    ZAQLogDebug(u"CloudSendNotify succeeded");
    return 0;
  });
}

// Does not go through CloudPreconditions: whenever a client exists the string is passed to it,
// even if notifications are disabled or no callbacks are set.
int32_t ZAQMsgCheckContext::CloudSetNotifyString(const char* key, const char* value) {
  static const char kName[] = "ZAQMsgCheckContext::CloudSetNotifyString";
  if (key == nullptr || value == nullptr) {
    ZAQLogError(u"%hs: invalid parameters %hs, %hs", kName, Shown(key), Shown(value));
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  return Guarded(kName, [&] {
    if (m_cloud_client != nullptr) {
      if (m_cloud_client->SetNotifyString(key, value) != 0) {
        ZAQLogError(u"CloudSetNotifyString: filling data error");
        return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
      }
      return 0;
    }
    // Without transport type 1 a missing client is normal, so the string is dropped and the call
    // succeeds. With type 1 the client should exist, and its absence is an error.
    if (m_config == nullptr || m_config->cloud_transport_type != 1) return 0;
    ZAQLogInfo(u"%hs: something wrong with cloud", kName);
    return static_cast<int32_t>(ZAQ_ERROR_CLOUD);
  });
}

// Calls the rule function with the text and takes back two numbers. The length argument is
// ignored. Either output may be null, and both are written only after both results have been read,
// so a failure leaves them untouched.
int32_t ZAQMsgCheckContext::LUA_SafeUrl(const char* url, size_t, int32_t* first,
                                        int32_t* second) {
  try {
    // Thrown rather than returned so that a missing Lua state shares the logging and error code at
    // the end.
    if (m_lua == nullptr) throw ZAQErrorException(ZAQ_ERROR_LUA);
    LuaUtils::LuaFunction(m_lua, "ext_SafeUrl").CallWithText(url, 2);
    // The second result is on top.
    const int64_t end = LuaUtils::GetNumberResult(m_lua);
    // Each read takes the next result down, so results come back in reverse. If the function
    // returns 3 and 10, end is 10 and start is 3, giving *first = 3 and *second = 10.
    const int64_t start = LuaUtils::GetNumberResult(m_lua);
    if (first != nullptr) *first = static_cast<int32_t>(start);
    if (second != nullptr) *second = static_cast<int32_t>(end);
    return 0;
  } catch (const ZAQErrorException&) {
  } catch (const std::exception&) {
  }
  // Both handlers are empty on purpose and fall through to this common failure exit.
  ZAQLogError(u"%hs. Something happened while calling lua", "ZAQMsgCheckContext::LUA_SafeUrl");
  return ZAQ_ERROR_LUA;
}

// Same scheme as LUA_SafeUrl with one result requested; the number is narrowed to 32 bits, and the
// output is left alone on failure.
int32_t ZAQMsgCheckContext::LUA_GetConfigParameter(const char* name, int32_t* out) {
  try {
    if (m_lua == nullptr) throw ZAQErrorException(ZAQ_ERROR_LUA);
    LuaUtils::LuaFunction(m_lua, "ext_GetConfigParameter").CallWithText(name, 1);
    const int64_t value = LuaUtils::GetNumberResult(m_lua);
    if (out != nullptr) *out = static_cast<int32_t>(value);
    return 0;
  } catch (const ZAQErrorException&) {
  } catch (const std::exception&) {
  }
  ZAQLogError(u"%hs. Something happened while calling lua",
              "ZAQMsgCheckContext::LUA_GetConfigParameter");
  return ZAQ_ERROR_LUA;
}
