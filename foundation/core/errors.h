// The error exception, code names, the catch-and-return wrappers of guarded operations and
// the indications that report an unexpected state at a source line without stopping.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <utility>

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
enum class ZAQCaught { kErrorException, kNoMemory, kStdException, kOther };

// The lines a guard logs, one for each kind of exception; the operation's name is the first
// argument of each. error_exception then gets ZAQErrorException::name() and code() (the code
// alone with error_code_only), no_memory and std_exception get what(), other nothing more.
// A null line hands its kind to the next broader one (std::bad_alloc to std_exception, a
// standard exception and a ZAQErrorException to other); with other null, or when passes_on
// answers true, the exception is not caught.
struct ZAQGuardLines {
  const char16_t* error_exception = nullptr;
  const char16_t* no_memory = nullptr;
  const char16_t* std_exception = nullptr;
  const char16_t* other = nullptr;
  bool error_code_only = false;
  bool (*passes_on)() noexcept = nullptr;
};

// The lines of the interface operations.
inline constexpr ZAQGuardLines kZAQStandardGuardLines{
    .error_exception = u"%hs: ZAQErrorException: %hs",
    .std_exception = u"%hs: std::exception: %hs",
    .other = u"%hs: unknown exception caught",
};

// The one catch ladder of the guarded operations: runs body() and, when an exception escapes,
// logs the line of its kind under name and returns answer(kind, code), the code being the
// ZAQErrorException's own, ZAQ_ERROR_NO_MEMORY for std::bad_alloc, 0 otherwise.
template <typename Body, typename Answer>
auto ZAQGuard(const char* name, const ZAQGuardLines& lines, Body&& body, Answer&& answer)
    -> decltype(body()) {
  auto other = [&]() -> decltype(body()) {
    if (lines.other == nullptr || (lines.passes_on != nullptr && lines.passes_on())) throw;
    ZAQLogError(lines.other, name);
    return answer(ZAQCaught::kOther, 0);
  };
  auto standard = [&](const std::exception& e) -> decltype(body()) {
    if (lines.std_exception == nullptr) return other();
    ZAQLogError(lines.std_exception, name, e.what());
    return answer(ZAQCaught::kStdException, 0);
  };
  try {
    return body();
  } catch (const ZAQErrorException& e) {
    if (lines.error_exception == nullptr) return other();
    if (lines.error_code_only) {
      ZAQLogError(lines.error_exception, name, static_cast<int>(e.code()));
    } else {
      ZAQLogError(lines.error_exception, name, e.name(), static_cast<int>(e.code()));
    }
    return answer(ZAQCaught::kErrorException, e.code());
  } catch (const std::bad_alloc& e) {
    if (lines.no_memory == nullptr) return standard(e);
    ZAQLogError(lines.no_memory, name, e.what());
    return answer(ZAQCaught::kNoMemory, ZAQ_ERROR_NO_MEMORY);
  } catch (const std::exception& e) {
    return standard(e);
  } catch (...) {
    return other();
  }
}

// The same with the interface operations' lines.
template <typename Body, typename Answer>
auto ZAQGuard(const char* qualified_name, Body&& body, Answer&& answer) noexcept
    -> decltype(body()) {
  return ZAQGuard(qualified_name, kZAQStandardGuardLines, std::forward<Body>(body),
                  std::forward<Answer>(answer));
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
          case ZAQCaught::kNoMemory:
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
