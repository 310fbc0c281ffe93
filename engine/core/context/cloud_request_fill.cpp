// What a cloud request and a notification carry of a message: the addresses, the sender's
// digest, the cleaned URLs, image signatures, categories, attachment-name digests, the
// hash-lookup requests, the verdict and the rules that fired.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/codec/md5.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "foundation/platform/os_version.h"
#include "zaq/errors.h"

namespace {

constexpr size_t kMaxSystemOs = 49;
constexpr int64_t kDigestWidth = 33;  // 32 hexadecimal characters and the blank after them

// A limit as a count, never negative.
size_t CountOf(int64_t limit) { return limit < 0 ? 0 : static_cast<size_t>(limit); }

void Md5Of(const char* text, size_t length, vqn::RAW_MD5Signature& out) {
  MD5Digest(text, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)), out.bytes);
}

// The texts of a strings buffer in its iteration order: buckets in order, each in insertion
// order.
template <typename Visit>
void ForEachText(const UniqueStringsBuffer& set, Visit visit) {
  StringsHash::Cursor cursor;
  const char* text = nullptr;
  int64_t value = 0;
  while (set.hash().Next(&cursor, &text, &value)) {
    if (text != nullptr && !visit(text)) return;
  }
}

}  // namespace

void CloudSenderAddress(const uint8_t a[4], uint64_t out[4]) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const bool empty = v == 0 || v == 0xFFFFFFFFu || (v >> 24) == 127 || (v >> 24) == 10 ||
                     (v & 0xFFF00000u) == 0xAC100000u || (v & 0xFFFF0000u) == 0xC0A80000u;
  for (int i = 0; i < 4; ++i) out[i] = empty ? 0 : a[i];
}

void RemoveUrlUserInfo(TEString<char>& text) {
  const int64_t slashes = text.Find("//");
  if (slashes < 0) return;
  const int64_t from = slashes + 2;
  enum { kHost, kPort, kUser } state = kHost;
  const char* bytes = text.c_str();
  for (int64_t i = from; i < text.size(); ++i) {
    const char c = bytes[i];
    const bool end = std::strchr("/?#[]", c) != nullptr && c != 0;
    if (state == kUser) {
      // The text after "//" up to this character goes: user, password and the at sign.
      text.Erase(from, i - from);
      return;
    }
    if (state == kHost) {
      if (end) return;
      if (c == ':') state = kPort;
      else if (c == '@') state = kUser;
    } else {
      if (end || c == ':') return;
      if (c == '@') state = kUser;
    }
  }
}

