#include "adapter/components/session_component.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "adapter/flat/interface_caller.h"
#include "zaq/shingles.h"
#include "foundation/core/log.h"
#include "foundation/obx/convert.h"
#include "foundation/obx/trace.h"
#include "zaq/errors.h"

namespace zaq_adapter {

using namespace zaq_engine;
using zaq_engine::zaq_engine558::IParsedEntity;
using zaq_engine::zaq_engine558::IParsedEntityIterator;

namespace {

constexpr uint32_t kTraceError = 300;
constexpr uint32_t kTraceInfo = 700;
constexpr size_t kMatchedTextField = 512;

obx::result_t FromCode(uint32_t code) { return code == 0 ? kComponentOk : ComponentFailure(code); }

void Trace(obx::ITracer* tracer, uint32_t level, const char16_t* text) {
  if (tracer != nullptr) obx::TraceFormat(tracer, level, u"%s", text);
}

template <typename T>
obx::result_t CreateComponent(obx::IServiceLocator* locator, obx::iid_t iid, void** out) {
  Component<T>* object = nullptr;
  const obx::result_t created = Component<T>::Create(locator, &object);
  if (obx::Failed(created)) return created;
  const obx::result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

// Resizes to n: surplus elements go, new ones are default-made.
template <typename T>
void Resize(vector_t<T>& v, size_t n) {
  if (v.size() > n) {
    vector_t<T> kept(n, v.get_allocator());
    for (size_t i = 0; i < n; ++i) kept.push_back(std::move(v[i]));
    v = std::move(kept);
  }
  while (v.size() < n) v.emplace_back();
}

void AssignBytes(ByteVector& out, const void* bytes, uint64_t length) {
  Resize(out, bytes != nullptr ? static_cast<size_t>(length) : 0);
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size());
}

void AssignText(string_t& out, const char* text) { out.assign(text != nullptr ? text : ""); }

void AssignTexts(vector_t<string_t>& out, char* const* texts, uint32_t count) {
  Resize(out, texts != nullptr ? count : 0);
  for (size_t i = 0; i < out.size(); ++i) AssignText(out[i], texts[i]);
}

void CopyCategoryTerm(const ZAQWorkedTerm& item, CategoryTerm& out) {
  out.category_id = item.category_id;
  AssignText(out.category_name, item.category_name);
  out.value[0] = static_cast<uint32_t>(item.hit_value & 0xFFFFFFFFu);
  out.value[1] = static_cast<uint32_t>(item.hit_value >> 32);
  out.term_number = item.term_id;
  AssignText(out.term_text, item.term_text);
}

// At most 511 bytes, so the zero fill terminates the field.
void CopyTermText(char (&field)[kMatchedTextField], uint64_t pointer) {
  std::memset(field, 0, sizeof(field));
  const char* text = reinterpret_cast<const char*>(pointer);
  if (text == nullptr) return;
  std::memcpy(field, text, std::min(std::strlen(text), sizeof(field) - 1));
}

// The first 32-bit word of each 16-byte entry.
void FirstWords(const shingles* set, vector_t<uint32_t>& out) {
  if (set == nullptr || set->sarr == nullptr || set->num <= 0) return;
  Resize(out, static_cast<size_t>(set->num));
  for (size_t i = 0; i < out.size(); ++i) out[i] = set->sarr[i].hv;
}

template <typename Body>
obx::result_t Guard(const char* name, obx::result_t failure, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    const obx::result_t logged = LogComponentException(name, e);
    return failure == 0 ? logged : failure;
  }
}

}  // namespace

// --- Conversions of the check requests

CheckParams ToCheckParams(const CheckSettingsV1& v, const vector_t<CheckOption>& options,
                          UserLists* lists, uint32_t check_timeout, uint32_t mass_mail_disabled) {
  CheckParams p;
  p.use_profiles = v.use_profiles;
  p.use_IMQ = v.use_IMQ;
  p.use_content_filtration = v.use_content_filtration;
  p.use_SPF = v.use_SPF;
  p.use_DNS = v.use_DNS;
  p.use_SURBL = v.use_SURBL;
  p.use_SURBL_default_list = v.use_SURBL_default_list;
  p.use_DNSBL = v.use_DNSBL;
  p.use_DNSBL_default_list = v.use_DNSBL_default_list;
  p.use_ostrel = v.use_ostrel;
  p.parse_plain_text = v.parse_plain_text;
  p.parse_html = v.parse_html;
  p.parse_pdf = v.parse_pdf;
  p.parse_msoffice = v.parse_msoffice;
  p.parse_rtf = v.parse_rtf;
  p.DNS_timeout_in_ms = v.DNS_timeout_s * 1000u;
  p.received_headers_limit = v.received_headers_limit;
  p.ips_offset = v.ips_offset;
  p.application_id = v.application_id;
  p.application_version_maj = v.application_version_maj;
  p.application_version_min = v.application_version_min;
  p.application_version_build = v.application_version_build;
  const bool cloud2 = v.use_cloud2_verdict != 0 || v.use_cloud2_notification != 0;
  p.cloud_transport_type = cloud2 ? 2 : v.use_cloud1 != 0 ? 1 : 0;
  p.use_cloud_verdict = (v.use_cloud2_verdict != 0 || v.use_cloud1 != 0) ? 1 : 0;
  p.use_cloud_notification = (v.use_cloud2_notification != 0 || v.use_cloud1 != 0) ? 1 : 0;
  p.cloud_verdict_timeout_in_ms = (cloud2 ? v.cloud2_timeout_s : v.cloud1_timeout_s) * 1000u;
  p.check_timeout = check_timeout;
  p.mass_mail_disabled = mass_mail_disabled;
  p.options = options;
  p.user_lists = lists;
  return p;
}

