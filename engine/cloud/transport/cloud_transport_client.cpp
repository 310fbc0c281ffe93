#include "engine/cloud/transport/cloud_transport_client.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/cloud/transport/cloud_transport_client.cpp", 1);

namespace {

constexpr uint8_t kFrameMagic[3] = {0x05, 0x08, 0x04};

}  // namespace

ZAQCloudTransportClientBase::ZAQCloudTransportClientBase(const ZAQAllocator* allocator)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_packet(m_allocator),
      m_request(m_allocator),
      m_notify(m_allocator),
      m_strings(m_allocator),
      m_request_strings(m_allocator),
      m_notify_strings(m_allocator) {
  for (int i = 0; i < kLimitCount; ++i) m_limits[i] = kLimitDefaults[i];
}

ZAQCloudTransportClientBase::~ZAQCloudTransportClientBase() {
  ZAQFree(m_allocator, m_response.data);
}

void ZAQCloudTransportClientBase::SwitchTo(int32_t alternative) {
  if (m_packet.GetChoice() != alternative) m_packet.SetChoice(alternative);
}

template <typename Item>
Item& ZAQCloudTransportClientBase::AppendItem(int32_t item_alternative) {
  using List = vqn::SequenceOF<Item>;
  List* list = nullptr;
  if constexpr (std::is_same_v<Item, vqn::CC_Request2Item>) {
    list = m_packet.GetAlternative<vqn::CC_Packet::kRequest2>();
  } else {
    list = m_packet.GetAlternative<vqn::CC_Packet::kNotify2>();
  }
  if (list == nullptr) throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  Item& item = list->AppendNew();
  item.SetChoice(item_alternative);
  return item;
}

template vqn::CC_Request2Item& ZAQCloudTransportClientBase::AppendItem<vqn::CC_Request2Item>(int32_t);
template vqn::CC_Notify2Item& ZAQCloudTransportClientBase::AppendItem<vqn::CC_Notify2Item>(int32_t);

