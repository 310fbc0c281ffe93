// A compact text of a parsed message: the entity tree with types, boundaries, charsets, file
// names, offsets and sizes, the MD5 of every decoded body, preamble and epilogue, the root's Received fields and
// ranked client addresses, and the issue list. The golden files hold this text.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/mime/mime_parser.h"
#include "foundation/codec/md5.h"

// A null pointer or a length of zero or less is hashed as empty input, so a missing body and an
// empty one give the same digest. The "" keeps the pointer handed to the hash valid when there is
// nothing to read.
inline std::string Md5Of(const void* data, int length) {
  char hex[kMD5HexSize];
  md5_hex_of_buffer(data != nullptr ? data : "", static_cast<uint32_t>(length > 0 ? length : 0),
                    hex);
  return std::string(hex);
}

// Declared apart from its definition because GCC refuses the attribute after the parameter list of
// a definition. With it the compiler checks the arguments against the format string.
inline std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // One call gives at most 1023 characters: vsnprintf cuts longer text to fit and still writes the
  // terminating null.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

inline std::string IpText(const ReceivedIp& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ip.is_ipv6) {
    inet_ntop(AF_INET6, ip.address, text, sizeof text);
  } else {
    const uint32_t be = htonl(ip.address[0]);
    inet_ntop(AF_INET, &be, text, sizeof text);
  }
  return text;
}

