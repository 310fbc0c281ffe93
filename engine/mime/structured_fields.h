// The three structured fields that decide how an entity is treated: Content-Type,
// Content-Disposition and Content-Transfer-Encoding, with their parameters.
#pragma once

#include "engine/mime/decoded_words.h"
#include "engine/mime/field_list.h"
#include "engine/mime/mime_keywords.h"
#include "zaq/allocator.h"

class ParametrizedField {
 public:
  static constexpr int kTextSize = 256;  // type, subtype, disposition and encoding texts

  explicit ParametrizedField(const ZAQAllocator* allocator);
  virtual ~ParametrizedField();
  ParametrizedField(const ParametrizedField&) = delete;
  ParametrizedField& operator=(const ParametrizedField&) = delete;

  // A negative length means up to the NUL; a null text empties the field.
  virtual void parse(const char* text, int length);
  virtual void get_value_text(char* buffer, int capacity);
  virtual const char* get_param(const char* name);
  virtual const char* get_param_at(const char** value, int index);
  // The value decoded as for header fields: the raw value when it has no encoded word;
  // the iterator, when given, walks its words. Not NUL-terminated: use length.
  virtual const unsigned char* get_param_decoded(int* length, const char* name,
                                                 DecWordsIterator* it);
  virtual const char* get_param_decoded_at(int* length, const unsigned char** value,
                                           DecWordsIterator* it, int index);

  const MimeFieldList& params() const { return params_; }

 protected:
  void ClearParams();
  // Reads "name=value" pairs up to the end; values longer than value_limit are cut.
  void ReadParameters(class HeaderTokenizer* tokenizer, int value_limit);
  // RFC 2231: "name*" and the pieces "name*0", "name*1*", ... become one parameter "name"
  // with the percent-decoded value, which wins over a plain "name"; a charset it names is
  // that of one decoded word spanning the value, so readers convert it as an encoded word.
  void MergeExtendedParameters();
  void DecodeParameterWords();

  MimeFieldList params_;
  DecodedWordsStore decoded_;
  const ZAQAllocator* allocator_;

 private:
  const unsigned char* Decoded(int* length, const char* raw, int entry, DecWordsIterator* it);
};

class MimeContentType : public ParametrizedField {
 public:
  explicit MimeContentType(const ZAQAllocator* allocator);
  ~MimeContentType() override;

  void parse(const char* text, int length) override;
  // "type/subtype", the type alone, or the empty text when the buffer is too small.
  void get_value_text(char* buffer, int capacity) override;
  virtual const char* get_charset();
  const char* get_boundary();

  int type_code = 0;
  int subtype_code = 0;
  char type_text[kTextSize] = {};
  char subtype_text[kTextSize] = {};
};

class MimeContentDisposition : public ParametrizedField {
 public:
  explicit MimeContentDisposition(const ZAQAllocator* allocator);
  ~MimeContentDisposition() override;

  void parse(const char* text, int length) override;

  int code = 0;
  char text[kTextSize] = {};
};

class MimeCte : public ParametrizedField {
 public:
  explicit MimeCte(const ZAQAllocator* allocator);
  ~MimeCte() override;

  void parse(const char* text, int length) override;

  int code = 0;
  char text[kTextSize] = {};
};
