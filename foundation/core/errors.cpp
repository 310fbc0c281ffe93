#include "foundation/core/errors.h"

namespace {

const char* const kNames[] = {
    "ZAQ_OK",
    "ZAQ_ERROR_INVALID_ARGUMENT",
    "ZAQ_ERROR_INVALID_DATA",
    "ZAQ_ERROR_NO_MEMORY",
    "ZAQ_ERROR_READ",
    "ZAQ_ERROR_WRITE",
    "ZAQ_ERROR_BASE_CREATE",
    "ZAQ_ERROR_BASE_READ",
    "ZAQ_ERROR_BASE_WRITE",
    "ZAQ_ERROR_BASE_SAVE",
    "ZAQ_ERROR_HOSTSEEK",
    nullptr,  // 11
    "ZAQ_ERROR_CF",
    "ZAQ_ERROR_IMQ",
    "ZAQ_ERROR_PDB_COMPILER",
    "ZAQ_ERROR_PDB_INTERPRETER",
    "ZAQ_ERROR_INTERNAL",
    "ZAQ_ERROR_DB_COMPILER",
    "ZAQ_ERROR_LIB_ARCHIVE",
    "ZAQ_ERROR_IMQ_INIT",
    "ZAQ_ERROR_KWY_INIT",
    "ZAQ_ERROR_CF_INIT",
    "ZAQ_ERROR_KWY",
    "ZAQ_ERROR_DNS_INIT",
    "ZAQ_ERROR_FILE_DELETE",
    "ZAQ_ERROR_SHARED_LOADER",
    "ZAQ_ERROR_PROFILES_INIT",
    "ZAQ_ERROR_MESSAGE_FORMAT",
    "ZAQ_ERROR_ENGINE_INIT",
    "ZAQ_ERROR_LUA",
    "ZAQ_ERROR_CLOUD",
};

constexpr const char* kUnknown = "ZAQ_ERROR_???";

}  // namespace

const char* ZAQErrorName(int32_t code) {
  if (code >= 0 && code < static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
    return kNames[code] != nullptr ? kNames[code] : kUnknown;
  }
  if (code == ZAQ_ERROR_OPEN) return "ZAQ_ERROR_OPEN";
  if (code == ZAQ_ERROR_UNSPECIFIED) return "ZAQ_ERROR_UNSPECIFIED";
  return kUnknown;
}

ZAQErrorException::~ZAQErrorException() = default;

const char* ZAQErrorException::name() const { return ZAQErrorName(code_); }