bool CloudUrlPart(const char* url, size_t length, int32_t start, int32_t end, int64_t size_limit,
                  TEString<char>& out) {
  out.Clear();
  const int64_t from = start < 0 ? 0 : start;
  if (from > static_cast<int64_t>(length)) return false;
  const int64_t limit = size_limit < 0 ? 0 : size_limit;
  int64_t take = end < start ? static_cast<int64_t>(length) - from : int64_t{end} - from;
  take = std::min({take, limit, static_cast<int64_t>(length) - from});
  if (take > 0 && out.Append(url + from, take) != 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  RemoveUrlUserInfo(out);
  return true;
}

int32_t ZAQCloudTransportClient::SetConfig(ZAQMsgCheckContext* context) {
  if (context == nullptr) return 0;
  for (int i = 0; i < kLimitCount; ++i) {
    int32_t value = 0;
    if (context->LUA_GetConfigParameter(kLimitKeys[i], &value) == 0) m_limits[i] = value;
  }
  return 0;
}

int32_t ZAQCloudTransportClient::AppendUrls(ZAQMsgCheckContext* context) {
  UniqueStringsBuffer set(m_allocator);
  TEString<char> part(m_allocator);
  context->MsgUrlsIteratorStart(true);
  size_t length = 0;
  while (const char* url = context->GetMsgUrl(&length)) {
    // A length that does not fit means the text ends at its first zero byte.
    if (static_cast<int64_t>(length) < 0) length = std::strlen(url);
    int32_t start = 0, end = 0;
    if (const int32_t code = context->LUA_SafeUrl(url, length, &start, &end); code != 0) return code;
    if (!CloudUrlPart(url, length, start, end, m_limits[kUrlSizeLimit], part)) {
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    if (part.empty()) continue;
    if (set.Add(part.c_str(), 0) < 0) return ZAQ_ERROR_NO_MEMORY;
  }
  auto& item = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kUrls);
  auto* urls = item.GetAlternative<vqn::CC_Request2Item::kUrls>();
  const size_t most = CountOf(m_limits[kUrlsNumberLimit]);
  ForEachText(set, [&](const char* text) {
    if (urls->size() >= most) return false;
    vqn::String& s = urls->AppendNew();
    if (s.Set(text) != 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    return true;
  });
  return 0;
}

void ZAQCloudTransportClient::AppendImageSignatures(ZAQMsgCheckContext* context) {
  if (!context->signatures_made()) return;
  auto& item = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kImqSignatures);
  auto* list = item.GetAlternative<vqn::CC_Request2Item::kImqSignatures>();
  const size_t most = CountOf(m_limits[kImqsNumberLimit]);
  for (const auto& image : context->image_data()) {
    const IMQData* data = image.data;
    if (data == nullptr) continue;
    for (uint32_t i = 0; i < data->count && list->size() < most; ++i) {
      const IMQSignatureItem& s = data->signatures[i];
      if (s.type == 12 && static_cast<int64_t>(s.size) > m_limits[kImq12SizeLimit]) continue;
      if (s.type == 13 && static_cast<int64_t>(s.size) > m_limits[kImq13SizeLimit]) continue;
      vqn::CC_IMQSignature2& entry = list->AppendNew();
      entry.type = s.type;
      if (s.size > 0 && entry.signature.Set(reinterpret_cast<const char*>(s.data),
                                            static_cast<int64_t>(s.size)) != 0) {
        throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
    }
  }
}

void ZAQCloudTransportClient::AppendAttachmentNames(ZAQMsgCheckContext* context) {
  UniqueStringsBuffer names(m_allocator);
  for (int32_t n = 0;; ++n) {
    const char* name = context->GetAttachmentFileName(n);
    if (name == nullptr) break;
    if (names.Add(name, 0) < 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  auto& item = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kAttachmentsNamesMd5Summs);
  auto* digests = item.GetAlternative<vqn::CC_Request2Item::kAttachmentsNamesMd5Summs>();
  const size_t most = CountOf(m_limits[kFileNamesNumberLimit]);
  ForEachText(names, [&](const char* name) {
    if (digests->size() >= most) return false;
    vqn::RAW_MD5Signature& digest = digests->AppendNew();
    Md5Of(name, std::strlen(name), digest);
    return true;
  });
}

int32_t ZAQCloudTransportClient::AppendKwy2Requests(ZAQMsgCheckContext* context) {
  auto& item = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kKwy2RequestsAsBlobs);
  auto* blobs = item.GetAlternative<vqn::CC_Request2Item::kKwy2RequestsAsBlobs>();
  if (context->GetBuiltShingles().mShinglesCount == 0) return 0;
  auto* requests = static_cast<KWYCheckContext::Kwy2Request*>(
      ZAQCalloc(m_allocator, sizeof(KWYCheckContext::Kwy2Request) * KWYCheckContext::kReplyBlocks));
  if (requests == nullptr) return ZAQ_ERROR_NO_MEMORY;
  struct Release {
    const ZAQAllocator* allocator;
    void* block;
    ~Release() { ZAQFree(allocator, block); }
  } release{m_allocator, requests};
  const int32_t made = context->KWYSendQuery_PrepareKWY2Requests(requests);
  const int32_t taken = static_cast<int32_t>(
      std::min<int64_t>(made, std::max<int64_t>(0, m_limits[kKwy2RequestsNumberLimit])));
  Kwy2AttrRecord attributes{};
  context->FillKwy2Attr(&attributes);
  ZAQLogDebug(u"RequestFill: kwy2 requests number=%d", taken);
  for (int32_t i = 0; i < taken; ++i) {
    vqn::OctetString& blob = blobs->AppendNew();
    context->KWYSendQuery_PrepareKWY2RequestBlob(requests[i], attributes, blob);
  }
  return 0;
}

int32_t ZAQCloudTransportClient::RequestFill(ZAQMsgCheckContext* context) {
  if (context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  try {
    SwitchTo(vqn::CC_Packet::kRequest2);
    SetConfig(context);
    const ZAQEnvelope* envelope = context->GetEnvelope();
    uint64_t sender[4] = {};
    if (envelope != nullptr) CloudSenderAddress(&envelope->client_address.p1, sender);
    auto& ip = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kSenderIp);
    for (uint64_t b : sender) ip.GetAlternative<vqn::CC_Request2Item::kSenderIp>()->Append(b);

    ZAQIPAddress chosen{};
    if (const int32_t code = context->GetKwyIp(&chosen); code != 0) return code;
    auto& b_ip = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kBSenderIp);
    for (uint8_t b : {chosen.p1, chosen.p2, chosen.p3, chosen.p4}) {
      b_ip.GetAlternative<vqn::CC_Request2Item::kBSenderIp>()->Append(b);
    }

    const char* from = envelope != nullptr && envelope->mail_from != nullptr ? envelope->mail_from : "";
    auto& md5 = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kSenderEmailMd5);
    Md5Of(from, std::strlen(from), *md5.GetAlternative<vqn::CC_Request2Item::kSenderEmailMd5>());

    if (const int32_t code = AppendUrls(context); code != 0) return code;
    AppendImageSignatures(context);

    const char* category = context->GetAttribute("CATEGORY");
    auto& categories = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kCategories);
    if (category != nullptr &&
        categories.GetAlternative<vqn::CC_Request2Item::kCategories>()->Set(category) != 0) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    AppendAttachmentNames(context);
    if (const int32_t code = AppendKwy2Requests(context); code != 0) return code;
    auto& version = AppendItem<vqn::CC_Request2Item>(vqn::CC_Request2Item::kKwy2ProtocolVersion);
    *version.GetAlternative<vqn::CC_Request2Item::kKwy2ProtocolVersion>() = 2;
  } catch (const ZAQErrorException& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
  return 0;
}

