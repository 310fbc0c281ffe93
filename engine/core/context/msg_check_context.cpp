/*
 * Prepares one message for the rule program: it copies the configuration, collects received
 * addresses, part file names and body offsets, and fills the attribute store. The constructor
 * stores a failure code in m_status and stops there, although a failing attribute store throws
 * instead. Its order matters, because GetIPS, run from AddMimeData, reads the configuration
 * through m_config. ResetForRecheck takes the same object through a second check under another
 * configuration, dropping cached DNS results and addresses only when settings they depend on
 * changed. Content entities reach the rules through wrappers that the iterator owns.
 */
#include "engine/core/context/msg_check_context.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <new>

#include "engine/cloud/transport/cloud_transport_client.h"
#include "engine/content/url_domain.h"
#include "engine/mime/decoded_words.h"
#include "engine/mime/mime_entity.h"
#include "engine/mime/mime_keywords.h"
#include "engine/mime/received_field.h"
#include "engine/mime/structured_fields.h"
#include "foundation/core/errors.h"
#include "foundation/codec/ipaddr.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/msg_check_context.cpp", 1);

namespace {

// Stands in for a missing configuration while the bases are built; the constructor body then
// refuses the message.
const ZAQCheckConfig kNoConfig{};

// The base initializers read switches before the constructor body can test in.config, so this has
// to give a valid reference even for null.
const ZAQCheckConfig& ConfigOf(const MsgCheckInputs& in) {
  return in.config != nullptr ? *in.config : kNoConfig;
}

const ZAQAllocator* AllocatorOf(const MsgCheckInputs& in) {
  return ZAQResolveAllocator(in.callbacks != nullptr ? in.callbacks->allocator : nullptr);
}

// Without an arena these blocks come from the ordinary allocator, so whatever is made through
// m_arena must still be released one by one, as the destructor does with m_ce_iterator.
const ZAQAllocator* ArenaOf(const MsgCheckInputs& in) {
  return in.arena != nullptr ? in.arena : AllocatorOf(in);
}

// 0.0.0.0, 255.255.255.255, 127/8, 10/8, 172.16/12 and 192.168/16.
bool IsLocalOrSpecialV4(uint32_t a) {
  // The value is in host order with the first octet on top. For the 172.16/12 test, a second octet
  // of 20 gives 0xAC14...., which masks to 0xAC100000 and matches; 32 gives 0xAC20...., which does
  // not.
  return a == 0 || a == 0xFFFFFFFFu || (a >> 24) == 127 || (a >> 24) == 10 ||
         (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}


// Registry key (its address) of the text "MinLongShinglesCount".
char g_min_long_shingles_name_key;

// A check finds a handful of user-list entries: small hashes keep the per-message cost low.
constexpr uint32_t kUserListFoundBits = 6;
// Most messages find nothing in the user lists: a small first pool, grown by steps.
constexpr uint64_t kUserListFoundPool = 256;

// p1 becomes the top byte, so 10, 0, 0, 1 gives 0x0A000001, the form IsLocalOrSpecialV4 tests. The
// fifth field of the address takes no part.
uint32_t HostOrder(const ZAQIPAddress& ip) {
  return (uint32_t{ip.p1} << 24) | (uint32_t{ip.p2} << 16) | (uint32_t{ip.p3} << 8) | ip.p4;
}

}  // namespace

// ---- content-entity wrappers ----

const char* ContentEntityEx::get_original_headers(uint64_t* length) {
  MimeEntity* m = m_entity->get_mime_entity();
  if (m == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  const MimeBuffer& block = m->raw_headers();
  // With data present the length runs to the first NUL, which is what a reader of the returned C
  // string sees.
  if (length != nullptr) {
    *length = block.data != nullptr ? std::strlen(block.data)
                                    : static_cast<uint64_t>(block.length > 0 ? block.length : 0);
  }
  return block.data;
}

ContentEntityIteratorImpl::ContentEntityIteratorImpl(const ZAQAllocator* allocator,
                                                     ContentInterpreter* interpreter)
    : m_allocator(ZAQResolveAllocator(allocator)),
      m_interpreter(interpreter),
      m_wrappers(StdAllocator<ContentEntityEx*>(m_allocator)),
      m_by_entity(StdAllocator<std::pair<ContentEntity* const, ContentEntityEx*>>(m_allocator)) {
  // A null interpreter leaves m_current null, so GetNext returns before it would use
  // m_interpreter.
  m_current = m_interpreter != nullptr ? m_interpreter->get_root_entity() : nullptr;
}

ContentEntityIteratorImpl::~ContentEntityIteratorImpl() {
  // Frees the wrappers but not the entities behind them. Wrapper pointers still held by a caller
  // are invalid from here on.
  for (ContentEntityEx* w : m_wrappers) ZAQDelete(m_allocator, w);
}

// Rules may keep a wrapper past the next GetCEIterator, so wrappers live as long as the
// iterator; a later walk over the same entities hands out the same wrappers again.
IContentEntity* ContentEntityIteratorImpl::GetNext() {
  // Once the end is reached, further calls keep returning null until Reset.
  if (m_current == nullptr) return nullptr;
  ContentEntityEx* wrapper = nullptr;
  // On a repeated walk in the same order, position k holds the wrapper of the k-th entity, so no
  // lookup is needed. A position past the end of the list takes the other branch too, which means
  // the very first call already creates the table, empty, and new wrappers are added to it as they
  // are made.
  if (m_position < m_wrappers.size() && m_wrappers[m_position]->entity() == m_current) {
    wrapper = m_wrappers[m_position];
  } else {
    // Walks in the order of the first meet the wrappers in the list: the table of them by
    // entity is made at the first walk that leaves that order, and kept up from then on.
    try {
      if (!m_by_entity_made) {
        for (ContentEntityEx* made : m_wrappers) m_by_entity.emplace(made->entity(), made);
        m_by_entity_made = true;
      }
    } catch (const std::bad_alloc&) {
      // Drops a half-filled table. m_by_entity_made is still false, so a later call fills it again
      // from the whole list.
      m_by_entity.clear();
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    // An entity met before at another position gets its old wrapper back, so one entity does not
    // end up with two.
    if (auto found = m_by_entity.find(m_current); found != m_by_entity.end()) wrapper = found->second;
  }
  if (wrapper == nullptr) {
    try {
      // Grown by doubling: room for one more each time would copy the array per part.
      if (m_wrappers.size() == m_wrappers.capacity()) m_wrappers.reserve(2 * m_wrappers.size() + 16);
    } catch (const std::bad_alloc&) {
      throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
    }
    // Made only after room was reserved: push_back then has nothing to allocate and cannot throw,
    // so the new wrapper is owned by the list at once and cannot leak.
    wrapper = new (m_allocator) ContentEntityEx(m_current);
    m_wrappers.push_back(wrapper);
    if (m_by_entity_made) {
      try {
        m_by_entity.emplace(m_current, wrapper);
      } catch (const std::bad_alloc&) {
        throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
      }
    }
  }
  // Position and entity advance together, and only once the wrapper is in hand. After an exception
  // above, the walk still stands at the same entity.
  ++m_position;
  m_current = m_interpreter->get_next_entity(m_current);
  return wrapper;
}

void ContentEntityIteratorImpl::Reset() {
  m_current = m_interpreter != nullptr ? m_interpreter->get_root_entity() : nullptr;
  // The wrapper list is kept; going back to 0 lets the next walk match it from the start.
  m_position = 0;
}

// ---- construction ----

UserListFinds::UserListFinds(const ZAQAllocator* allocator)
    : black_phrases(allocator, nullptr, kUserListFoundBits, kUserListFoundPool),
      white_phrases(allocator, nullptr, kUserListFoundBits, kUserListFoundPool),
      black_emails(allocator, nullptr, kUserListFoundBits, kUserListFoundPool),
      white_emails(allocator, nullptr, kUserListFoundBits, kUserListFoundPool) {}

ZAQMsgCheckContext::FindsHolder::FindsHolder(UserListFinds* given, const ZAQAllocator* allocator)
    : finds(given), owner(nullptr) {
  // owner is set only for a set built here. The destructor deletes through it, so a set borrowed
  // from the session is left alone.
  if (finds == nullptr) {
    finds = new (allocator) UserListFinds(allocator);
    owner = allocator;
  }
}

ZAQMsgCheckContext::AttributesHolder::AttributesHolder(MessageAttributes* given,
                                                       const ZAQAllocator* allocator,
                                                       const MessageRegisters* registers,
                                                       MessageSizeSource* sizes,
                                                       const MessageAttributes* copy_from)
    : attributes(given), owner(nullptr) {
  if (attributes == nullptr) {
    attributes = new (allocator) MessageAttributes(allocator, registers, sizes);
    owner = allocator;
    // A failed copy is not an error: copied stays false and the constructor then sets the
    // attributes one by one.
    copied = copy_from != nullptr && attributes->CopyFrom(*copy_from);
  } else if (copy_from != nullptr ? !attributes->Reset(registers, sizes, *copy_from, &copied)
                                  : !attributes->Reset(registers, sizes)) {
    // Raised while members are still being built, so it leaves the constructor as an exception.
    // The destructor body does not run then; the bases and members already built are destroyed by
    // the language.
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
}

ZAQMsgCheckContext::AttributesHolder::~AttributesHolder() {
  if (owner != nullptr) ZAQDelete(owner, attributes);
}

ZAQMsgCheckContext::FindsHolder::~FindsHolder() {
  if (owner != nullptr) ZAQDelete(owner, finds);
}

// Members are built in the order the class declares them, not the order listed here. m_arena and
// m_registers must stay declared before m_attributes_holder, which takes them, and each holder
// before the references bound to its contents (m_attributes and the four found tables); moving one
// below its user would hand out an unbuilt object.
ZAQMsgCheckContext::ZAQMsgCheckContext(const MsgCheckInputs& in)
    : InterpreterAPIEx(),
      CheckServices(in.loader_context, AllocatorOf(in), in.interpreter),
      KWYCheckContext(in.loader_context, in.callbacks, in.interpreter, in.first_map_path,
                      ConfigOf(in).cloud_transport_type == 2, ConfigOf(in).use_cloud_verdict == 1,
                      ConfigOf(in).use_cloud_notification == 1,
                      ConfigOf(in).cloud_verdict_timeout_in_ms, in.kwy2_session,
                      in.shingles_searcher),
      IMQCheckContext(in.image_base, in.interpreter, in.loader_context, AllocatorOf(in),
                      ConfigOf(in).use_IMQ != 0,
                      ConfigOf(in).use_ostrel != 0 ? in.ostrel : nullptr, in.image_library),
      DNSCheckContext(in.loader_context, AllocatorOf(in),
                      in.callbacks != nullptr ? in.callbacks->resolver : nullptr,
                      in.async_resolver, in.dns_source, in.envelope,
                      DNSCheckContext::SwitchesOf(ConfigOf(in))),
      CFLibCheckContext(in.loader_context, AllocatorOf(in), in.interpreter, in.filter, in.config,
                        ConfigOf(in).use_ostrel != 0 ? in.ostrel : nullptr),
      m_arena(ArenaOf(in)),
      m_option_strings(in.option_strings),
      m_database_aux(in.database_aux),
      m_envelope(in.envelope),
      m_lua(in.lua),
      m_ostrel(in.ostrel),
      m_local_store(in.local_store),
      m_spoof_checker(in.spoof_checker),
      m_cloud_callbacks(in.callbacks != nullptr ? in.callbacks->cloud : nullptr),
      m_ips(StdAllocator<uint8_t>(m_arena)),
      m_ips6(StdAllocator<uint8_t>(m_arena)),
      m_name_pool(StdAllocator<char>(m_arena)),
      m_name_offsets(StdAllocator<uint32_t>(m_arena)),
      m_body_offsets(StdAllocator<int32_t>(m_arena)),
      m_cf_results_given(StdAllocator<const void*>(m_arena)),
      // The rules' ids live as long as the context, which ends before its arena is dropped.
      m_executed(m_arena),
      // The configuration's attributes as the session made them for it: a copy costs less
      // than setting each (not made for a context that refuses its missing configuration).
      m_attributes_holder(in.attributes, m_arena, &m_registers, this,
                          in.config != nullptr ? in.config_attributes : nullptr),
      m_attributes(*m_attributes_holder.attributes),
      m_headers(m_arena, in.loader_context),
      m_finds(in.finds, m_allocator),
      m_black_phrases_found(m_finds.finds->black_phrases),
      m_white_phrases_found(m_finds.finds->white_phrases),
      m_black_emails_found(m_finds.finds->black_emails),
      m_white_emails_found(m_finds.finds->white_emails),
      m_add_buffer_to_lua(in.add_buffer_to_lua),
      m_lua_session(in.lua_session) {
  if (in.config == nullptr) {
    // Nothing to copy: refuse rather than check with made-up switches.
    ZAQLogError(u"ZAQMsgCheckContext: no check configuration");
    m_status = ZAQ_ERROR_INVALID_ARGUMENT;
    return;
  }
  // m_config points to the context's own copy, which ResetForRecheck later overwrites in place.
  // Until the next line it is null and GetIPS would return ZAQ_ERROR_INVALID_ARGUMENT, so both
  // lines must come before AddMimeData.
  m_config_copy = *in.config;
  m_config = &m_config_copy;
  // Nothing else was in the store before the copy, and no name of the copied attributes is
  // set by anything else here, so the store ends as if they were set in their turn.
  const bool config_copied = m_attributes_holder.copied;

  MimeEntity* root = m_interpreter != nullptr ? m_interpreter->parser().get_root_entity() : nullptr;
  if (!m_headers.AddOldHeaders(root)) {
    ZAQLogError(u"ZAQMsgCheckContext: AddOldHeaders error");
    m_status = ZAQ_ERROR_INTERNAL;
    return;
  }
  if (uint32_t n = AddMimeData(); n != 0) {
    ZAQLogError(u"ZAQMsgCheckContext: AddMimeData error (%d)", static_cast<int>(n));
    m_status = n;
    return;
  }
  // options_in_config_attributes counts only if the copy succeeded; after a failed copy the store
  // lacks the options and they are set here.
  if (in.options != nullptr && !(config_copied && in.options_in_config_attributes)) {
    if (uint32_t n = SetOptionsAttributes(in.options, in.option_count); n != 0) {
      ZAQLogError(u"ZAQMsgCheckContext: SetOptionsAttributes error (%d)", static_cast<int>(n));
      m_status = n;
      return;
    }
  }
  // Also empties the user-list finds, which may still hold those of the previous message when the
  // session lends them.
  if (uint32_t n = Reconfigure(in.lists); n != 0) {
    ZAQLogError(u"ZAQMsgCheckContext: Reconfigure error (%d)", static_cast<int>(n));
    m_status = n;
    return;
  }
  // Set after att_number, or copied before it: the names differ and no lookup depends on
  // their order.
  if (config_copied && in.envelope_in_config_attributes) {
    // The values are already in the store, so they are only logged. If the copy failed, neither
    // flag is honoured and the last branch sets the envelope attributes in full.
    m_attributes.LogEnvelopeAttributes(m_envelope, m_loader_context);
  } else if (config_copied && in.versions_in_config_attributes) {
    m_attributes.SetEnvelopeAttributes(m_envelope, m_loader_context, true, true);
  } else {
    SetEnvelopeAttributes();
  }
  if (config_copied) {
    MessageAttributes::LogCheckConfigAttributes(m_config);
  } else {
    SetCheckConfigAttributes();
  }
  SetSmtpAnalyzerFlags();
  // A message past the parser's size cap is judged on what was parsed; the rules are told.
  if (m_interpreter != nullptr && m_interpreter->parser().limited()) {
    m_message_cut = true;
    SetAttributeUnsigned(kMessageCutAttribute, 1);
  }
  if (uint32_t n = MakeCloudClient(); n != 0) {
    m_status = n;
    return;
  }
  // Out of Lua memory here would leave the constructor with its blocks unreleased.
  try {
    ReadMinLongShinglesCount();
  } catch (const ZAQErrorException& e) {
    m_status = static_cast<uint32_t>(e.code());
  }
}

ZAQMsgCheckContext::~ZAQMsgCheckContext() {
  // The client and the statistics go back to m_allocator, the iterator to m_arena, so code that
  // creates them must use the same allocators. The holders release the attribute store and the
  // finds after this body, when the members are destroyed.
  if (m_cloud_client != nullptr) ZAQDelete(m_allocator, m_cloud_client);
  if (m_ce_iterator != nullptr) ZAQDelete(m_arena, m_ce_iterator);
  ZAQFree(m_allocator, m_statistics);
}

void ZAQMsgCheckContext::ReadMinLongShinglesCount() {
  if (m_lua == nullptr) return;
  // The name is kept in the registry: a text that the rules never use would otherwise be made
  // and collected again at every message.
  lua_pushlightuserdata(m_lua, &g_min_long_shingles_name_key);
  lua_rawget(m_lua, LUA_REGISTRYINDEX);
  // On the first use in this Lua state the lookup gives nil. It is popped, the text is stored
  // under the key's address, and the text is pushed again, so both paths reach the next lookup
  // with just the name on top.
  if (lua_type(m_lua, -1) != LUA_TSTRING) {
    lua_pop(m_lua, 1);
    lua_pushlightuserdata(m_lua, &g_min_long_shingles_name_key);
    lua_pushliteral(m_lua, "MinLongShinglesCount");
    lua_rawset(m_lua, LUA_REGISTRYINDEX);
    lua_pushliteral(m_lua, "MinLongShinglesCount");
  }
  // Raw: a metatable the rules put on the globals must not run here.
  lua_rawget(m_lua, LUA_GLOBALSINDEX);
  // lua_isnumber is also true for a string that converts to a number.
  if (lua_isnumber(m_lua, -1)) {
    const lua_Number n = lua_tonumber(m_lua, -1);
    // The upper bound is 2 to the power 64, the first double that does not fit uint64_t;
    // converting it or a negative such as -1 would be undefined. NaN fails both comparisons. A
    // fraction is cut, so 12.7 sets 12; a refused value leaves the count as it was.
    if (n >= 0 && n < 18446744073709551616.0) set_min_long_shingles_count(static_cast<uint64_t>(n));
  }
  // The raw lookup replaced the name by its value, so one pop leaves the Lua stack as it was
  // found.
  lua_pop(m_lua, 1);
}

uint32_t ZAQMsgCheckContext::Reconfigure(ZAQBWLists* lists) {
  m_lists = lists;
  for (UniqueStringsBuffer* found : {&m_black_phrases_found, &m_white_phrases_found,
                                     &m_black_emails_found, &m_white_emails_found}) {
    // The first table that cannot be cleared ends the call, before a DNS checker is made.
    if (uint32_t n = found->Clear(); n != 0) return n;
  }
  if (use_DNS()) return CreateDnsCheckerContext(lists);
  return 0;
}

uint32_t ZAQMsgCheckContext::ResetForRecheck(const MergedOption* options, size_t option_count,
                                             const ZAQCheckConfig* config, ZAQBWLists* lists) {
  // m_config is null when construction refused a missing configuration; such a context cannot be
  // rechecked.
  if (config == nullptr || m_config == nullptr) {
    ZAQLogError(u"ZAQMsgCheckContext::ResetForRecheck: no check configuration");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  ZAQFree(m_allocator, m_statistics);
  // Nulled at once because several returns follow before new statistics could be stored, and the
  // destructor would otherwise free the block twice.
  m_statistics = nullptr;
  // A reference to the live copy, not a snapshot: the comparisons with the new configuration must
  // stay above the assignment to *m_config, after which both sides would be equal.
  const ZAQCheckConfig& old = *m_config;
  // DNS results survive a recheck when none of these settings changed. A new setting that affects
  // the DNS outcome has to be added here, or stale results would be kept.
  if (old.use_SPF != config->use_SPF || old.use_DNS != config->use_DNS ||
      old.use_SURBL != config->use_SURBL ||
      old.use_SURBL_default_list != config->use_SURBL_default_list ||
      old.use_DNSBL != config->use_DNSBL ||
      old.use_DNSBL_default_list != config->use_DNSBL_default_list ||
      old.DNS_timeout_in_ms != config->DNS_timeout_in_ms) {
    MarkDNSNotRun();
  }
  if (old.received_headers_limit != config->received_headers_limit ||
      old.ips_offset != config->ips_offset) {
    // GetIPS returns early while the count is non-zero. Without this, raising the limit from 5 to
    // 10 would keep the addresses extracted under 5.
    m_ip_count = 0;
    m_client = ClientAddress{};
  }
  // Comes before Reconfigure, which asks use_DNS() to decide whether a checker is built from the
  // lists.
  DNSReconfigure(*config);
  if (uint32_t n = Reconfigure(lists); n != 0) {
    ZAQ_ERROR_INDICATION_LINE(336);
    return n;
  }
  // Changed filtration settings set the category attribute again.
  if (SetFilterOptions(*config)) m_category_set = false;
  IMQReconfigure(*config);
  ResetKwyState(*config);
  if (options != nullptr) {
    if (uint32_t n = SetOptionsAttributes(options, option_count); n != 0) {
      ZAQ_ERROR_INDICATION_LINE(356);
      return n;
    }
  }
  m_executed.clear();
  *m_config = *config;
  // Reads through m_config, so it has to follow the assignment of the new configuration.
  SetCheckConfigAttributes();
  m_cloud_sent = false;
  if (uint32_t n = MakeCloudClient(); n != 0) return n;
  // The received addresses follow the new limit and offset.
  return GetIPS();
}

// ---- attributes ----

bool ZAQMsgCheckContext::SetAttribute(const char* name, const char* value) {
  return m_attributes.SetAttribute(name, value);
}
const char* ZAQMsgCheckContext::GetAttribute(const char* name) {
  return m_attributes.GetAttribute(name);
}
bool ZAQMsgCheckContext::DelAttribute(const char* name) { return m_attributes.DelAttribute(name); }
void ZAQMsgCheckContext::DelAllAttributes() { m_attributes.DelAllAttributes(); }
uint32_t ZAQMsgCheckContext::SetOptionsAttributes(const MergedOption* options, size_t count) {
  return m_attributes.SetOptionsAttributes(options, count);
}
uint32_t ZAQMsgCheckContext::SetEnvelopeAttributes() {
  return m_attributes.SetEnvelopeAttributes(m_envelope, m_loader_context);
}
bool ZAQMsgCheckContext::SetCheckConfigAttributes() {
  return m_attributes.SetCheckConfigAttributes(m_config);
}
uint32_t ZAQMsgCheckContext::SetSmtpAnalyzerFlags() {
  return m_attributes.SetSmtpAnalyzerFlags(m_envelope);
}
bool ZAQMsgCheckContext::SetAttributeUnsigned(const char* name, uint32_t value) {
  return m_attributes.SetAttributeUnsigned(name, value);
}
bool ZAQMsgCheckContext::SetAttributeSigned(const char* name, int32_t value) {
  return m_attributes.SetAttributeSigned(name, value);
}

// HasDNSWork gives this same answer, so a message without a root entity is reported as having no
// DNS work.
bool ZAQMsgCheckContext::IsParsed() {
  return m_interpreter != nullptr && m_interpreter->get_root_entity() != nullptr;
}

// ---- message data at construction ----

uint32_t ZAQMsgCheckContext::AddMimeData() {
  if (m_interpreter == nullptr) {
    ZAQLogError(u"AddMimeData: No mimeparser");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  MimeEntity* root = m_interpreter->parser().get_root_entity();
  if (root == nullptr) {
    ZAQLogError(u"AddMimeData: Unable to get main mime part");
    return ZAQ_ERROR_INVALID_ARGUMENT;
  }
  // Run before the walk; an error here ends the call with no name, offset or part count recorded.
  if (uint32_t n = GetIPS(); n != 0) {
    ZAQLogError(u"AddMimeData: GetIPS error (%i)", static_cast<int>(n));
    return n;
  }
  uint32_t code = 0;
  try {
    // An explicit stack instead of recursion, so deeply nested parts do not use up the call stack.
    EntityWalkStack stack(m_arena);
    stack.Push(root);
    while (code == 0 && !stack.Empty()) {
      MimeEntity* entity = stack.Pop();
      // First child and next sibling are pushed without a test, so the null links of leaves and
      // last siblings are dropped here.
      if (entity == nullptr) continue;
      const int64_t offset = entity->body_offset;
      // One entry for each visited entity, in walk order. An offset outside int32_t, such as
      // 3000000000, is kept as -1 so that the later entries do not shift.
      m_body_offsets.push_back(offset < INT32_MIN || offset > INT32_MAX ? -1
                                                                        : static_cast<int32_t>(offset));
      MimeContentType* type = entity->get_content_type();
      MimeContentDisposition* disposition = entity->get_content_disposition();
      // All four places are tried and nothing removes duplicates: a part with "name" in its type
      // and "filename" in its disposition adds two entries, even for equal texts. The chain stops
      // at the first non-zero code.
      if ((code = AddFilenameFromParam(type, "name")) != 0 ||
          (code = AddFilenameFromParam(type, "filename")) != 0 ||
          (code = AddFilenameFromParam(disposition, "name")) != 0 ||
          (code = AddFilenameFromParam(disposition, "filename")) != 0) {
        break;
      }
      // Counts each part that is not multipart, text bodies included: a multipart message with one
      // text and one document gives 2.
      if (type->type_code != MIME_TYPE_MULTIPART) ++m_attachment_count;
      // In a tree each entity but the root is the first child or the next sibling of exactly one
      // other, so these two links reach each part once.
      stack.Push(entity->get_first_child());
      stack.Push(entity->get_next_sibling());
    }
  } catch (const std::bad_alloc&) {
    ZAQ_ERROR_INDICATION_LINE(1809);
    code = ZAQ_ERROR_NO_MEMORY;
  } catch (const ZAQErrorException& e) {
    code = static_cast<uint32_t>(e.code());
  }
  if (code != 0) ZAQ_ERROR_INDICATION_LINE(1862);
  ZAQLogDebug(u"AddMimeData: mime data was added");
  ZAQLogFlood(u"Msg attribute att_num = %d", m_attachment_count);
  // Set after a failed walk as well, with the number of parts counted so far.
  SetAttributeSigned("att_number", m_attachment_count);
  return code;
}

uint32_t ZAQMsgCheckContext::AddFilenameFromParam(ParametrizedField* field, const char* name) {
  DecWordsIterator words_of_value;
  DecWordsIterator* words = &words_of_value;
  int length = 0;
  // Fills words with the encoded words found in the value. Their count decides below between
  // conversion to UTF-8 and taking the parameter as it stands.
  const unsigned char* value = field->get_param_decoded(&length, name, words);
  uint32_t code = 0;
  if (words->GetCount() > 0 && value != nullptr) {
    TEStringA utf8(m_arena);
    if (ConvertWords2UTF8(m_loader_context, value, length, words, utf8, kCharsetKoi8r)) {
      if ((code = AddFilename(utf8.c_str(), static_cast<size_t>(utf8.size()) + 1)) != 0) {
        ZAQ_ERROR_INDICATION_LINE(1920);
      }
    } else {
      // A name that cannot be converted is skipped, not reported: code stays 0 and the walk goes
      // on to the next parameter.
      ZAQ_ERROR_INDICATION_LINE(1926);
      ZAQLogError(u"ZAQMsgCheckContext::AddFilename,ConvertWords2UTF8: convert failure. "
                  u"Skipping string.");
    }
  } else if (const char* raw = field->get_param(name); raw != nullptr) {
    // No encoded words: the bytes are stored without conversion. A parameter that is absent adds
    // nothing and returns 0.
    if ((code = AddFilename(raw, std::strlen(raw) + 1)) != 0) ZAQ_ERROR_INDICATION_LINE(1897);
  }
  return code;
}

// Names lie end to end in m_name_pool, each closed by a NUL, and m_name_offsets holds their
// starts. Adding "a.txt" and then "b.gif" gives offsets 0 and 6 and a pool of 12 bytes. Offsets
// are used rather than pointers because growth of the pool moves its bytes.
uint32_t ZAQMsgCheckContext::AddFilename(const char* bytes, size_t length_with_nul) {
  const size_t offset = m_name_pool.size();
  // The start of a name has to fit the 32-bit offsets.
  if (offset > UINT32_MAX) return ZAQ_ERROR_NO_MEMORY;
  try {
    // The terminator is left out here and appended separately, so length_with_nul must be at least
    // 1; 0 would put the end of the range before its start.
    m_name_pool.insert(m_name_pool.end(), bytes, bytes + length_with_nul - 1);
    m_name_pool.push_back('\0');
  } catch (const std::bad_alloc&) {
    // Shrinking needs no memory, so this takes back a name without its terminator even when none
    // is left.
    m_name_pool.resize(offset);
    ZAQ_ERROR_INDICATION_LINE(1938);
    return ZAQ_ERROR_NO_MEMORY;
  }
  try {
    m_name_offsets.push_back(static_cast<uint32_t>(offset));
  } catch (const std::bad_alloc&) {
    // Without its offset the name could not be found, so its bytes are removed and pool and
    // offsets stay in step.
    m_name_pool.resize(offset);
    ZAQ_ERROR_INDICATION_LINE(1944);
    return ZAQ_ERROR_NO_MEMORY;
  }
  ZAQLogDebug(u"AddFilename: filename was added");
  return 0;
}

uint32_t ZAQMsgCheckContext::GetIPS() {
  // m_ip_count counts IPv4 addresses only. A message with none of them, or with IPv6 ones alone,
  // is therefore read again at each call.
  if (m_ip_count != 0 && !m_ips.empty()) return 0;
  if (m_config == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
  uint32_t limit = m_config->received_headers_limit;
  // Bounds what the parser may write into the fixed records array, so kMaxReceivedIps must not
  // fall below 1000. It also holds m_ips to 5000 bytes.
  if (limit > 1000) limit = 1000;
  if (limit == 0) {
    ZAQLogDebug(u"Received headers limit passed from config == 0. No ips will be extracted");
    m_ip_count = 0;
    m_client = ClientAddress{};
    // The envelope alone gives the client address.
    limit = 0;
  }
  ReceivedIp records[kMaxReceivedIps];
  int n = 0;
  if (limit > 0) {
    try {
      // Room for the case that all the records are IPv4, 5 bytes each. Only the first m_ip_count
      // of them are meaningful afterwards.
      m_ips.assign(static_cast<size_t>(limit) * 5, 0);
    } catch (const std::bad_alloc&) {
      ZAQLogError(u"GetIPS: no memory");
      return ZAQ_ERROR_NO_MEMORY;
    }
    n = m_interpreter->parser().get_received_ips(records, static_cast<int>(limit));
    // A negative answer is treated as no addresses, not as an error.
    if (n < 0) n = 0;
  }
  m_client = ClientAddress{};
  if (m_envelope != nullptr) {
    const uint32_t v4 = HostOrder(m_envelope->client_address);
    // IPv4 has precedence. The envelope's IPv6 address is looked at only when the IPv4 one is
    // local or special, which includes all zeros; if both are unsuitable, kind stays 0.
    if (!IsLocalOrSpecialV4(v4)) {
      m_client.kind = 4;
      m_client.v4 = m_envelope->client_address;
    } else if (!is_special_ipv6(m_envelope->client_address_v6.p)) {
      m_client.kind = 16;
      std::memcpy(m_client.v6, m_envelope->client_address_v6.p, 16);
    }
  }
  // Replaces the whole selection by record k. An IPv4 record holds its address in host order in
  // address[0], so the top byte becomes the first octet; IPv6 bytes are copied as they lie.
  auto take = [&](int k) {
    const ReceivedIp& r = records[k];
    m_client = ClientAddress{};
    if (r.is_ipv6) {
      m_client.kind = 16;
      std::memcpy(m_client.v6, r.address, 16);
    } else {
      m_client.kind = 4;
      const uint32_t a = r.address[0];
      m_client.v4 = ZAQIPAddress{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                 static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0};
    }
  };
  const uint32_t c = m_config->ips_offset;
  // The offset counts hops from the client, and a usable envelope address is hop 0. With one,
  // offset 1 takes record 0 and offset 3 needs three records and takes record 2. Without one,
  // record 0 is itself hop 0, so offset 1 takes record 1 and offset 3 needs four records. With too
  // few records the selection stays as it was.
  if (n > 0 && c != 0) {
    const bool from_envelope = m_client.kind != 0;
    if (from_envelope && static_cast<uint32_t>(n) >= c) {
      take(static_cast<int>(c - 1));
    } else if (!from_envelope && static_cast<uint32_t>(n) > c) {
      take(static_cast<int>(c));
    }
  }
  // Reached without a usable envelope address when the offset is 0 or too large: the first
  // received address is then the client, whatever its kind.
  if (m_client.kind == 0 && n > 0) take(0);
  uint32_t count = 0;
  // Appended to below, so leftovers of an earlier call must go first; the m_ips slots are
  // overwritten by index instead.
  m_ips6.clear();
  for (int k = 0; k < n; ++k) {
    if (records[k].is_ipv6) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(records[k].address);
      try {
        m_ips6.insert(m_ips6.end(), bytes, bytes + 16);
      } catch (const std::bad_alloc&) {
        ZAQLogError(u"GetIPS: no memory");
        return ZAQ_ERROR_NO_MEMORY;
      }
      continue;
    }
    const uint32_t a = records[k].address[0];
    // Indexed by count, not k, so the IPv4 records stay packed. Of four records with an IPv6 one
    // second, three are written, at byte offsets 0, 5 and 10.
    uint8_t* out = m_ips.data() + static_cast<size_t>(count) * 5;
    out[0] = static_cast<uint8_t>(a >> 24);
    out[1] = static_cast<uint8_t>(a >> 16);
    out[2] = static_cast<uint8_t>(a >> 8);
    out[3] = static_cast<uint8_t>(a);
    out[4] = 0;
    ++count;
  }
  // Stored only after the last step that can fail. A call that ran out of memory leaves the count
  // at 0, so the next one extracts again instead of returning early.
  m_ip_count = count;
  if (count > 0) {
    ZAQLogDebug(u"GetIPS: %d ips extracted", static_cast<int>(count));
  } else {
    ZAQLogDebug(u"GetIPS: no ips extracted");
  }
  return 0;
}