CheckParams ToCheckParams(const CheckParamsV2& params) {
  return ToCheckParams(params, params.options, params.user_lists, params.check_timeout,
                       params.mass_mail_disabled);
}

CheckParams ToCheckParams(const CheckParamsV1& params) {
  return ToCheckParams(params, params.options, params.user_lists, 0, 1);
}

void ToEnvelope(const EnvelopeV1& older, Envelope& out) {
  std::memset(&out, 0, sizeof(out));
  if (older.address[0] != 0 || older.address[1] != 0 || older.address[2] != 0 ||
      older.address[3] != 0) {
    out.family = 4;
    std::memcpy(out.address, older.address, 4);
    out.mask = older.mask;
  }
  out.client_name = older.client_name;
  out.helo_name = older.helo_name;
  out.mail_from = older.mail_from;
  out.recipients = older.recipients;
  out.recipients_count = older.recipients_count;
  out.smtp_result_buffer = older.smtp_result_buffer;
  out.smtp_result_size = older.smtp_result_size;
  out.smtp_result_serialization_key = older.smtp_result_serialization_key;
}

uint32_t ToEngineEnvelope(const Envelope& envelope, ZAQEnvelope& out) {
  std::memset(&out, 0, sizeof(out));
  switch (envelope.family) {
    case 16:
      std::memcpy(out.client_address_v6.p, envelope.address, 16);
      out.client_address_v6.mask = envelope.mask;
      break;
    case 4:
      out.client_address.p1 = envelope.address[0];
      out.client_address.p2 = envelope.address[1];
      out.client_address.p3 = envelope.address[2];
      out.client_address.p4 = envelope.address[3];
      out.client_address.mask = envelope.mask;
      break;
    case 0:
      break;
    default:
      return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  out.client_name = envelope.client_name;
  out.helo_name = envelope.helo_name;
  out.mail_from = envelope.mail_from;
  out.recipients = envelope.recipients;
  out.recipients_count = envelope.recipients_count;
  out.smtp_result_buffer = envelope.smtp_result_buffer;
  out.smtp_result_size = envelope.smtp_result_size;
  out.smtp_result_serialization_key = envelope.smtp_result_serialization_key;
  return 0;
}

void ToEngineConfig(const CheckParams& p, ZAQCheckConfig& c) {
  c.use_profiles = p.use_profiles;
  c.use_IMQ = p.use_IMQ;
  c.use_content_filtration = p.use_content_filtration;
  c.use_SPF = p.use_SPF;
  c.use_DNS = p.use_DNS;
  c.use_SURBL = p.use_SURBL;
  c.use_SURBL_default_list = p.use_SURBL_default_list;
  c.use_DNSBL = p.use_DNSBL;
  c.use_DNSBL_default_list = p.use_DNSBL_default_list;
  c.use_ostrel = p.use_ostrel;
  c.parse_plain_text = p.parse_plain_text;
  c.parse_html = p.parse_html;
  c.parse_pdf = p.parse_pdf;
  c.parse_msoffice = p.parse_msoffice;
  c.parse_rtf = p.parse_rtf;
  c.DNS_timeout_in_ms = p.DNS_timeout_in_ms;
  c.received_headers_limit = p.received_headers_limit;
  c.ips_offset = p.ips_offset;
  c.application_id = p.application_id;
  c.application_version_maj = p.application_version_maj;
  c.application_version_min = p.application_version_min;
  c.application_version_build = p.application_version_build;
  c.check_timeout = p.check_timeout;
  c.cloud_transport_type = static_cast<uint32_t>(p.cloud_transport_type);
  c.use_cloud_verdict = p.use_cloud_verdict;
  c.use_cloud_notification = p.use_cloud_notification;
  c.cloud_verdict_timeout_in_ms = p.cloud_verdict_timeout_in_ms;
}

// --- Result copies

// The engine item's numbers are its two 16-bit words and its two flag bytes (offsets 0, 2, 6
// and 7; the 16-bit word at 4 is the category id), its texts words 1 and 6.
void CopyMatchedTerm(const ZAQTermHit& item, MatchedTerm& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(item.words);
  std::memcpy(&out.first_number, bytes, 2);
  std::memcpy(&out.second_number, bytes + 2, 2);
  out.first_flag = bytes[6];
  out.second_flag = bytes[7];
  CopyTermText(out.first_text, item.words[1]);
  out.first_value = static_cast<uint32_t>(item.words[2]);
  out.second_value = item.words[3];
  out.third_value = item.words[4];
  out.fourth_value = item.words[5];
  CopyTermText(out.second_text, item.words[6]);
  out.fifth_value = static_cast<uint32_t>(item.words[7]);
}

void ConvertPart(const ZAQSrvMIMEPartInfo& part, MimePartInfo& out) {
  if (part.body_length != 0) AssignBytes(out.body, part.body, part.body_length);
  if (part.saved_cf_body_length != 0) {
    AssignBytes(out.filtration_text, part.saved_cf_body, part.saved_cf_body_length);
  }
  if (part.category_hit_count != 0 && part.category_hits != nullptr) {
    Resize(out.category_terms, part.category_hit_count);
    for (size_t i = 0; i < out.category_terms.size(); ++i) {
      CopyCategoryTerm(part.category_hits[i], out.category_terms[i]);
    }
  }
  if (part.matched_term_count != 0 && part.matched_terms != nullptr) {
    Resize(out.matched_terms, part.matched_term_count);
    for (size_t i = 0; i < out.matched_terms.size(); ++i) {
      CopyMatchedTerm(part.matched_terms[i], out.matched_terms[i]);
    }
  }
  if (part.image_signature_count != 0 && part.image_signatures != nullptr) {
    Resize(out.image_signatures, part.image_signature_count);
    for (size_t i = 0; i < out.image_signatures.size(); ++i) {
      const ZAQImageSample& sample = part.image_signatures[i];
      AssignBytes(out.image_signatures[i].text, sample.text, sample.length);
      out.image_signatures[i].type = static_cast<uint32_t>(sample.type);
    }
  }
  out.content_type = static_cast<uint32_t>(part.content_type);
  out.content_subtype = static_cast<uint32_t>(part.content_subtype);
  out.first_filtration_value = static_cast<uint32_t>(part.cf_values[0]);
  out.second_filtration_value = static_cast<uint32_t>(part.cf_values[1]);
  if (part.text != nullptr) out.file_name.assign(part.text, part.text_length);
  if (part.content_type_text != nullptr) out.content_type_text.assign(part.content_type_text);
  if (part.content_subtype_text != nullptr) {
    out.content_subtype_text.assign(part.content_subtype_text);
  }
}

// The part's built shingle request: its long set first (the record's first field), its short
// set second; the engine keeps no summary record.
void ConvertKwy2(const ZAQSrvMIMEPartInfo& part, Kwy2Info& out) {
  FirstWords(reinterpret_cast<const shingles*>(part.kwy2_shingles), out.first_values);
  FirstWords(part.kwy2_short_shingles, out.second_values);
  std::memset(out.summary_words, 0, sizeof(out.summary_words));
  std::memset(out.summary_numbers, 0, sizeof(out.summary_numbers));
  std::memset(out.summary_flags, 0, sizeof(out.summary_flags));
  out.summary_value = 0;
}

// --- EnvironmentProxy

EnvironmentProxy::~EnvironmentProxy() {
  if (environment_ != nullptr) environment_->Release();
}

const char* EnvironmentProxy::GetEnvironmentVar(const char* text) {
  obx::types::wstring_t wide;
  const char* input = text != nullptr ? text : "";
  if (obx::Failed(obx::MultiByteToWide(input, std::strlen(input), wide))) {
    Trace(tracer_, kTraceError, u"GetEnvironmentVar error during string conversion");
    return nullptr;
  }
  obx::types::wstring_t expanded;
  if (environment_ == nullptr ||
      obx::Failed(environment_->ExpandEnvironmentVars(wide.c_str(), &expanded))) {
    Trace(tracer_, kTraceError, u"GetEnvironmentVar error during ExpandEnvironmentVars");
    return nullptr;
  }
  if (obx::Failed(obx::WideToMultiByte(expanded.c_str(), expanded.size(), result_))) {
    Trace(tracer_, kTraceError, u"GetEnvironmentVar error during string conversion");
    return nullptr;
  }
  return result_.c_str();
}

// --- CZAQSession

CZAQSession::CZAQSession(obx::IServiceLocator* locator)
    : ComponentRoot(locator), record_(*allocator_record()) {
  cloud_user_data_.locator = locator;
}

CZAQSession::~CZAQSession() {
  if (entities_ != nullptr && entity_count_ != 0) FreeMimeEntities(session_, entities_, entity_count_);
  entities_ = nullptr;
  entity_count_ = 0;
  DestroyEngineLists();
  if (session_ != nullptr && ZAQSessionDestroy(session_) != 0) {
    Trace(tracer(), kTraceError, u"CZAQSession dtor, ZAQSessionDestroy failed");
  }
  session_ = nullptr;
  if (callbacks_ != nullptr) {
    host_allocator()->Free(const_cast<ZAQAllocator*>(callbacks_->allocator));
    host_allocator()->Free(callbacks_->resolver);
    host_allocator()->Free(callbacks_->cloud);
    host_allocator()->Free(callbacks_);
    callbacks_ = nullptr;
  }
  if (options_.pairs != nullptr) host_allocator()->Free(options_.pairs);
  options_ = {};
  database_component_.reset();
  if (environment_ != nullptr) {
    environment_->~EnvironmentProxy();
    ZAQFree(environment_record_, environment_);
    environment_ = nullptr;
  }
  params_resolver_.reset();
  params_allocator_.reset();
}

void* CZAQSession::FindPart(obx::iid_t iid) {
  for (obx::iid_t known : kSessionIids) {
    if (iid == known) return static_cast<IZAQSession*>(this);
  }
  return nullptr;
}

bool CZAQSession::NoSession(const char* operation) {
  if (session_ != nullptr) return false;
  (void)operation;
  Trace(tracer(), kTraceError, u"Session is not properly initialized");
  return true;
}

obx::result_t CZAQSession::CreateSession(CZAQDataBase* database, const SessionParams* params,
                                         bool newer, obx::iid_t iid, void** out) {
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  *out = nullptr;
  try {
    Component<CZAQSession>* session = nullptr;
    const obx::result_t created = Component<CZAQSession>::Create(database->locator(), &session);
    if (obx::Failed(created)) return created;
    obx::result_t r = session->InitCallbacks(params, newer);
    if (obx::Succeeded(r)) r = session->CreateEngineSession(database);
    if (obx::Failed(r)) {
      session->Release();
      return r;
    }
    r = session->QueryInterface(iid, out);
    session->Release();
    return r;
  } catch (const std::exception& e) {
    return LogComponentException("zaq_engine::CZAQDataBase::CreateSessionEx", e);
  }
}

obx::result_t CZAQSession::InitCallbacks(const SessionParams* params, bool newer) {
  if (callbacks_ == nullptr) {
    void* block = nullptr;
    if (obx::Failed(host_allocator()->Allocate(sizeof(ZAQCheckCallbacks), &block)) ||
        block == nullptr) {
      return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    }
    callbacks_ = static_cast<ZAQCheckCallbacks*>(std::memset(block, 0, sizeof(ZAQCheckCallbacks)));
  }
  obx::IAllocator* given_allocator = params != nullptr ? params->allocator : nullptr;
  obx::IObject* given_resolver = params != nullptr ? params->resolver : nullptr;
  if (given_allocator != nullptr) {
    auto* record = static_cast<ZAQAllocator*>(OBXMalloc(host_allocator(), sizeof(ZAQAllocator)));
    if (record == nullptr) return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    *record = ZAQAllocator{OBXMalloc, OBXRealloc, OBXFree, given_allocator};
    callbacks_->allocator = record;
    record_ = *record;
    params_allocator_ = obx::Ptr<obx::IAllocator>(given_allocator);
  }
  if (given_resolver != nullptr) {
    auto* resolver = static_cast<ZAQHostSeek*>(OBXMalloc(host_allocator(), sizeof(ZAQHostSeek)));
    if (resolver == nullptr) return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    if (newer) {
      resolver_pair_.allocator = given_allocator != nullptr ? given_allocator : host_allocator();
      obx::Ptr<obx::IObject> second;
      if (obx::Failed(given_resolver->QueryInterface(obx::IHostResolver2::iid, second.put()))) {
        second.reset();
      }
      params_resolver_ = second;
      resolver_pair_.resolver = params_resolver_.get();
      *resolver = ZAQHostSeek{OBXResolveCallback2, &resolver_pair_};
    } else {
      params_resolver_ = obx::Ptr<obx::IObject>(given_resolver);
      *resolver = ZAQHostSeek{OBXResolveCallback, given_resolver};
    }
    callbacks_->resolver = resolver;
  }
  return kComponentOk;
}

engine::IEnvironment* CZAQSession::InitEnvironmentCallback() {
  obx::IEnvironment* environment = nullptr;
  if (locator() == nullptr ||
      obx::Failed(locator()->GetService(obx::IEnvironment::iid,
                                        reinterpret_cast<void**>(&environment))) ||
      environment == nullptr) {
    Trace(tracer(), kTraceInfo, u"CZAQSession::CZAQSession() GetInterface IEnvironment failed");
    return nullptr;
  }
  void* block = ZAQMalloc(&record_, sizeof(EnvironmentProxy));
  if (block == nullptr) {
    environment->Release();
    Trace(tracer(), kTraceError, u"CZAQSession::InitEnvironmentCallback out of memory");
    return nullptr;
  }
  auto* proxy = ::new (block) EnvironmentProxy(environment, tracer());
  if (environment_ != nullptr) {
    environment_->~EnvironmentProxy();
    ZAQFree(environment_record_, environment_);
  }
  environment_ = proxy;
  environment_record_ = &record_;
  return environment_;
}

obx::result_t CZAQSession::CreateEngineSession(CZAQDataBase* database) {
  database_component_ = obx::Ptr<zaq_engine::IZAQDataBase>(database);
  database_ = database->handle();
  callbacks_->environment = InitEnvironmentCallback();
  callbacks_->host_context = locator();
  bool facade = false;
  bool statistics = false;
  if (locator() != nullptr) {
    obx::IObject* service = nullptr;
    if (obx::Succeeded(locator()->GetService(obx::IVqnClientFacade::iid,
                                             reinterpret_cast<void**>(&service))) &&
        service != nullptr) {
      facade = true;
      service->Release();
    }
    service = nullptr;
    if (obx::Succeeded(locator()->GetService(obx::ICloudStatistics::iid,
                                             reinterpret_cast<void**>(&service))) &&
        service != nullptr) {
      statistics = true;
      service->Release();
    }
  }
  if (facade || statistics) {
    void* block = nullptr;
    if (obx::Failed(host_allocator()->Allocate(sizeof(ZAQCloudTransportCallbacks), &block)) ||
        block == nullptr) {
      return ComponentFailure(ZAQ_ERROR_NO_MEMORY);
    }
    auto* cloud = static_cast<ZAQCloudTransportCallbacks*>(block);
    std::memset(cloud, 0, sizeof(*cloud));
    cloud_user_data_ = {locator(), database};
    cloud->request_callback = facade ? OBXCloudTransportCallback : nullptr;
    cloud->notify_callback = statistics ? OBXCloudTransportNotifyCallback : nullptr;
    cloud->user_data = &cloud_user_data_;
    callbacks_->cloud = cloud;
  }
  return FromCode(ZAQSessionCreate(database_, callbacks_, &session_));
}

// --- Check requests

void CZAQSession::DestroyEngineLists() {
  ZAQDNSBLListDestroy(lists_.dnsbl);
  ZAQDNSBLListDestroy(lists_.surbl);
  ZAQIPListDestroy(lists_.black_ip);
  ZAQIPListDestroy(lists_.white_ip);
  ZAQEMailListDestroy(lists_.black_email);
  ZAQEMailListDestroy(lists_.white_email);
  ZAQPhraseListDestroy(lists_.black_phrase);
  ZAQPhraseListDestroy(lists_.white_phrase);
  lists_ = {};
}

obx::result_t CZAQSession::ConvertUserLists(const UserLists* lists, bool* converted) {
  *converted = false;
  if (lists == nullptr ||
      std::all_of(std::begin(lists->lists), std::end(lists->lists),
                  [](obx::IObject* list) { return list == nullptr; })) {
    return 0;
  }
  DestroyEngineLists();
  *converted = true;
  const ZAQAllocator* allocator = &record_;
  const auto make = [&](int index) -> void* {
    switch (index) {
      case 0: return lists_.dnsbl = ZAQDNSBLListCreate(database_, allocator);
      case 1: return lists_.surbl = ZAQDNSBLListCreate(database_, allocator);
      case 2: return lists_.black_ip = ZAQIPListCreate(database_, allocator);
      case 3: return lists_.white_ip = ZAQIPListCreate(database_, allocator);
      case 4: return lists_.black_email = ZAQEMailListCreate(database_, allocator);
      case 5: return lists_.white_email = ZAQEMailListCreate(database_, allocator);
      case 6: return lists_.black_phrase = ZAQPhraseListCreate(database_, allocator);
      default: return lists_.white_phrase = ZAQPhraseListCreate(database_, allocator);
    }
  };
  const auto load = [](int index, void* list, unsigned char* data, uint64_t size) -> uint32_t {
    if (list == nullptr) return ZAQ_ERROR_NO_MEMORY;
    switch (index) {
      case 0: case 1: return ZAQDNSBLSetData(static_cast<ZAQDNSBLListImpl_*>(list), data, size);
      case 2: case 3: return ZAQIPSetData(static_cast<ZAQIPListImpl_*>(list), data, size);
      case 4: case 5: return ZAQEMailSetData(static_cast<ZAQEMailListImpl_*>(list), data, size);
      default: return ZAQPhraseSetData(static_cast<ZAQPhraseListImpl_*>(list), data, size);
    }
  };
  for (int index : {0, 1, 4, 5, 2, 3, 6, 7}) {
    obx::IObject* component = lists->lists[index];
    if (component == nullptr) continue;
    void* list = make(index);
    obx::Ptr<IZaqObxList> solid;
    const obx::result_t queried = component->QueryInterface(IZaqObxList::iid, solid.put());
    if (obx::Failed(queried)) return queried;
    void* data = nullptr;
    uint64_t size = 0;
    if (const obx::result_t got = solid->GetSolidData(&data, &size); obx::Failed(got)) return got;
    // A list the engine refuses would silently not apply: the check does not run without it.
    if (const uint32_t code = load(index, list, static_cast<unsigned char*>(data), size);
        code != 0) {
      ZAQLogError(u"%hs: the engine refused user list %d (%u)",
                  "zaq_engine::CZAQSession::Check", index, code);
      return ComponentFailure(code);
    }
  }
  return 0;
}

obx::result_t CZAQSession::DoCheck(const Envelope* envelope, const DataChunk* chunk,
                                   const CheckParams& params) {
  if (chunk == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  bool converted = false;
  if (const obx::result_t r = ConvertUserLists(params.user_lists, &converted); obx::Failed(r)) {
    return r;
  }
  const ZAQEnvelope* engine_envelope = nullptr;
  if (envelope != nullptr) {
    if (ToEngineEnvelope(*envelope, envelope_) != 0) {
      return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
    }
    engine_envelope = &envelope_;
  }
  ToEngineConfig(params, config_);
  if (options_.pairs != nullptr) host_allocator()->Free(options_.pairs);
  options_ = {};
  if (!params.options.empty()) {
    void* block = nullptr;
    const size_t bytes = sizeof(ZAQFilterCheckOption) * params.options.size();
    if (obx::Succeeded(host_allocator()->Allocate(bytes, &block)) && block != nullptr) {
      options_.pairs = static_cast<ZAQFilterCheckOption*>(block);
      for (size_t i = 0; i < params.options.size(); ++i) {
        options_.pairs[i] = {static_cast<int32_t>(params.options[i].id),
                             static_cast<int32_t>(params.options[i].value)};
      }
      options_.count = static_cast<uint32_t>(params.options.size());
    }
  }
  if (const uint32_t code = ZaqUseMassMail(session_, params.mass_mail_disabled == 0); code != 0) {
    return ComponentFailure(code);
  }
  return FromCode(ZAQCheck(engine_envelope, chunk->data, chunk->size, chunk->is_last, session_,
                           &config_, options_.count != 0 ? &options_ : nullptr,
                           converted ? &lists_ : nullptr));
}

obx::result_t CZAQSession::DoRecheck(const CheckParams& params) {
  bool converted = false;
  if (const obx::result_t r = ConvertUserLists(params.user_lists, &converted); obx::Failed(r)) {
    return r;
  }
  ToEngineConfig(params, config_);
  ZAQFilterCheckOptions local{};
  if (!params.options.empty()) {
    void* block = nullptr;
    const size_t bytes = sizeof(ZAQFilterCheckOption) * params.options.size();
    if (obx::Succeeded(host_allocator()->Allocate(bytes, &block)) && block != nullptr) {
      local.pairs = static_cast<ZAQFilterCheckOption*>(block);
      for (size_t i = 0; i < params.options.size(); ++i) {
        local.pairs[i] = {static_cast<int32_t>(params.options[i].id),
                          static_cast<int32_t>(params.options[i].value)};
      }
      local.count = static_cast<uint32_t>(params.options.size());
    }
  }
  uint32_t code = ZaqUseMassMail(session_, params.mass_mail_disabled == 0);
  if (code == 0) {
    code = ZAQRecheck(session_, &config_, local.count != 0 ? &local : nullptr,
                      converted ? &lists_ : nullptr);
  }
  host_allocator()->Free(local.pairs);
  return FromCode(code);
}

obx::result_t CZAQSession::Check(const Envelope* envelope, const DataChunk* chunk,
                                 const CheckParams* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::Check", 0,
               [&] { return DoCheck(envelope, chunk, *params); });
}

obx::result_t CZAQSession::Check(const EnvelopeV1* envelope, const DataChunk* chunk,
                                 const CheckParamsV2* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::Check", 0, [&] {
    const CheckParams converted = ToCheckParams(*params);
    if (envelope != nullptr) ToEnvelope(*envelope, older_envelope_);
    return DoCheck(envelope != nullptr ? &older_envelope_ : nullptr, chunk, converted);
  });
}

