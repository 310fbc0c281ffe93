// A session: everything a stream of message checks on one database keeps from one message to
// the next. A session belongs to one calling thread at a time and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/context/msg_check_context.h"
#include "engine/core/context/spam_probability.h"
#include "engine/content/spoof_checker.h"
#include "engine/core/database/database.h"
#include "engine/scripting/lua_session.h"
#include "foundation/core/memory.h"
#include "foundation/mpool/pool_arena.h"
#include "zaq/engine_interface.h"
#include "zaq/hostseek.h"
#include "zaq/imq.h"

namespace engine {

constexpr size_t kKwy2MapPathLength = sizeof(Kwy2Client::map_path) / sizeof(char16_t);

struct Session {
  ZAQDataBaseImpl* database;
  ZAQCheckCallbacks* callbacks;  // the session's copy
  ZAQHostSeek* resolver;
  bool resolver_owned;
  ZAQFilterCheckOptions* session_options;  // the database defaults, made once
  content_filter* filter;
  Hostseek::IResolver* async_resolver;  // the EngineSession's
  const ZAQEnvelope* envelope;
  ContentInterpreter* interpreter;
  const ZAQCheckConfig* config;
  ZAQFilterCheckOptions* check_options;
  bool check_options_owned;
  const ZAQBWLists* lists;
  ZAQCheckResult result;
  ZAQSrvCheckResult srv_result;
  void* mime_info;
  ZAQMsgCheckContext* context;
  SpamProbabilityRecord* spam_probability;
  void* dkim_parser;
  Kwy2Client kwy2_client;  // zero at creation; map_path holds the second map path
  LuaSession* lua;  // the EngineSession's
  void* provider_proxy;
  void* ostrel_context;
  bool mass_mail;
  IMQLibrary* image_library;
  void* ip_analyzer;
  fstorage* storage_clone;
  void* shingles_searcher;  // the EngineSession's
  uspoofing::Checker* spoof_checker;
  // The message in the interpreter: a Check began it, the last chunk completed it.
  bool message_started;
  bool message_complete;
  void* dkim_keys;  // Dkim::KeyCache: the public keys parsed in this session
  // The message attributes of the last check configuration, which each new message context
  // copies while the configuration stays the same.
  MessageAttributes* config_attributes;
  ZAQCheckConfig config_attributes_of;
  // The merged options whose attributes config_attributes holds as well (none: it holds the
  // configuration's alone); a copy in the session's allocator.
  MergedOption* config_attributes_options;
  size_t config_attributes_option_count;
  bool config_attributes_have_options;
  // config_attributes with the attributes of an envelope after them, made once a second
  // message came with an envelope equal to the one before; envelope_key is that envelope as
  // EnvelopeKey writes it (a block of envelope_key_size bytes in the session's allocator).
  MessageAttributes* envelope_attributes;
  unsigned char* envelope_key;
  size_t envelope_key_size;
  // config_attributes with the four version attributes after them (SetVersionAttributes), made
  // once a context got them, for the loader context that version_key names.
  MessageAttributes* version_attributes;
  unsigned char* version_key;
  size_t version_key_size;
  // What dies with the message: the content interpreter, its parser and content model, and
  // the message context's own blocks, cut from the session's allocator and dropped at once
  // when the next message begins.
  PoolArena* message_arena;
  // The memory of the message context and of the content interpreter, kept from message to
  // message: each message's object is built in it and ended in place.
  void* context_block;
  void* interpreter_block;
  // What the user-list operations found, kept for the next message and cleared by it.
  UserListFinds* user_list_finds;
  // The attribute store, emptied for each message.
  MessageAttributes* message_attributes;
  // The block of the result lines' texts and the room of result.lines, kept from check to
  // check while they stay small (result.lines[0] is the block while there are lines).
  char* result_line_block;
  size_t result_line_block_capacity;
  uint32_t result_line_capacity;
  // The block of the method text (result.method points at it once a verdict is built), kept
  // from check to check: the text is a header value, no longer than a header line.
  char* method_block;
  size_t method_block_capacity;
};

class EngineSession : public AbstractEngineType<Session> {
 public:
  // Throws ZAQErrorException when the Lua session cannot be made.
  EngineSession(const ZAQAllocator* allocator, LoaderContext* context, database::Database* db,
                void* environment, void* service_locator);
  ~EngineSession() override;
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  Session* Get() override { return &m_session; }

