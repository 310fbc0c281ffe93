// The error exception, code names, the catch-and-return wrapper of interface operations and
// the indications that report an unexpected state at a source line without stopping.
#pragma once

#include <cstdint>
#include <exception>

#include "foundation/core/log.h"
#include "zaq/errors.h"

// Name of a code from the shared table: "ZAQ_ERROR_???" for codes without one. Never null.
const char* ZAQErrorName(int32_t code);

// Carries one code of the table inside a library. Not a std::exception, so a handler for
// standard exceptions does not catch it.
class ZAQErrorException {
 public:
  explicit ZAQErrorException(int32_t code) : code_(code) {}
  ZAQErrorException(const ZAQErrorException&) = default;
  ZAQErrorException& operator=(const ZAQErrorException&) = default;
  virtual ~ZAQErrorException();
  virtual const char* name() const;

  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// What escaped a guarded body.
enum class ZAQCaught { kErrorException, kStdException, kOther };

// The one shape of the catch-all wrappers: runs body() and, when an exception escapes, logs it
// under the operation's qualified name and returns answer(kind, code of a ZAQErrorException).
template <typename Body, typename Answer>
auto ZAQGuard(const char* qualified_name, Body&& body, Answer&& answer) noexcept
    -> decltype(body()) {
  try {
    return body();
  } catch (const ZAQErrorException& e) {
    ZAQLogError(u"%hs: ZAQErrorException: %hs", qualified_name, e.name());
    return answer(ZAQCaught::kErrorException, e.code());
  } catch (const std::exception& e) {
    ZAQLogError(u"%hs: std::exception: %hs", qualified_name, e.what());
    return answer(ZAQCaught::kStdException, 0);
  } catch (...) {
    ZAQLogError(u"%hs: unknown exception caught", qualified_name);
    return answer(ZAQCaught::kOther, 0);
  }
}

// The interface operations' form: body returns the operation's code; a ZAQErrorException gives
// its code, a standard exception std_exception_code (16, or 255 in the operations that say
// so), anything else 16.
template <typename Body>
uint32_t ZAQCallGuarded(const char* qualified_name, Body&& body,
                        uint32_t std_exception_code = ZAQ_ERROR_INTERNAL) noexcept {
  return ZAQGuard(
      qualified_name, [&]() -> uint32_t { return static_cast<uint32_t>(body()); },
      [&](ZAQCaught kind, int32_t code) -> uint32_t {
        switch (kind) {
          case ZAQCaught::kErrorException: return static_cast<uint32_t>(code);
          case ZAQCaught::kStdException: return std_exception_code;
          case ZAQCaught::kOther: break;
        }
        return ZAQ_ERROR_INTERNAL;
      });
}

// Each source file that reports indications declares its version text once:
//   ZAQ_SOURCE_VERSION("lib/jusk/array.h", 12);
#define ZAQ_INTERNAL_STR2(x) #x
#define ZAQ_INTERNAL_STR(x) ZAQ_INTERNAL_STR2(x)
#define ZAQ_SOURCE_VERSION(path, revision)                                        \
  [[maybe_unused]] static const char16_t zaq_source_version_text[] =              \
      u"ZAQ-Source-Version: $Id: //depot/zaq/" path "#" ZAQ_INTERNAL_STR(revision) \
      " $"

// An operation at this line failed and the code passes the failure on or drops it.
#define ZAQ_ERROR_INDICATION() \
  ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:" ZAQ_INTERNAL_STR(__LINE__), zaq_source_version_text)

// An expression that should hold did not; execution goes on.
#define ZAQ_FALSE_CONDITION_INDICATION(cond)                                                \
  ZAQLogError(u"ZAQ_FALSE_CONDITION_INDICATION at %s:" ZAQ_INTERNAL_STR(__LINE__)           \
              ", condition: " #cond,                                                        \
              zaq_source_version_text)

// Tests cond; reports it when false. Evaluates to cond.
#define ZAQ_CHECK_CONDITION(cond) \
  ((cond) ? true : (ZAQ_FALSE_CONDITION_INDICATION(cond), false))

// The same two reports with a line number given by the caller: shared code (templates, one
// helper for several sites) reports the line that its owners' texts fix.
#define ZAQ_ERROR_INDICATION_LINE(line) \
  ZAQLogError(u"ZAQ_ERROR_INDICATION at %s:" #line, zaq_source_version_text)
#define ZAQ_FALSE_CONDITION_INDICATION_LINE(line, cond)                             \
  ZAQLogError(u"ZAQ_FALSE_CONDITION_INDICATION at %s:" #line ", condition: " cond, \
              zaq_source_version_text)