int32_t ZAQCloudTransportClient::AppendTermDigests(ZAQMsgCheckContext* context) {
  static const char kName[] = "ZAQCloudTransportClient::NotifyFill";
  const int64_t keep = std::max<int64_t>(0, m_limits[kMd5TermsLimit] * kDigestWidth - 1);
  auto set_cut = [&](const char* key, const char* text) {
    TEString<char> cut(m_allocator);
    const int64_t length = static_cast<int64_t>(std::strlen(text));
    if (cut.Set(text, std::min(length, keep)) != 0) throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    if (const int32_t code = SetNotifyString(key, cut.c_str()); code != 0) {
      throw ZAQErrorException(code);
    }
  };
  const char* recent = context->GetMD5OfWorkedTermsByCategory("Recent Terms");
  if (recent == nullptr) {
    ZAQLogError(u"%hs: Failed to generate MD5 of worked terms", kName);
    return ZAQ_ERROR_INTERNAL;
  }
  const size_t length = std::strlen(recent);
  if (length > 0) set_cut("recent_terms_md5", recent);
  const size_t digests = length > 0 ? (length + 1) / kDigestWidth : 0;
  if (!context->worked_terms_ready() || digests >= context->worked_terms().size()) return 0;
  const char* rubric = nullptr;
  for (const auto& pair : m_notify_strings) {
    const char* key = m_strings.Item(pair.key);
    if (key != nullptr && std::strstr(key, "rubric_name_to_notify") != nullptr) {
      rubric = m_strings.Item(pair.value);
      break;
    }
  }
  if (rubric == nullptr) return 0;
  uint16_t id = 0;
  if (context->FindCategoryIdByName(rubric, &id) != 0 || id == 0) return 0;
  const char* terms = context->GetMD5OfWorkedTermsByCategory(rubric);
  if (terms == nullptr) {
    ZAQLogError(u"%hs: Failed to generate MD5 of worked terms", kName);
    return ZAQ_ERROR_INTERNAL;
  }
  if (terms[0] != 0) set_cut("rubric_terms_md5", terms);
  return 0;
}

