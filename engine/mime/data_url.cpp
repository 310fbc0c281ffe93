#include "engine/mime/data_url.h"

#include <cstring>

#include "engine/mime/mime_keywords.h"
#include "engine/mime/transfer_decoders.h"
#include "foundation/core/log.h"

namespace wuq {

const char* const DataURL_Parser::kMediaTypes[] = {
    "application/atom+xml",
    "application/EDIFACT",
    "application/EDI-X12",
    "application/javascript",
    "application/json",
    "application/msword",
    "application/octet-stream",
    "application/ogg",
    "application/pdf",
    "application/postscript",
    "application/soap+xml",
    "application/vnd.google-earth.kml+xml",
    "application/vnd.mozilla.xul+xml",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.oasis.opendocument.graphics",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/x-bittorrent",
    "application/x-dvi",
    "application/x-font-ttf",
    "application/x-gzip",
    "application/xhtml+xml",
    "application/x-javascript",
    "application/x-latex",
    "application/xml-dtd",
    "application/xop+xml:XOP",
    "application/x-pkcs12",
    "application/x-pkcs12",
    "application/x-pkcs7-certificates",
    "application/x-pkcs7-certificates",
    "application/x-pkcs7-certreqresp",
    "application/x-pkcs7-mime",
    "application/x-pkcs7-mime",
    "application/x-pkcs7-signature",
    "application/x-rar-compressed",
    "application/x-shockwave-flash",
    "application/x-stuffit",
    "application/x-tar",
    "application/x-tex",
    "application/x-woff",
    "application/x-www-form-urlencoded",
    "application/zip",
    "audio/aac",
    "audio/basic",
    "audio/L24",
    "audio/mp4",
    "audio/mpeg",
    "audio/ogg",
    "audio/vnd.rn-realaudio",
    "audio/vnd.wave",
    "audio/vorbis",
    "audio/webm",
    "audio/x-ms-wax",
    "audio/x-ms-wma",
    "image/gif",
    "image/jpeg",
    "image/pjpeg",
    "image/png",
    "image/svg+xml",
    "image/tiff",
    "image/vnd.microsoft.icon",
    "image/vnd.wap.wbmp",
    "message/http",
    "message/imdn+xml",
    "message/partial",
    "message/rfc822",
    "model/example",
    "model/iges",
    "model/mesh",
    "model/vrml",
    "model/x3d+binary",
    "model/x3d+vrml",
    "model/x3d+xml",
    "multipart/alternative",
    "multipart/encrypted",
    "multipart/form-data",
    "multipart/mixed",
    "multipart/related",
    "multipart/signed",
    "text/cmd",
    "text/css",
    "text/csv",
    "text/html",
    "text/javascript",
    "text/php",
    "text/plain",
    "text/x-jquery-tmpl",
    "text/xml",
    "video/3gpp2",
    "video/3gpp",
    "video/mp4",
    "video/mpeg",
    "video/ogg",
    "video/quicktime",
    "video/webm",
    "video/x-flv",
    "video/x-ms-wmv",
};
const size_t DataURL_Parser::kMediaTypeCount = sizeof kMediaTypes / sizeof kMediaTypes[0];

namespace {

constexpr const char kDefaultMediaType[] = "text/plain";
constexpr const char kParseName[] = "wuq::DataURL_Parser::Parse";

// Part of the media type before (part 0) or after (part 1) its first "/".
EngineString MediaTypePart(const EngineString& media_type, int part) {
  const size_t slash = media_type.find('/');
  EngineString result(media_type.get_allocator());
  if (part == 0) {
    result.assign(media_type, 0, slash == EngineString::npos ? media_type.size() : slash);
  } else if (slash != EngineString::npos) {
    result.assign(media_type, slash + 1, EngineString::npos);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------

DataURL_Record::DataURL_Record(const ZAQAllocator* a)
    : allocator(ZAQResolveAllocator(a)),
      media_type(kDefaultMediaType, StdAllocator<char>(allocator)),
      params(StdAllocator<DataURL_String>(allocator)),
      data(StdAllocator<char>(allocator)) {
  ZAQLogDebug(u"DataURL_Record c-tor()");
}

DataURL_Record::~DataURL_Record() = default;

int DataURL_Record::get_type() const { return lookup_mime_type(MediaTypePart(media_type, 0).c_str()); }

int DataURL_Record::get_subtype() const {
  return lookup_mime_subtype(MediaTypePart(media_type, 1).c_str());
}

DataURL_Bytes DataURL_Record::get_data() const {
  DataURL_Bytes copy(data);
  if (!base64) {
    ZAQLogWarning(u"%hs: Data isn't decoded because Hex is not supported yet.",
                  "wuq::DataURL_Record::get_data");
    return copy;
  }
  if (copy.empty()) return copy;
  const int length = copy.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX
                                                                   : static_cast<int>(copy.size());
  auto* bytes = reinterpret_cast<unsigned char*>(copy.data());
  const int decoded = mime_base64_decode(bytes, length, bytes, length);
  copy.resize(static_cast<size_t>(decoded));
  return copy;
}

void DataURL_Record::add_param(const char* bytes, size_t n) {
  params.emplace_back(bytes, n, StdAllocator<char>(allocator));
}

// ---------------------------------------------------------------------------------------

DataURL_Parser::DataURL_Parser(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)),
      data_(StdAllocator<char>(allocator_)),
      params_(StdAllocator<DataURL_String>(allocator_)) {
  ZAQLogDebug(u"DataURL_Parser c-tor()");
}

DataURL_Parser::~DataURL_Parser() { ZAQLogDebug(u"DataURL_Parser d-tor()"); }

bool DataURL_Parser::FindDataUrl(const char* text, const char* end) {
  if (text == nullptr || end == nullptr || end - text <= 5) return false;
  return std::memcmp(text, "data:", 5) == 0;
}

bool DataURL_Parser::StartsWith(const char* literal) const {
  const size_t n = std::strlen(literal);
  return static_cast<size_t>(end_ - cursor_) >= n && std::memcmp(cursor_, literal, n) == 0;
}

void DataURL_Parser::ReadMediaType() {
  for (size_t i = 0; i < kMediaTypeCount; ++i) {
    const char* type = kMediaTypes[i];
    const size_t n = std::strlen(type);
    if (static_cast<size_t>(end_ - cursor_) <= n || std::memcmp(cursor_, type, n) != 0) continue;
    const char after = cursor_[n];
    if (after != ';' && after != ',') continue;
    media_type_ = type;
    cursor_ += n;
    if (StartsWith(";") && !StartsWith(";base64")) ReadParameters();
    return;
  }
  ZAQLogDebug(u"isTypeSubtype: type didn't recognized, will use default: text/plain");
  media_type_ = kDefaultMediaType;
}

void DataURL_Parser::ReadParameters() {
  while (cursor_ < end_ && *cursor_ == ';' && !StartsWith(";base64")) {
    const char* start = cursor_ + 1;
    const char* stop = start;
    while (stop < end_ && *stop != ';' && *stop != ',') ++stop;
    const char* assign = static_cast<const char*>(std::memchr(start, '=', static_cast<size_t>(stop - start)));
    if (assign != nullptr &&
        std::memchr(assign + 1, '=', static_cast<size_t>(stop - assign - 1)) != nullptr) {
      throw ParseError("Unexpected multiple assigns in parameter");
    }
    if (assign == nullptr || assign == start || assign + 1 == stop) {
      cursor_ = start;  // the list ends inside this parameter
      return;
    }
    params_.emplace_back(start, static_cast<size_t>(stop - start), StdAllocator<char>(allocator_));
    cursor_ = stop;
  }
}

DataURL_RecordPtr DataURL_Parser::Parse(const char* text, const char* end) {
  try {
    return ParseUnguarded(text, end);
  } catch (const ParseWarning& e) {
    ZAQLogWarning(u"%hs: ParseError exception caught: %hs", kParseName, e.what());
  } catch (const ParseError& e) {
    ZAQLogError(u"%hs: ParseError exception caught: %hs", kParseName, e.what());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: Exception caught: %hs ", kParseName, e.what());
  } catch (...) {
    ZAQLogError(u"%hs: Unknown exception caught", kParseName);
  }
  return DataURL_RecordPtr();
}

DataURL_RecordPtr DataURL_Parser::ParseUnguarded(const char* text, const char* end) {
  not_base64_ = true;
  media_type_ = kDefaultMediaType;
  params_.clear();
  data_.clear();
  if (text == nullptr || end == nullptr || !(text < end)) throw std::runtime_error("Invalid arguments");
  cursor_ = text;
  end_ = end;
  if (!StartsWith("data:")) throw ParseError(std::string("Expecting ") + "data:");
  cursor_ += 5;

  ReadMediaType();
  if (cursor_ < end_ && *cursor_ == ';') {
    if (!StartsWith(";base64")) throw ParseError("Invalid parameter");
    cursor_ += 7;
    not_base64_ = false;
  }
  if (!(cursor_ < end_ && *cursor_ == ',')) throw ParseWarning("Missing data block");

  ++cursor_;
  data_.assign(cursor_, static_cast<size_t>(end_ - cursor_));
  void* block = ZAQMalloc(allocator_, sizeof(DataURL_Record));
  if (block == nullptr) return DataURL_RecordPtr();
  DataURL_Record* record;
  try {
    record = new (block) DataURL_Record(allocator_);
  } catch (...) {
    ZAQFree(allocator_, block);
    throw;
  }
  const ZAQAllocator* allocator = allocator_;
  auto deleter = [allocator](DataURL_Record* r) {
    ZAQLogDebug(u"DataURL_Record d-tor()");
    r->~DataURL_Record();
    ZAQFree(allocator, r);
  };
  // The control block comes from the same record; on failure the deleter runs.
  DataURL_RecordPtr holder(record, deleter, StdAllocator<DataURL_Record>(allocator_));
  record->media_type.assign(media_type_);
  record->data.assign(data_.begin(), data_.end());
  for (const DataURL_String& p : params_) record->add_param(p.data(), p.size());
  record->base64 = !not_base64_;
  return holder;
}

}  // namespace wuq
