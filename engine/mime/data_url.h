// RFC 2397 "data:" URLs found in HTML parts: the parser splits one URL into media type,
// parameters, base64 flag and payload; the record decodes the payload on demand.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/core/memory.h"
#include "zaq/allocator.h"

namespace wuq {

using DataURL_Bytes = std::vector<char, StdAllocator<char>>;
using DataURL_String = EngineString;
using DataURL_Params = std::vector<DataURL_String, StdAllocator<DataURL_String>>;

class DataURL_Record {
 public:
  explicit DataURL_Record(const ZAQAllocator* allocator);
  ~DataURL_Record();
  DataURL_Record(const DataURL_Record&) = delete;
  DataURL_Record& operator=(const DataURL_Record&) = delete;

  // Codes of the text before and after the first "/" of the media type.
  int get_type() const;
  int get_subtype() const;
  // The payload, base64-decoded when the URL said so; percent escapes are not decoded.
  // Throws std::bad_alloc when the copy cannot be made.
  DataURL_Bytes get_data() const;
  void add_param(const char* bytes, size_t n);

  const ZAQAllocator* allocator;
  DataURL_String media_type;
  DataURL_Params params;
  bool base64 = false;
  DataURL_Bytes data;
};

using DataURL_RecordPtr = std::shared_ptr<DataURL_Record>;

class DataURL_Parser_Interface {
 public:
  virtual ~DataURL_Parser_Interface() = default;
  // Empty when the span is not a valid data URL; never throws.
  virtual DataURL_RecordPtr Parse(const char* text, const char* end) = 0;
  virtual bool FindDataUrl(const char* text, const char* end) = 0;
};

class DataURL_Parser : public DataURL_Parser_Interface {
 public:
  class ParseError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  class ParseWarning : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  explicit DataURL_Parser(const ZAQAllocator* allocator);
  ~DataURL_Parser() override;

  DataURL_RecordPtr Parse(const char* text, const char* end) override;
  bool FindDataUrl(const char* text, const char* end) override;

  // The recognised media types, in the order they are tried.
  static const char* const kMediaTypes[];
  static const size_t kMediaTypeCount;

 private:
  DataURL_RecordPtr ParseUnguarded(const char* text, const char* end);
  void ReadMediaType();
  void ReadParameters();
  bool StartsWith(const char* literal) const;

  const ZAQAllocator* allocator_;
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;
  const char* media_type_ = nullptr;
  DataURL_String data_;
  DataURL_Params params_;
  bool not_base64_ = true;
};

}  // namespace wuq