// Bytes of a header value as printable text: controls, quotes, backslashes and bytes from 0x7F
// up as \xNN.
inline std::string Escaped(const unsigned char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    // The backslash is escaped too, so a header that holds the four characters \x41 can't be taken
    // for an escape written here. Byte 0xE9 becomes \xE9 and a null byte \x00; the loop goes by
    // length and does not stop at it.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += Printf("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The file name as the content model looks it up, with the charset of its first decoded word.
inline std::string FileNameOf(MimeEntity* e) {
  struct Source {
    ParametrizedField* field;
    const char* name;
  };
  const int disposition = e->get_content_disposition()->code;
  const bool named_disposition =
      disposition == MIME_DISPOSITION_ATTACHMENT || disposition == MIME_DISPOSITION_INLINE;
  // Tried in this order, so the disposition wins over the content type and "filename" over "name".
  // With another disposition, or none, the first two rows have no field and are skipped.
  const Source sources[] = {
      {named_disposition ? e->get_content_disposition() : nullptr, "filename"},
      {named_disposition ? e->get_content_disposition() : nullptr, "name"},
      {e->get_content_type(), "filename"},
      {e->get_content_type(), "name"},
  };
  for (const Source& s : sources) {
    if (s.field == nullptr) continue;
    DecWordsIterator it;
    int length = 0;
    const unsigned char* value = s.field->get_param_decoded(&length, s.name, &it);
    if (value == nullptr) continue;
    int word_length = 0;
    const char* charset = nullptr;
    std::string out = "\"" + Escaped(value, length) + "\"";
    // First is negative when the value had no encoded word; the charset is then left off.
    if (it.First(&word_length, &charset) >= 0 && charset != nullptr)
      out += " (" + Escaped(reinterpret_cast<const unsigned char*>(charset),
                            static_cast<int>(std::strlen(charset))) + ")";
    return out;
  }
  // No source has the parameter. A name that is present but empty came back above as a pair of
  // quotes, so the caller can tell the two apart.
  return "";
}

// Expects a parser that has had its last chunk. The entities come first in walk order, then the
// root's Received data, then the issues; the golden texts depend on this order and on the format
// strings.
inline std::string DumpMimeTree(MimeParser& parser) {
  std::string out;
  MimeEntity* root = parser.get_root_entity();
  WalkMimeTree(root, [&](MimeEntity* e, int level) {
    MimeContentType* ct = e->get_content_type();
    const char* boundary = ct->get_boundary();
    // %*s with an empty string pads to 2 * level blanks, so a level 2 entity starts four columns
    // in.
    out += Printf("%*s- level %d state %d type %s/%s (%d/%d) disp %d cte %d%s\n", 2 * level, "",
                  level, e->get_state(), ct->type_text, ct->subtype_text, ct->type_code,
                  ct->subtype_code, e->get_content_disposition()->code, e->get_cte()->code,
                  e->composite_as_leaf ? " leaf" : "");
    if (boundary != nullptr) out += Printf("%*s  boundary \"%s\"\n", 2 * level, "", boundary);
    if (const char* charset = ct->get_charset(); charset != nullptr) {
      out += Printf("%*s  charset \"%s\"\n", 2 * level, "",
                    Escaped(reinterpret_cast<const unsigned char*>(charset),
                            static_cast<int>(std::strlen(charset)))
                        .c_str());
    }
    if (const std::string name = FileNameOf(e); !name.empty())
      out += Printf("%*s  file name %s\n", 2 * level, "", name.c_str());
    out += Printf("%*s  offsets headers %lld body %lld end %lld; headers %d bytes, %d fields\n",
                  2 * level, "", static_cast<long long>(e->headers_offset),
                  static_cast<long long>(e->body_offset), static_cast<long long>(e->end_offset),
                  e->get_headers_size(), e->fields().pair_count());
    out += Printf("%*s  raw headers md5 %s\n", 2 * level, "",
                  Md5Of(e->raw_headers().data, e->raw_headers().length).c_str());
    int length = 0;
    const unsigned char* body = e->decode_body(&length);
    out += Printf("%*s  body %d bytes, decoded %d bytes md5 %s\n", 2 * level, "",
                  e->get_orig_body_length(), body != nullptr ? length : 0,
                  Md5Of(body, body != nullptr ? length : 0).c_str());
    int n = 0;
    const char* prose = e->get_prolog(&n);
    if (n > 0)
      out += Printf("%*s  preamble %d bytes md5 %s\n", 2 * level, "", n, Md5Of(prose, n).c_str());
    prose = e->get_epilog(&n);
    if (n > 0)
      out += Printf("%*s  epilogue %d bytes md5 %s\n", 2 * level, "", n, Md5Of(prose, n).c_str());
  });
  if (root != nullptr) {
    MimeEntity::ReceivedIterator* it = parser.getReceivedIterator();
    // A null string for %s is undefined behaviour, so an unset item is shown as "-".
    auto s = [](const char* t) { return t != nullptr ? t : "-"; };
    while (MimeReceivedField* f = it->next()) {
      out += "received from";
      for (int i = 0; i < MimeReceivedField::kItems; ++i)
        out += Printf(" [%s%s]", f->from.al[i] ? "al " : "", s(f->from.text[i]));
      out += " by";
      for (int i = 0; i < MimeReceivedField::kItems; ++i)
        out += Printf(" [%s%s]", f->by.al[i] ? "al " : "", s(f->by.text[i]));
      out += Printf(" error %d\n", f->error_kind());
    }
    delete it;
    ReceivedIp ips[kMaxReceivedIps];
    const int count = parser.get_received_ips(ips, kMaxReceivedIps);
    out += "client addresses:";
    for (int i = 0; i < count; ++i) out += " " + IpText(ips[i]);
    out += "\n";
  }
  for (const MimeIssueList::Issue* i = parser.issues().head(); i != nullptr; i = i->next)
    out += Printf("issue %c %s\n", i->severity, i->text);
  return out;
}

// Puts message into parser cut at the given places (the rest in one last chunk).
inline void PutInChunks(MimeParser& parser, const std::string& message, const std::vector<size_t>& cuts) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t at = 0;
  for (size_t cut : cuts) {
    // Cuts are offsets from the start of the message. One that does not lie past the last cut, or
    // that reaches the end, is dropped, so no empty chunk is sent here: for 10 bytes, cuts 4, 4, 2
    // and 12 give the chunks 0 to 4 and 4 to 10.
    if (cut <= at || cut >= message.size()) continue;
    parser.put_data(data + at, static_cast<int>(cut - at), 0);
    at = cut;
  }
  // Runs for an empty message too, since the 1 tells the parser that no more data follows.
  parser.put_data(data + at, static_cast<int>(message.size() - at), 1);
}

// Parses message in the given chunk sizes (the rest in one last chunk) and dumps it.
inline std::string ParseAndDump(const std::string& message, const std::vector<size_t>& cuts) {
  MimeParser parser(nullptr);
  PutInChunks(parser, message, cuts);
  return DumpMimeTree(parser);
}
