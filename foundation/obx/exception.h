// The framework's exceptions and the mapping of a caught exception to a result code. None of
// them crosses an interface: every framework operation catches and returns a code.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "foundation/obx/internal_error.h"
#include "zaq/obx/interfaces.h"
#include "zaq/obx/types.h"

namespace obx {

class Exception : public std::exception {
 public:
  Exception(const char* file, int line, types::wstring_t message = types::wstring_t(),
            int32_t extra = 0);
  Exception(const Exception& other);
  Exception& operator=(const Exception&) = delete;
  ~Exception() override;

  // The type name.
  const char* what() const noexcept override { return "Exception"; }
  virtual types::wstring_t GetDescription() const { return message_; }
  virtual Exception* Clone() const { return new Exception(*this); }
  [[noreturn]] virtual void Rethrow() const { throw Exception(*this); }

  const char* GetFile() const { return file_; }
  int GetLine() const { return line_; }
  int32_t GetExtra() const { return extra_; }
  const types::wstring_t& GetMessage() const { return message_; }
  const Exception* GetNested() const { return nested_.get(); }
  void SetNested(const Exception& nested) { nested_.reset(nested.Clone()); }

  // type name " - " description ". At " file "(" line ") "
  types::wstring_t GetDisplayText() const;

 private:
  const char* file_;
  int line_;
  int32_t extra_;
  types::wstring_t message_;
  std::unique_ptr<Exception> nested_;
};

// Gives each class its clone and rethrow.
template <typename T, typename Base>
class ExceptionBase : public Base {
 public:
  using Base::Base;
  Exception* Clone() const override { return new T(static_cast<const T&>(*this)); }
  [[noreturn]] void Rethrow() const override { throw T(static_cast<const T&>(*this)); }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
 public:
  ResultCodeException(const char* file, int line, result_t code,
                      types::wstring_t message = types::wstring_t())
      : ExceptionBase(file, line, std::move(message)), code_(code) {}
  const char* what() const noexcept override { return "ResultCodeException"; }
  // message, ": " when it is not empty, "0x" and the code in 8 hex digits, " (", text, ")"
  types::wstring_t GetDescription() const override;
  result_t GetResultCode() const { return code_; }

 private:
  result_t code_;
};

class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
 public:
  GetInterfaceException(const char* file, int line, result_t code, iid_t iid,
                        types::wstring_t message = types::wstring_t())
      : ExceptionBase(file, line, code, std::move(message)), iid_(iid) {}
  const char* what() const noexcept override { return "GetInterfaceException"; }
  types::wstring_t GetDescription() const override;
  iid_t GetIid() const { return iid_; }

 private:
  iid_t iid_;
};

namespace contract {

class RequireViolation : public ExceptionBase<RequireViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "RequireViolation"; }
};
class InvariantViolation : public ExceptionBase<InvariantViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "InvariantViolation"; }
};
class EnsureViolation : public ExceptionBase<EnsureViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "EnsureViolation"; }
};

}  // namespace contract

// Inside a catch: the result code of the exception being handled (kUnexpected outside one).
result_t ExceptionToResultCode() noexcept;

// Inside a catch: ExceptionToResultCode, and the prefix with the exception's display text as
// one trace message at the level (when there is a tracer).
result_t ManageException(ITracer* tracer, const char16_t* prefix, uint32_t level) noexcept;

// Inside a catch in object construction: traced at level 300 when the locator gives a tracer.
result_t HandleConstructionFailure(IServiceLocator* locator) noexcept;

}  // namespace obx

#define OBX_THROW(type, ...) throw type(__FILE__, __LINE__, __VA_ARGS__)
#define OBX_THROW_RESULT(code) throw ::obx::ResultCodeException(__FILE__, __LINE__, (code))