obx::result_t CZAQSession::Check(const EnvelopeV1* envelope, const DataChunk* chunk,
                                 const CheckParamsV1* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  const CheckParams converted = ToCheckParams(*params);
  if (envelope != nullptr) ToEnvelope(*envelope, older_envelope_);
  return DoCheck(envelope != nullptr ? &older_envelope_ : nullptr, chunk, converted);
}

obx::result_t CZAQSession::Recheck(const CheckParams* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::Recheck", 0, [&] { return DoRecheck(*params); });
}
obx::result_t CZAQSession::Recheck(const CheckParamsV2* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::Recheck", 0,
               [&] { return DoRecheck(ToCheckParams(*params)); });
}
obx::result_t CZAQSession::Recheck(const CheckParamsV1* params) {
  if (params == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::Recheck", 0,
               [&] { return DoRecheck(ToCheckParams(*params)); });
}

obx::result_t CZAQSession::CheckNext(const DataChunk* chunk) {
  if (chunk == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return FromCode(ZAQCheckNext(chunk->data, chunk->size, chunk->is_last, session_));
}

obx::result_t CZAQSession::IsCheckNextNeeded(bool* out) {
  if (session_ == nullptr || out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  uint32_t value = 0;
  const uint32_t code = ZAQIsCheckNextNeeded(session_, &value);
  if (code == 0) *out = value != 0;
  return FromCode(code);
}

// --- Results

obx::result_t CZAQSession::GetResult(SessionResult& out) {
  return Guard("zaq_engine::CZAQSession::GetResult", 0, [&]() -> obx::result_t {
    ZAQCheckResult* r = nullptr;
    if (const uint32_t code = ZAQGetResult(session_, &r); code != 0) return ComponentFailure(code);
    if (r == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_DATA);
    if (r->method != nullptr) out.method.assign(r->method);
    out.status = r->status;
    out.rate = r->rate;
    AssignTexts(out.header_lines, r->lines, r->line_count);
    AssignTexts(out.header_lists[0], r->white_phrases, r->white_phrase_count);
    AssignTexts(out.header_lists[1], r->black_phrases, r->black_phrase_count);
    AssignTexts(out.header_lists[2], r->white_emails, r->white_email_count);
    AssignTexts(out.header_lists[3], r->black_emails, r->black_email_count);
    Resize(out.option_results, r->option_results != nullptr ? r->option_result_count : 0);
    for (size_t i = 0; i < out.option_results.size(); ++i) out.option_results[i] = r->option_results[i];
    out.quarantine = r->quarantine != 0;
    return kComponentOk;
  });
}

obx::result_t CZAQSession::SrvGetResult(ServiceResult& out) {
  return Guard("zaq_engine::CZAQSession::SrvGetResult", 0, [&]() -> obx::result_t {
    ZAQSrvCheckResult* r = nullptr;
    if (const uint32_t code = ZAQSrvGetResult(session_, &r); code != 0) {
      return ComponentFailure(code);
    }
    if (r == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_DATA);
    if (r->category_text != nullptr) out.category_text.assign(r->category_text);
    if (r->image_sample != nullptr) {
      AssignBytes(out.image_sample, r->image_sample->text, r->image_sample->length);
      out.image_sample_type = static_cast<uint32_t>(r->image_sample->type);
    } else {
      Resize(out.image_sample, 0);
      out.image_sample_type = 0;
    }
    out.category = static_cast<uint32_t>(r->category);
    out.register98 = static_cast<uint32_t>(r->register98);
    if (r->worked_term_count != 0 && r->worked_terms != nullptr) {
      Resize(out.category_terms, r->worked_term_count);
      Resize(out.term_digests, r->worked_term_count);
      for (size_t i = 0; i < out.category_terms.size(); ++i) {
        CopyCategoryTerm(r->worked_terms[i], out.category_terms[i]);
        if (r->worked_term_digests != nullptr) {
          std::memcpy(out.term_digests[i].bytes, r->worked_term_digests[i], 16);
        }
      }
    }
    const auto copy_terms = [](const ZAQTermHit* items, uint32_t count,
                               vector_t<MatchedTerm>& into) {
      if (count == 0 || items == nullptr) return;
      Resize(into, count);
      for (size_t i = 0; i < into.size(); ++i) CopyMatchedTerm(items[i], into[i]);
    };
    copy_terms(r->recent_terms, r->recent_term_count, out.first_matched_terms);
    copy_terms(r->outside_terms, r->outside_term_count, out.second_matched_terms);
    if (r->executed_rule_count != 0 && r->executed_rules != nullptr) {
      Resize(out.executed_rules, r->executed_rule_count);
      for (size_t i = 0; i < out.executed_rules.size(); ++i) {
        AssignText(out.executed_rules[i].rule, r->executed_rules[i].rule_id);
        out.executed_rules[i].weight = static_cast<uint32_t>(r->executed_rules[i].weight);
      }
    }
    if (r->checksum_count != 0 && r->checksums != nullptr) {
      Resize(out.tagged_blocks, r->checksum_count);
      for (size_t i = 0; i < out.tagged_blocks.size(); ++i) {
        out.tagged_blocks[i].tag = static_cast<uint32_t>(r->checksums[i].type);
        std::memcpy(out.tagged_blocks[i].bytes, r->checksums[i].checksum, 16);
      }
    }
    return kComponentOk;
  });
}

obx::result_t CZAQSession::CopyMimeInfo(uint32_t code, const ZAQSrvMIMEInfo* info, MimeInfo& out) {
  if (code != 0) return ComponentFailure(code);
  if (info == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_DATA);
  if (info->subject_length != 0) AssignBytes(out.subject, info->subject, info->subject_length);
  out.body_size = static_cast<uint32_t>(info->body_size);
  out.text_size = static_cast<uint32_t>(info->total_text_size);
  std::memcpy(out.image_statistics, &info->jpg_count, sizeof(out.image_statistics));
  if (info->part_count != 0 && info->parts != nullptr) {
    Resize(out.parts, info->part_count);
    for (size_t i = 0; i < out.parts.size(); ++i) ConvertPart(info->parts[i], out.parts[i]);
  }
  if (info->url_count != 0 && info->urls != nullptr) AssignTexts(out.urls, info->urls, static_cast<uint32_t>(info->url_count));
  return kComponentOk;
}

obx::result_t CZAQSession::SrvGetMIMEInfoFromLastCheck(MimeInfo& out) {
  return Guard("zaq_engine::CZAQSession::SrvGetMIMEInfoFromLastCheck", 0, [&] {
    ZAQSrvMIMEInfo* info = nullptr;
    const uint32_t code = ZAQSrvGetMIMEInfoFromLastCheck(session_, &info);
    return CopyMimeInfo(code, info, out);
  });
}

obx::result_t CZAQSession::SrvGetMIMEInfoFromMIME(const char* message, uint32_t size,
                                                  MimeInfo& out) {
  return Guard("zaq_engine::CZAQSession::SrvGetMIMEInfoFromMIME", 0, [&] {
    ZAQSrvMIMEInfo* info = nullptr;
    const uint32_t code = ZAQSrvGetMIMEInfoFromMIME(session_, message, size, &info);
    return CopyMimeInfo(code, info, out);
  });
}

obx::result_t CZAQSession::SrvTermlikeLemmatizeText(const LemmatizeRequest* request, int language,
                                                    ByteVector& out) {
  if (request == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::SrvTermlikeLemmatizeText", 0, [&]() -> obx::result_t {
    char* result = nullptr;
    uint64_t length = 0;
    const uint32_t code = ZAQSrvTermlikeLemmatizeText(session_, request->text, &result, &length,
                                                      request->option_a, request->option_b,
                                                      request->option_c, language,
                                                      request->option_d);
    if (code != 0) return ComponentFailure(code);
    try {
      AssignBytes(out, result, length);
    } catch (...) {
      ZAQFree(&record_, result);
      throw;
    }
    ZAQFree(&record_, result);
    return kComponentOk;
  });
}

obx::result_t CZAQSession::SrvTermlikeLemmatizeText(const LemmatizeRequestV1* request,
                                                    int language, ByteVector& out) {
  if (request == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  const LemmatizeRequest full{request->text, request->option_a, request->option_b,
                              request->option_c, 0};
  return SrvTermlikeLemmatizeText(&full, language, out);
}

obx::result_t CZAQSession::SetSpamProbability(unsigned char probability, const uint32_t* ids,
                                              uint64_t count) {
  return Guard("zaq_engine::CZAQSession::SetSpamProbability", ComponentFailure(ZAQ_ERROR_UNSPECIFIED),
               [&] { return FromCode(ZaqSetSpamProbability(session_, probability, ids, count)); });
}

obx::result_t CZAQSession::GetLuaState(void** out) {
  if (NoSession("GetLuaState")) return ComponentFailure(ZAQ_ERROR_ENGINE_INIT);
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  return Guard("zaq_engine::CZAQSession::GetLuaState", ComponentFailure(ZAQ_ERROR_UNSPECIFIED),
               [&]() -> obx::result_t {
                 ZAQSrvCheckResult* r = nullptr;
                 const uint32_t code = ZAQSrvGetResult(session_, &r);
                 if (code == 0) *out = r != nullptr ? r->lua : nullptr;
                 return FromCode(code);
               });
}

obx::result_t CZAQSession::GetParsedDomainsFromLastCheck(vector_t<ParsedDomains>& out) {
  if (NoSession("GetParsedDomainsFromLastCheck")) return ComponentFailure(ZAQ_ERROR_ENGINE_INIT);
  return Guard("zaq_engine::CZAQSession::GetParsedDomainsFromLastCheck",
               ComponentFailure(ZAQ_ERROR_UNSPECIFIED),
               [&] { return FromCode(ZaqGetExtractedDomains(session_, out)); });
}

obx::result_t CZAQSession::GetAuthResultsFromLastCheck(ZaqAuthResults& results) {
  if (NoSession("GetAuthResultsFromLastCheck")) return ComponentFailure(ZAQ_ERROR_ENGINE_INIT);
  return Guard("zaq_engine::CZAQSession::GetAuthResultsFromLastCheck",
               ComponentFailure(ZAQ_ERROR_UNSPECIFIED),
               [&] { return FromCode(ZaqGetAuthResults(session_, results)); });
}

obx::result_t CZAQSession::GetLuaStatisticsInfoFromLastCheck(string_t& out) {
  if (NoSession("GetLuaStatisticsInfoFromLastCheck")) return ComponentFailure(ZAQ_ERROR_ENGINE_INIT);
  return Guard("zaq_engine::CZAQSession::GetLuaStatisticsInfoFromLastCheck",
               ComponentFailure(ZAQ_ERROR_UNSPECIFIED),
               [&] { return FromCode(ZaqGetLuaStatisticsInfo(session_, out)); });
}

// --- Parsed entities

obx::result_t CZAQSession::FetchEntities(const char* message, uint32_t size, bool given,
                                         IParsedEntityIterator** out) {
  if (out == nullptr || (given && (message == nullptr || size == 0))) {
    return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  *out = nullptr;
  return Guard("zaq_engine::CZAQSession::GetParsedEntitiesIterator", 0, [&]() -> obx::result_t {
    Component<zaq_engine558::ParsedEntityIterator>* iterator = nullptr;
    const obx::result_t created =
        Component<zaq_engine558::ParsedEntityIterator>::Create(locator(), &iterator);
    if (obx::Failed(created)) return created;
    if (entities_ != nullptr && entity_count_ != 0) FreeMimeEntities(session_, entities_, entity_count_);
    entities_ = nullptr;
    entity_count_ = 0;
    const uint32_t code =
        given ? ZAQSrvGetMimeEntitiesFromMIME(session_, message, size, &entities_, &entity_count_)
              : ZAQSrvGetMimeEntitiesFromLastCheck(session_, &entities_, &entity_count_);
    if (code != 0) {
      iterator->Release();
      return ComponentFailure(code);
    }
    iterator->SetSession(this);
    const obx::result_t r = iterator->QueryInterface(obx::IObject::iid, reinterpret_cast<void**>(out));
    iterator->Release();
    return r;
  });
}

obx::result_t CZAQSession::GetParsedEntitiesIterator(const char* message, uint32_t size,
                                                     IParsedEntityIterator** out) {
  return FetchEntities(message, size, true, out);
}

obx::result_t CZAQSession::GetParsedEntitiesIterator(IParsedEntityIterator** out) {
  return FetchEntities(nullptr, 0, false, out);
}

namespace zaq_engine558 {

void ParsedEntityIterator::SetSession(CZAQSession* session) {
  session_object_ = obx::Ptr<zaq_engine::IZAQSession>(session);
  session_ = session;
}

void* ParsedEntityIterator::FindPart(obx::iid_t iid) {
  return iid == obx::IObject::iid ? static_cast<IParsedEntityIterator*>(this) : nullptr;
}

obx::result_t ParsedEntityIterator::Next(IParsedEntity** out) {
  if (out == nullptr) return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  *out = nullptr;
  if (session_ == nullptr || index_ >= session_->entity_count()) return kComponentOk;
  return CreateParsedEntity(out);
}

obx::result_t ParsedEntityIterator::CreateParsedEntity(IParsedEntity** out) {
  return Guard("zaq_engine::zaq_engine558::ParsedEntityIterator::CreateParsedEntity", 0,
               [&]() -> obx::result_t {
                 Component<ParsedEntity>* entity = nullptr;
                 const obx::result_t created = Component<ParsedEntity>::Create(locator(), &entity);
                 if (obx::Failed(created)) return created;
                 ContentEntity* part = index_ < session_->entity_count()
                                           ? session_->entities()[index_]
                                           : nullptr;
                 ++index_;
                 const obx::result_t r = entity->Init(this, session_->handle(), part);
                 if (obx::Failed(r)) {
                   entity->Release();
                   return r;
                 }
                 const obx::result_t q =
                     entity->QueryInterface(obx::IObject::iid, reinterpret_cast<void**>(out));
                 entity->Release();
                 return q;
               });
}

void* ParsedEntity::FindPart(obx::iid_t iid) {
  return iid == obx::IObject::iid ? static_cast<IParsedEntity*>(this) : nullptr;
}

template <typename Element, typename Convert>
obx::result_t ParsedEntity::DoGetInfo(
    uint32_t (EngineInterface::*operation)(ZAQSessionImpl*, ContentEntity*, ZAQSrvMIMEPartInfo**,
                                           uint64_t*),
    const char* log_name, vector_t<Element>& into, Convert&& convert) {
  return Guard("zaq_engine::zaq_engine558::ParsedEntity::DoGetInfo", 0, [&]() -> obx::result_t {
    Resize(into, 0);
    ZAQSrvMIMEPartInfo* records = nullptr;
    uint64_t count = 0;
    const uint32_t code = CallEngine(session_, operation, session_, part_, &records, &count);
    if (code != 0) {
      ZAQLogError(u"%hs: error %d", log_name, static_cast<int>(code));
      return ComponentFailure(code);
    }
    ZAQLogInfo(u"%hs: error %d", log_name, 0);
    try {
      Resize(into, records != nullptr ? static_cast<size_t>(count) : 0);
      for (size_t i = 0; i < into.size(); ++i) convert(records[i], into[i]);
    } catch (...) {
      if (records != nullptr && count != 0) FreeMimePartsInfo(session_, records, count);
      throw;
    }
    if (records != nullptr && count != 0) FreeMimePartsInfo(session_, records, count);
    return kComponentOk;
  });
}

obx::result_t ParsedEntity::Init(IParsedEntityIterator* iterator, ZAQSessionImpl* session,
                                 ContentEntity* part) {
  if (iterator == nullptr || session == nullptr || part == nullptr) {
    return ComponentFailure(ZAQ_ERROR_INVALID_ARGUMENT);
  }
  iterator_ = obx::Ptr<IParsedEntityIterator>(iterator);
  session_ = session;
  part_ = part;
  obx::result_t r = DoGetInfo(&EngineInterface::GetMIMEInfoFromMimeEntity,
                              "ZAQSrvGetMIMEInfoFromMimeEntity", mime_, ConvertPart);
  if (obx::Failed(r)) return r;
  r = DoGetInfo(&EngineInterface::GetDataUrlInfoFromMimeEntity,
                "ZAQSrvGetDataUrlInfoFromMimeEntity", data_urls_, ConvertPart);
  if (obx::Failed(r)) return r;
  r = DoGetInfo(&EngineInterface::GetKwy2InfoFromMimeEntity, "ZAQSrvGetKwy2InfoFromMimeEntity",
                kwy2_, ConvertKwy2);
  return obx::Failed(r) ? r : kComponentOk;
}

obx::result_t ParsedEntity::GetParsedMimeInfo(vector_t<MimePartInfo>& out) {
  return Guard("zaq_engine::zaq_engine558::ParsedEntity::GetParsedMimeInfo", 0, [&] {
    vector_t<MimePartInfo> copy(mime_);
    out = std::move(copy);
    return kComponentOk;
  });
}
obx::result_t ParsedEntity::GetParsedDataUrlInfo(vector_t<MimePartInfo>& out) {
  return Guard("zaq_engine::zaq_engine558::ParsedEntity::GetParsedDataUrlInfo", 0, [&] {
    vector_t<MimePartInfo> copy(data_urls_);
    out = std::move(copy);
    return kComponentOk;
  });
}
obx::result_t ParsedEntity::GetKWY2Info(vector_t<Kwy2Info>& out) {
  return Guard("zaq_engine::zaq_engine558::ParsedEntity::GetKWY2Info", 0, [&] {
    vector_t<Kwy2Info> copy(kwy2_);
    out = std::move(copy);
    return kComponentOk;
  });
}

}  // namespace zaq_engine558

}  // namespace zaq_adapter