  // 0, or the code of the failure with nothing stored.
  static uint32_t CreateEngineSession(EngineSession** out, const ZAQAllocator* allocator,
                                      LoaderContext* context, database::Database* db,
                                      void* environment, void* service_locator);

 private:
  // The extras, the Lua session and the asynchronous resolver, each once.
  void ReleaseParts();
  Session m_session;
  Hostseek::IResolver* m_async_resolver = nullptr;
  ZAQHeld<LuaSession> m_lua{};
  void* m_extras = nullptr;  // the locator reference and the shingles searcher
};

// The session behind a handle, or null.
Session* SessionOf(const ZAQSessionImpl* handle);
EngineSession* EngineSessionOf(const ZAQSessionImpl* handle);
database::Database* DatabaseOf(const ZAQDataBaseImpl* handle);

// The engine interface's operations on sessions; codes of the error table. Check, CheckNext,
// Recheck, SessionCreate and SessionDestroy may throw; their callers catch. A SessionCreate
// that cannot make the session object leaves *out null; a later failure leaves the holder
// there for SessionDestroy.
uint32_t SessionCreate(LoaderContext* context, const ZAQDataBaseImpl* database,
                       const ZAQCheckCallbacks* callbacks, ZAQSessionImpl** out);
uint32_t SessionDestroy(LoaderContext* context, ZAQSessionImpl* session);
uint32_t Check(LoaderContext* context, const ZAQEnvelope* envelope, const char* data,
               uint32_t size, uint32_t is_last, ZAQSessionImpl* session,
               const ZAQCheckConfig* config, const ZAQFilterCheckOptions* options,
               const ZAQBWLists* lists);
uint32_t CheckNext(LoaderContext* context, const char* data, uint32_t size, uint32_t is_last,
                   ZAQSessionImpl* session);
uint32_t IsCheckNextNeeded(const ZAQSessionImpl* session, uint32_t* out);
uint32_t Recheck(LoaderContext* context, ZAQSessionImpl* session, const ZAQCheckConfig* config,
                 const ZAQFilterCheckOptions* options, const ZAQBWLists* lists);
uint32_t GetResult(const ZAQSessionImpl* session, ZAQCheckResult** out);
uint32_t GetSrvResult(const ZAQSessionImpl* session, ZAQSrvCheckResult** out);
uint32_t UseMassMail(ZAQSessionImpl* session, bool on);
uint32_t SetSpamProbability(ZAQSessionImpl* session, unsigned char probability,
                            const uint32_t* ids, uint64_t count);

// MIME descriptions of the session's last message or of a message given here, the entity
// lists and part records, and the hash-lookup checksums of a text sample.
uint32_t GetMIMEInfoFromLastCheck(ZAQSessionImpl* session, ZAQSrvMIMEInfo** out);
uint32_t GetMIMEInfoFromMIME(LoaderContext* context, ZAQSessionImpl* session, const char* mime,
                             uint32_t size, ZAQSrvMIMEInfo** out);
// further and further_length: a second text of the sample, handed to the filtration plug-in.
uint32_t GetKWYChecksumsFromSample(LoaderContext* context, ZAQSessionImpl* session,
                                   const char* sample, uint32_t size, const char* further,
                                   int further_length, char** out, uint64_t* count);
uint32_t SendKWYChecksums(LoaderContext* context, ZAQSessionImpl* session, const char* entries,
                          uint64_t count, uint32_t timeout_s, int kind, uint16_t* value);
uint32_t GetMimeEntitiesFromLastCheck(ZAQSessionImpl* session, ContentEntity*** out,
                                      uint64_t* count);
uint32_t GetMimeEntitiesFromMIME(LoaderContext* context, ZAQSessionImpl* session,
                                 const char* mime, uint64_t size, ContentEntity*** out,
                                 uint64_t* count);
// kind 0: the entity's MIME part; 1: its data: URL parts.
uint32_t GetPartsInfoFromMimeEntity(ZAQSessionImpl* session, ContentEntity* entity, uint32_t kind,
                                    ZAQSrvMIMEPartInfo** out, uint64_t* count);
uint32_t FreeMimePartsInfo(const ZAQAllocator* allocator, ZAQSrvMIMEPartInfo* parts,
                           uint64_t count);
uint32_t FreeMimeEntities(ZAQSessionImpl* session, ContentEntity** entities, uint64_t count);
// The session's description record and everything in it.
void FreeMimeInfo(Session& session, const ZAQAllocator* allocator);
// Every description step on, every other switch off.
const ZAQCheckConfig& DescriptionConfig();

// Results the rule program gives after a check. They may throw; the engine interface catches.
uint32_t GetDmarcAuthResult(ZAQSessionImpl* session, zaq_engine::DmarcResult& out);
uint32_t GetSpfAuthResult(ZAQSessionImpl* session, zaq_engine::SpfResult& out);
uint32_t GetDkimAuthResults(ZAQSessionImpl* session, zaq_engine::DkimResultList& out);
uint32_t GetParsedDomains(ZAQSessionImpl* session, zaq_engine::ParsedDomainList& out);
uint32_t GetLuaStatisticsInfo(ZAQSessionImpl* session, obx::types::string_t& out);

// Inner steps, for the tests.
uint32_t ResetContext(LoaderContext* context, ZAQSessionImpl* handle);
// The content interpreter of a message, in the session's message arena; null without memory.
ContentInterpreter* MakeInterpreter(Session& s, LoaderContext* context);
// Destroys the message context and the interpreter it reads, then drops the arena; the
// caller ends the rules' boxes of the message first.
void DestroyInterpreter(Session& s, const ZAQAllocator* allocator);
// Ends the message context in its block (nothing when there is none).
void EndMessageContext(Session& s);
// Frees what the session keeps for its messages once their objects have ended.
void FreeMessageBlocks(Session& s, const ZAQAllocator* allocator);
// Frees the session's DKIM parser (nothing when there is none).
void DestroyDkimParser(Session& s, const ZAQAllocator* allocator);
void DestroyDkimKeys(Session& s, const ZAQAllocator* allocator);
void DestroyConfigAttributes(Session& s, const ZAQAllocator* allocator);
uint32_t RunCheck(LoaderContext* context, ZAQSessionImpl* handle, bool new_message);
// What a new message check context is made with besides the session's own parts.
struct MessageContextParams {
  const ZAQEnvelope* envelope = nullptr;
  const ZAQCheckConfig* config = nullptr;
  const ZAQBWLists* lists = nullptr;
  const MergedOption* options = nullptr;
  size_t option_count = 0;
  const char16_t* map_path = nullptr;  // the cloud hash-lookup map
  // The attributes of config made beforehand (may be null: the context sets them itself),
  // with those of options too when options_in_config_attributes.
  const MessageAttributes* config_attributes = nullptr;
  bool options_in_config_attributes = false;
  // config_attributes holds those of the envelope as well, or only the four version ones.
  bool envelope_in_config_attributes = false;
  bool versions_in_config_attributes = false;
};
// Replaces the session's message check context by a new one over its message; 0 or the
// construction status.
uint32_t MakeMessageContext(Session& session, const ZAQAllocator* allocator,
                            LoaderContext* context, const MessageContextParams& params);
// The first 64 bytes of a matched-term record with its two texts copied; false when a copy
// could not be made (that text stays null).
bool CopyTermHit(const ZAQAllocator* allocator, const TermRecord& record, ZAQTermHit& hit);
// spent_ms: what the DKIM hashing of the message took of the check's time limit.
uint32_t PerformCheck(Session& session, const ZAQAllocator* allocator, lua_State* state, uint64_t spent_ms = 0);
// archive_cut: a limit cut an archive the rules read; the verdict gets a line saying so, as
// it does when the parser's size cap cut the message.
uint32_t BuildCheckResult(Session& session, const ZAQAllocator* allocator, bool archive_cut = false);
uint32_t BuildServiceResult(Session& session, const ZAQAllocator* allocator,
                            LoaderContext* context);
void FreeCheckResult(Session& s, const ZAQAllocator* allocator);
void FreeServiceResult(ZAQSrvCheckResult& result, const ZAQAllocator* allocator);

// Check options.
ZAQFilterCheckOptions* ConvertOptions2CheckOptions(const ZAQAllocator* allocator,
                                                   const ZAQFilterOptions* options);
void FreeCheckOptions(const ZAQAllocator* allocator, ZAQFilterCheckOptions* options);
uint32_t ResetSessionOptions(ZAQSessionImpl* handle, const ZAQFilterCheckOptions* per_check);
void PassOptionsToLua(lua_State* state, const ZAQFilterCheckOptions* options);
// The session options with every pair of the list in force laid over them by id; 3 without
// memory.
uint32_t MergeCheckOptions(const ZAQFilterCheckOptions* session_options,
                           const ZAQFilterCheckOptions* in_force,
                           std::vector<MergedOption, StdAllocator<MergedOption>>& out);

}  // namespace engine