int32_t ZAQCloudTransportClientBase::SetString(int32_t alternative,
                                               jusk::map<int64_t, int64_t>& pairs,
                                               const char* key, const char* value) {
  try {
    SwitchTo(alternative);
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
  if (key == nullptr || value == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const int64_t key_id = m_strings.Add(key, 0);
  const int64_t value_id = key_id < 0 ? -1 : m_strings.Add(value, 0);
  if (key_id < 0 || value_id < 0) return ZAQ_ERROR_NO_MEMORY;
  return static_cast<int32_t>(pairs.insert_or_replace(key_id, value_id));
}

int32_t ZAQCloudTransportClientBase::SetRequestString(const char* key, const char* value) {
  return SetString(vqn::CC_Packet::kRequest2, m_request_strings, key, value);
}

int32_t ZAQCloudTransportClientBase::SetNotifyString(const char* key, const char* value) {
  return SetString(vqn::CC_Packet::kNotify2, m_notify_strings, key, value);
}

const char* ZAQCloudTransportClientBase::GetNotifyString(const char* key) {
  if (key == nullptr) return nullptr;
  int64_t id = 0, unused = 0;
  if (!m_strings.Find(key, &id, &unused)) return nullptr;
  const int64_t* value = m_notify_strings.find(id);
  return value != nullptr ? m_strings.Item(*value) : nullptr;
}

uint32_t ZAQCloudTransportClientBase::AppendStrings(const jusk::map<int64_t, int64_t>& pairs,
                                                    vqn::BaseMapOF& out) const {
  try {
    for (const auto& pair : pairs) {
      const char* key = m_strings.Item(pair.key);
      const char* value = m_strings.Item(pair.value);
      if (key == nullptr || value == nullptr) continue;
      out.Set(key, value);
    }
  } catch (const ZAQErrorException& e) {
    return static_cast<uint32_t>(e.code());
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::RequestSerialize() {
  if (m_packet.GetChoice() != vqn::CC_Packet::kRequest2) {
    ZAQLogError(u"RequestSerialize: unknown data type");
    return ZAQ_ERROR_INVALID_DATA;
  }
  try {
    auto& item = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kLuaStrings);
    if (const uint32_t code =
            AppendStrings(m_request_strings, *item.GetAlternative<vqn::CC_Request2Item::kLuaStrings>());
        code != 0) {
      return static_cast<int32_t>(code);
    }
    m_request.Clear();
    if (m_packet.Encode(vqn::AppendToString, &m_request).status != vqn::kCodecDone) {
      ZAQLogError(u"RequestSerialize: libvqn serializing failed");
      return ZAQ_ERROR_INTERNAL;
    }
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
  if (m_request.size() > m_limits[kRequestSizeLimit]) {
    ZAQLogDebug(u"RequestSerialize: too big request, skipping it");
    return ZAQ_ERROR_CLOUD;
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::NotifySerialize() {
  if (m_packet.GetChoice() != vqn::CC_Packet::kNotify2) {
    ZAQLogError(u"NotifySerialize: unknown data type");
    return ZAQ_ERROR_INVALID_DATA;
  }
  try {
    auto& item = AppendItem<vqn::CC_Notify2Item>(vqn::CC_Notify2Item::kLuaNotifyStrings);
    if (const uint32_t code = AppendStrings(
            m_notify_strings, *item.GetAlternative<vqn::CC_Notify2Item::kLuaNotifyStrings>());
        code != 0) {
      ZAQLogError(u"NotifySerialize: map inserting failed");
      return static_cast<int32_t>(code);
    }
    m_notify.Clear();
    if (m_packet.Encode(vqn::AppendToString, &m_notify).status != vqn::kCodecDone) {
      ZAQLogError(u"NotifySerialize: libvqn serializing failed");
      return ZAQ_ERROR_INTERNAL;
    }
  } catch (const ZAQErrorException& e) {
    return e.code();
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::Frame(const TEString<char>& packet, uint8_t timeout_byte,
                                           TEString<char>& frame) const {
  const char header[kFrameHeaderSize] = {static_cast<char>(kFrameMagic[0]),
                                         static_cast<char>(kFrameMagic[1]),
                                         static_cast<char>(kFrameMagic[2]),
                                         static_cast<char>(timeout_byte)};
  if (!frame.Reserve(packet.size() + static_cast<int64_t>(kFrameHeaderSize))) return ZAQ_ERROR_NO_MEMORY;
  if (const uint32_t code = frame.Append(header, kFrameHeaderSize); code != 0) return static_cast<int32_t>(code);
  if (const uint32_t code = frame.Append(packet.c_str(), packet.size()); code != 0) {
    return static_cast<int32_t>(code);
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::Send(const ZAQCloudTransportCallbacks* callbacks,
                                          uint32_t timeout_ms) {
  if (callbacks == nullptr || callbacks->request_callback == nullptr) {
    ZAQLogError(u"Send: there is no callback to request");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // The packet stays as serialised: a second send carries one header too.
  TEString<char> frame(m_allocator);
  if (const int32_t code =
          Frame(m_request, static_cast<uint8_t>(timeout_ms < 255 ? timeout_ms : 255), frame);
      code != 0) {
    ZAQLogError(u"Send: inserting header failed");
    return code;
  }
  const ZAQByteRange request{const_cast<char*>(frame.c_str()), static_cast<size_t>(frame.size())};
  const uint32_t result =
      callbacks->request_callback(callbacks->user_data, m_allocator, timeout_ms, &request, &m_response);
  if (result != 0) {
    ZAQLogError(u"Send: sending callback failed");
    return static_cast<int32_t>(result);
  }
  if (m_response.data == nullptr || m_response.size == 0) {
    ZAQLogError(u"Send: no response");
    return ZAQ_ERROR_INVALID_DATA;
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::SendNotify(const ZAQCloudTransportCallbacks* callbacks) {
  if (callbacks == nullptr || callbacks->notify_callback == nullptr) {
    ZAQLogError(u"SendNotify: there is no callback to notify");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  TEString<char> frame(m_allocator);
  if (const int32_t code = Frame(m_notify, 0, frame); code != 0) {
    ZAQLogError(u"SendNotify: inserting header failed");
    return code;
  }
  const ZAQByteRange notification{const_cast<char*>(frame.c_str()), static_cast<size_t>(frame.size())};
  const uint32_t result = callbacks->notify_callback(callbacks->user_data, &notification);
  if (result != 0) {
    ZAQLogError(u"SendNotify: notify callback failed");
    return static_cast<int32_t>(result);
  }
  return 0;
}

int32_t ZAQCloudTransportClientBase::ResponseDeserialize() {
  if (m_response.data == nullptr || m_response.size == 0) return ZAQ_ERROR_INVALID_DATA;
  // Nothing the host gave is trusted for a length: the codec reads within the block.
  m_packet.Reset();
  const vqn::CodecResult r = m_packet.Decode(m_response.data, m_response.size);
  if (r.status != vqn::kCodecDone) {
    m_packet.Reset();
    ZAQLogError(u"ResponseDeserialize: libvqn deserializing failed");
    return ZAQ_ERROR_INTERNAL;
  }
  return 0;
}

const char* ZAQCloudTransportClientBase::GetAnswerString(const char* key) {
  if (key == nullptr) return nullptr;
  const auto* items = m_packet.GetAlternative<vqn::CC_Packet::kResponse2>();
  if (items == nullptr) return nullptr;
  const vqn::StringMapOF* answers = nullptr;
  for (size_t i = items->size(); i > 0 && answers == nullptr; --i) {
    answers = (*items)[i - 1].GetAlternative<vqn::CC_Response2Item::kAnswerStrings>();
  }
  if (answers == nullptr) return nullptr;
  const vqn::String* value = answers->Find(key);
  return value != nullptr ? value->c_str() : nullptr;
}

int32_t ZAQCloudTransportClientBase::GetAnswer1(int32_t* out) {
  if (m_packet.GetChoice() != vqn::CC_Packet::kResponse2) return ZAQ_ERROR_INVALID_DATA;
  const char* text = GetAnswerString("answer1");
  if (text == nullptr) return ZAQ_ERROR_INVALID_DATA;
  int value = 0;
  if (std::sscanf(text, "%i", &value) != 1) value = 0;
  if (out != nullptr) *out = value;
  return 0;
}
