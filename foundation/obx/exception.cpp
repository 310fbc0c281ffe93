/*
 * Builds the display text of framework exceptions and turns a caught exception into a result code,
 * with a trace message where a tracer is given. ExceptionToResultCode and ManageException rethrow
 * the exception being handled to find its type, so they belong inside a catch block.
 * HandleConstructionFailure looks up a tracer and hands over to ManageException, which takes its
 * code from ExceptionToResultCode.
 */
#include "foundation/obx/exception.h"

#include <new>
#include <stdexcept>

#include "foundation/core/log.h"
#include "foundation/obx/result.h"
#include "foundation/obx/trace.h"
#include "foundation/platform/utf.h"

namespace obx {

void ReportInternalError(const char* file, int line) {
  ZAQLogError(u"obx: internal error 0x%08X at %hs(%d)", kInternalErrorCode, file, line);
}

namespace {

void AppendAscii(types::wstring_t& out, const char* text) {
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
}

// Digits are collected lowest first and written back from the end: 0x1F with min_digits 8 gives
// 0000001F, with 1 gives 1F. Eight places hold any uint32_t.
void AppendHex(types::wstring_t& out, uint32_t value, int min_digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < min_digits; ++i) out.push_back(u'0');
  while (n > 0) out.push_back(static_cast<char16_t>(buffer[--n]));
}

}  // namespace

// file is kept as a pointer, not copied, so it must outlive the exception and its copies; __FILE__
// does.
Exception::Exception(const char* file, int line, types::wstring_t message, int32_t extra)
    : file_(file != nullptr ? file : ""), line_(line), extra_(extra), message_(std::move(message)) {}

// The nested exception is owned, so a copy needs its own; Clone is virtual, which keeps the
// derived type, and it copies deeper levels the same way.
Exception::Exception(const Exception& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      extra_(other.extra_),
      message_(other.message_),
      nested_(other.nested_ != nullptr ? other.nested_->Clone() : nullptr) {}

Exception::~Exception() = default;

types::wstring_t Exception::GetDisplayText() const {
  types::wstring_t text;
  AppendAscii(text, what());
  text += u" - ";
  text += GetDescription();
  text += u". At ";
  std::u16string file = ZAQToUtf16(file_);
  text.append(file.data(), file.size());
  text += u"(";
  std::u16string line = ZAQToUtf16(std::to_string(line_));
  text.append(line.data(), line.size());
  text += u") ";
  return text;
}

types::wstring_t ResultCodeException::GetDescription() const {
  types::wstring_t text = GetMessage();
  if (!text.empty()) text += u": ";
  text += u"0x";
  AppendHex(text, code_, 8);
  text += u" (";
  text += ResultCodeText(code_);
  text += u")";
  return text;
}

types::wstring_t GetInterfaceException::GetDescription() const {
  types::wstring_t text = ResultCodeException::GetDescription();
  if (!text.empty()) text += u": ";
  text += u"iid = 0x";
  AppendHex(text, iid_, 1);
  return text;
}

result_t ExceptionToResultCode() noexcept {
  // A bare throw with no exception being handled would end the program, so that case is answered
  // first.
  if (std::current_exception() == nullptr) {
    OBX_INTERNAL_ERROR();
    return errors::kUnexpected;
  }
  try {
    // Handlers are tried in order, so derived types stand before their bases: the violations and
    // ResultCodeException before Exception, bad_alloc and length_error before std::exception.
    // GetInterfaceException lands in the ResultCodeException handler and keeps its code.
    throw;
  } catch (const contract::RequireViolation&) {
    return errors::kRequireViolation;
  } catch (const contract::InvariantViolation&) {
    return errors::kInvariantViolation;
  } catch (const contract::EnsureViolation&) {
    return errors::kEnsureViolation;
  } catch (const ResultCodeException& e) {
    // A thrown kOk would look like success to the caller.
    if (e.GetResultCode() == errors::kOk) {
      OBX_INTERNAL_ERROR();
      return errors::kUnexpected;
    }
    return e.GetResultCode();
  } catch (const Exception&) {
    return errors::kUnknownException;
  } catch (const std::bad_alloc&) {
    return errors::kOutOfMemory;
  } catch (const std::length_error&) {
    return errors::kOutOfMemory;
  } catch (const std::exception&) {
    return errors::kUnknownException;
  } catch (...) {
    OBX_INTERNAL_ERROR();
    return errors::kUnknownException;
  }
}

result_t ManageException(ITracer* tracer, const char16_t* prefix, uint32_t level) noexcept {
  result_t code = ExceptionToResultCode();
  if (tracer == nullptr || std::current_exception() == nullptr) return code;
  // The inner try finds the text; whatever is thrown while building or tracing it, also from the
  // inner handlers, ends in the outer catch, as this function is noexcept.
  try {
    types::wstring_t text(prefix);
    try {
      throw;
    } catch (const Exception& e) {
      text += e.GetDisplayText();
    } catch (const std::exception& e) {
      const char* what = e.what();
      std::u16string wide;
      if (what == nullptr) {
        text += u"(null)";
      } else if (ZAQUtf8ToUtf16(what, wide, ZAQUtfMode::kRefuse)) {
        text.append(wide.data(), wide.size());
      } else {
        text += u"<Exception display text conversion error>";
      }
    } catch (...) {
      text += u"(null)";
    }
    TraceText(tracer, level, text.c_str(), text.size());
  } catch (...) {
    // No memory for the message: the code is what matters.
  }
  return code;
}

result_t HandleConstructionFailure(IServiceLocator* locator) noexcept {
  ITracer* tracer = nullptr;
  if (locator != nullptr &&
      Succeeded(locator->GetService(ITracer::iid, reinterpret_cast<void**>(&tracer))) &&
      tracer != nullptr) {
    result_t code = ManageException(tracer, u"Exception during object construction: ", kTraceLevelError);
    // ManageException is noexcept, so this release is reached even when tracing fails.
    tracer->Release();
    return code;
  }
  return ExceptionToResultCode();
}

}  // namespace obx