int32_t ZAQCloudTransportClient::NotifyFill(ZAQMsgCheckContext* context, uint32_t status,
                                            uint32_t method, int32_t rate) {
  if (context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  try {
    SwitchTo(vqn::CC_Packet::kNotify2);
    SetConfig(context);
    using Item = vqn::CC_Notify2Item;
    *AppendItem<Item>(Item::kStatus).GetAlternative<Item::kStatus>() = status;
    *AppendItem<Item>(Item::kMethod).GetAlternative<Item::kMethod>() = method;
    *AppendItem<Item>(Item::kRate).GetAlternative<Item::kRate>() = rate;
    const ZAQEnvelope* envelope = context->GetEnvelope();
    uint64_t sender[4] = {};
    if (envelope != nullptr) CloudSenderAddress(&envelope->client_address.p1, sender);
    auto* ip = AppendItem<Item>(Item::kSenderIp).GetAlternative<Item::kSenderIp>();
    for (uint64_t b : sender) ip->Append(b);
    ZAQIPAddress chosen{};
    if (const int32_t code = context->GetKwyIp(&chosen); code != 0) return code;
    auto* b_ip = AppendItem<Item>(Item::kBSenderIp).GetAlternative<Item::kBSenderIp>();
    for (uint8_t b : {chosen.p1, chosen.p2, chosen.p3, chosen.p4}) b_ip->Append(b);

    auto* rules = AppendItem<Item>(Item::kRules).GetAlternative<Item::kRules>();
    const ServiceCheckContext& executed = context->executed_rules();
    for (uint32_t i = 0; i < executed.count(); ++i) {
      vqn::CC_ExecutedRule& rule = rules->AppendNew();
      const char* id = executed.rules()[i].rule_id;
      if (rule.rule_id.Set(id != nullptr ? id : "") != 0) return ZAQ_ERROR_NO_MEMORY;
      rule.weight_added = executed.rules()[i].weight;
    }
    const ZAQCheckConfig* config = context->config();
    const ZAQCheckConfig none{};
    const ZAQCheckConfig& c = config != nullptr ? *config : none;
    *AppendItem<Item>(Item::kApplicationId).GetAlternative<Item::kApplicationId>() = c.application_id;
    *AppendItem<Item>(Item::kApplicationVersionBuild).GetAlternative<Item::kApplicationVersionBuild>() =
        c.application_version_build;
    *AppendItem<Item>(Item::kApplicationVersionMaj).GetAlternative<Item::kApplicationVersionMaj>() =
        c.application_version_maj;
    *AppendItem<Item>(Item::kApplicationVersionMin).GetAlternative<Item::kApplicationVersionMin>() =
        c.application_version_min;

    char os[kMaxSystemOs + 1] = {};
    if (!ZAQOsVersionText(os, sizeof os)) {
      ZAQLogError(u"NotifyFill: GetVersionEx failed");
      return ZAQ_ERROR_INTERNAL;
    }
    if (AppendItem<Item>(Item::kSystemOs).GetAlternative<Item::kSystemOs>()->Set(os) != 0) {
      return ZAQ_ERROR_NO_MEMORY;
    }
    return AppendTermDigests(context);
  } catch (const ZAQErrorException& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return ZAQ_ERROR_NO_MEMORY;
  }
}

int32_t ZAQCloudTransportClient::GetKWY2Results(ZAQMsgCheckContext* context) {
  if (context == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  const auto* items = m_packet.GetAlternative<vqn::CC_Packet::kResponse2>();
  if (items == nullptr || items->size() == 0) return ZAQ_ERROR_INVALID_DATA;
  const vqn::SequenceOF<vqn::OctetString>* blobs = nullptr;
  for (size_t i = items->size(); i > 0 && blobs == nullptr; --i) {
    blobs = (*items)[i - 1].GetAlternative<vqn::CC_Response2Item::kKwy2ResponsesAsBlobs>();
  }
  if (blobs == nullptr) return ZAQ_ERROR_INVALID_DATA;
  const size_t count = std::min<size_t>(blobs->size(), KWYCheckContext::kReplyBlocks);
  for (size_t k = 0; k < count; ++k) {
    const vqn::OctetString& blob = (*blobs)[k];
    const int32_t code =
        context->ParseKwy2Reply(static_cast<int>(k), blob.bytes(), blob.byte_count());
    if (code != 0) return code;
  }
  return 0;
}
