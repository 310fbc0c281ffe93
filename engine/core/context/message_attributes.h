// The attribute store of one message: named texts that the engine and the rules set, with the
// size attributes set once the message is parsed and the expansion of "${NAME}" references.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/context/message_registers.h"
#include "foundation/containers/unique_strings_buffer.h"
#include "zaq/check_config.h"
#include "zaq/envelope.h"
#include "zaq/loader.h"

// One merged per-check option.
struct MergedOption {
  uint32_t id;
  int32_t value;
};

// What SetMsgAttributes reads from the content interpreter; may throw ZAQErrorException.
class MessageSizeSource {
 public:
  virtual ~MessageSizeSource() = default;
  virtual bool IsParsed() = 0;
  virtual uint64_t GetMsgSize() = 0;
  virtual uint64_t GetMsgBodySize() = 0;
};

class MessageAttributes {
 public:
  static constexpr uint32_t kNameHashBits = 10;
  // First pools sized for a usual message (about 40 names in 640 bytes, values in 150); the
  // 128 SMTP flags or the rules' own attributes grow them by the usual steps.
  static constexpr uint64_t kNamePoolBytes = 1024;
  static constexpr uint64_t kValuePoolBytes = 512;

  // Throws ZAQErrorException 3 when the stores cannot be made.
  MessageAttributes(const ZAQAllocator* allocator, const MessageRegisters* registers,
                    MessageSizeSource* sizes = nullptr);
  MessageAttributes(const MessageAttributes&) = delete;
  MessageAttributes& operator=(const MessageAttributes&) = delete;
  ~MessageAttributes();

  // A null value removes the attribute (true whether or not it was there).
  bool SetAttribute(const char* name, const char* value);
  // Runs SetMsgAttributes first; the text stays valid until the next change of the store.
  const char* GetAttribute(const char* name);
  bool DelAttribute(const char* name);
  void DelAllAttributes();

  bool SetAttributeUnsigned(const char* name, uint32_t value);
  bool SetAttributeSigned(const char* name, int32_t value);
  // "INTERNAL_ATTRIBUTE_<id>" per option; 1 for null options, 3 on the first failure.
  uint32_t SetOptionsAttributes(const MergedOption* options, size_t count);
  // "SMTP_ANALIZER_FLAG_<i>" = 0 or 1 for the 128 flags of the envelope's SMTP result; 2 when
  // there is none or it does not decode, 3 when an attribute cannot be set.
  uint32_t SetSmtpAnalyzerFlags(const ZAQEnvelope* envelope);
  // helo_name, mail_from and FROM, client_name, client_address, rcpts_to from the envelope (may
  // be null), then os, ZAQ_VERSION (from the engine interface of the context), system_name and
  // ZAQ_PLGS_VERSION. 28 without the engine's version, 3 when something could not be stored.
  // Without log, no line is written. versions_copied: the store copied the four after the
  // envelope's from one that SetVersionAttributes gave them (for this context): only their
  // lines are written.
  uint32_t SetEnvelopeAttributes(const ZAQEnvelope* envelope, const LoaderContext* context,
                                 bool log = true, bool versions_copied = false);
  // os, ZAQ_VERSION, system_name and ZAQ_PLGS_VERSION, as SetEnvelopeAttributes sets them
  // after the envelope's: 28 without the engine's version, 3 when one could not be stored.
  uint32_t SetVersionAttributes(const LoaderContext* context, bool log = true);
  // The lines of SetEnvelopeAttributes alone, for a store that copied the attributes it set
  // from this envelope and context.
  void LogEnvelopeAttributes(const ZAQEnvelope* envelope, const LoaderContext* context) const;
  // One attribute per field, named like it, with a debug line each when log is set; false
  // when the last one could not be set.
  bool SetCheckConfigAttributes(const ZAQCheckConfig* config, bool log = true);
  // The debug lines of SetCheckConfigAttributes alone, for a store that copied its attributes.
  static void LogCheckConfigAttributes(const ZAQCheckConfig* config);
  // A store that holds nothing yet takes every attribute of other (and its system name);
  // false, with nothing changed, when it holds something or memory is short.
  bool CopyFrom(const MessageAttributes& other);
  // The text at the low 28 bits of id in the option-string blob, expanded; null without a blob
  // or when the offset gives no NUL-terminated text inside it.
  const char* GetOptionString(const char* blob, size_t blob_size, uint32_t id);
  // "message_size" and "msg_body_size", once, after the message is parsed.
  uint32_t SetMsgAttributes();

  // The text with its first "${NAME}" replaced (REG<n>, RATE or an attribute); the copy lives
  // as long as the store. On failure the text itself comes back.
  const char* ConvertStringForAttributes(const char* text);

  // The value without running SetMsgAttributes.
  const char* FindAttribute(const char* name) const;
  const UniqueStringsBuffer& names() const { return m_names; }
  const UniqueStringsBuffer& values() const { return m_values; }
  bool msg_attributes_set() const { return m_msg_attributes_set; }
  // The system-name text SetEnvelopeAttributes formed (empty before).
  const char* system_name() const { return m_system_name; }
  void set_size_source(MessageSizeSource* sizes) { m_sizes = sizes; }
  // Empty again, as a new store, for the next message of a session, read with that message's
  // registers and sizes; false without memory.
  bool Reset(const MessageRegisters* registers, MessageSizeSource* sizes);
  // Reset followed by CopyFrom(from), keeping the store's blocks where they fit; *copied
  // tells whether the copy was made (else the store is empty, its system name too).
  bool Reset(const MessageRegisters* registers, MessageSizeSource* sizes,
             const MessageAttributes& from, bool* copied);

 private:
  struct ExpandedText;
  void FreeExpanded();
  // The lines of SetVersionAttributes, with the texts the store holds.
  void LogVersionAttributes(const LoaderContext* context) const;
  // The attributes of SetVersionAttributes and the system name gone again.
  void DropVersionAttributes();
  // A copy that lives as long as the store.
  const char* KeepText(const char* head, size_t head_length, const char* middle,
                       size_t middle_length, const char* tail);

  const ZAQAllocator* m_allocator;
  const MessageRegisters* m_registers;
  MessageSizeSource* m_sizes;
  UniqueStringsBuffer m_names;
  UniqueStringsBuffer m_values;
  // Each expanded text is a block of its own, so earlier results stay valid.
  ExpandedText* m_expanded = nullptr;
  bool m_msg_attributes_set = false;
  char m_system_name[100] = {};
};
