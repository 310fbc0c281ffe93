#include "plugins/filtration/compiler/compile_texts.h"

#include <expat.h>

#include <cstring>
#include <string>

#include "foundation/platform/syserror.h"
#include "foundation/platform/utf.h"

namespace {

const char* KindName(uint32_t kind) {
  switch (kind) {
    case 0:
    case 1: return nullptr;
    case 2: return "catalog";
    case 3: return "sigdb";
    case 4: return "terms";
    case 5: return "upack";
    case 6: return "xml_parser";
    case 7: return "expat";
    default: return "unknown";
  }
}

// Appends pieces without ever going past the usable size.
struct Bounded {
  char16_t* buffer;
  size_t usable;
  size_t length = 0;
  void Add(const std::u16string& piece) {
    for (char16_t c : piece) {
      if (length >= usable) return;
      buffer[length++] = c;
    }
    buffer[length] = 0;
  }
  void Add(const char* narrow) {
    if (narrow != nullptr) Add(ZAQToUtf16(narrow));
  }
};

}  // namespace

const char* cf_build_error_text(int code) {
  switch (code) {
    case 0: return "No error";
    case 1: return "Requested action not implemented";
    case 2: return "Invalid function argument";
    case 3: return "Couldn't create file";
    case 4: return "Couldn't open file";
    case 5: return "Couldn't read file";
    case 6: return "Couldn't save file";
    case 7: return "No memory";
    case 8: return "Data processing failed";
    case 9: return "Invalid data";
    case 10: return "Data export is prohibited";
    case 100: return "Internal error";
    default: return "Unknown error";
  }
}

const char* cf_compile_message_text(int sub_code) {
  switch (sub_code) {
    case -9: return "Encoding error";
    case -8: return "Missing 'text' attribute";
    case -7: return "Repeated category id";
    case -6: return "Missing category id";
    case -5: return "Invalid reference";
    case -4: return "Invalid attribute value";
    case -3: return "Invalid attribute";
    case -2: return "Unexpected tag";
    case -1: return "Unknown tag";
    case 0: return nullptr;
    case 1: return "Category is empty";
    case 2: return "Conflicting category attributes";
    case 3: return "Duplicated terms";
    case 4: return "Term is empty";
    case 5: return "Invalid term text";
    case 6: return "Conflicting term attributes";
    case 7: return "Invalid chars";
    case 8: return "Unsupported format";
    default: return sub_code > 0 ? "Unknown warning" : "Unknown error";
  }
}

char16_t* cf_format_compile_error(const cf_compile_message* message, char16_t* buffer, int size,
                                  bool include_file_name) {
  static char16_t empty[1] = {0};
  if (buffer == nullptr || size <= 0) return empty;
  buffer[0] = 0;
  buffer[size - 1] = 0;
  if (message == nullptr) return buffer;
  Bounded out{buffer, static_cast<size_t>(size - 1)};
  const char* e = cf_build_error_text(static_cast<int>(message->code));
  const char* m = KindName(message->kind);
  std::u16string file;
  if (include_file_name) {
    size_t n = 0;
    while (n < 511 && message->file_name[n] != 0) ++n;
    file.assign(message->file_name, n);
  }
  auto module = [&] {
    if (m != nullptr) {
      out.Add(u" (module: ");
      out.Add(m);
      out.Add(u")");
    }
  };
  switch (message->code) {
    case 0:
    case 10:
      out.Add(e);
      break;
    case 3:
    case 4:
    case 5:
    case 6:
      out.Add(e);
      if (!file.empty()) out.Add(u" " + file);
      if (message->kind == 1) {
        const std::u16string system =
            message->detail != 0 ? ZAQSystemErrorText(message->detail) : std::u16string();
        if (!system.empty()) out.Add(u" (" + system + u")");
      } else {
        module();
      }
      break;
    case 9: {
      if (!file.empty()) out.Add(u"File " + file + u": ");
      const char* detail = message->kind == 7
                               ? reinterpret_cast<const char*>(
                                     XML_ErrorString(static_cast<XML_Error>(message->detail)))
                               : cf_compile_message_text(message->detail);
      out.Add(detail != nullptr ? detail : e);
      const size_t text_length = strnlen(message->text, sizeof message->text);
      if (text_length != 0) {
        out.Add(u" ('" + ZAQToUtf16(std::string(message->text, text_length)));
        if (message->line != 0) {
          out.Add(u"', line " + ZAQToUtf16(std::to_string(message->line)) + u")");
        } else {
          out.Add(u"')");
        }
      } else if (message->line != 0) {
        out.Add(u" (line " + ZAQToUtf16(std::to_string(message->line)) + u")");
      }
      break;
    }
    case 8:
      if (!file.empty()) out.Add(u"File " + file + u": ");
      out.Add(e);
      module();
      break;
    default:
      out.Add(e);
      module();
      break;
  }
  return buffer;
}
