// An in-process asynchronous resolver for the SPF tests and benchmark: it answers every queued
// request from a table of (name, type) -> records, in the order the requests were queued.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zaq/hostseek.h"

namespace spf_test {

struct Answer {
  uint32_t status = Hostseek::kDnsHostNotFound;
  std::vector<std::string> records;
};

class Record final : public Hostseek::IResourceRecord {
 public:
  Record(std::string type, std::string data) : type_(std::move(type)), data_(std::move(data)) {}
  const char* GetType() const override { return type_.c_str(); }
  const char* GetData() const override { return data_.c_str(); }

 private:
  std::string type_, data_;
};

class Extractor final : public Hostseek::IAnswerExtractor {
 public:
  Extractor(std::string domain, std::string type, const Answer& answer)
      : domain_(std::move(domain)), type_(std::move(type)), status_(answer.status) {
    for (const std::string& r : answer.records) records_.emplace_back(type_, r);
  }
  const char* GetDomain() const override { return domain_.c_str(); }
  const char* GetRequestType() const override { return type_.c_str(); }
  uint32_t GetStatus() const override { return status_; }
  size_t GetRecordsCount() const override { return records_.size(); }
  const Hostseek::IResourceRecord* GetRecord(size_t i) const override {
    return i < records_.size() ? &records_[i] : nullptr;
  }
  void ParseDnsResponse(const unsigned char*, int) override {}

 private:
  std::string domain_, type_;
  uint32_t status_;
  std::vector<Record> records_;
};

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Answers through a function of (lower-cased name, upper-cased type).
class ZoneResolver : public Hostseek::IResolver {
 public:
  using Lookup = Answer (*)(void* data, const std::string& name, const std::string& type);
  ZoneResolver(Lookup lookup, void* data) : lookup_(lookup), data_(data) {}

  uint32_t AddRequest(const char* domain, const char* type) override {
    if (domain == nullptr || type == nullptr) return 2;
    std::string t = type;
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t != "A" && t != "AAAA" && t != "PTR" && t != "MX" && t != "TXT") return 2;
    queue_.emplace_back(domain, t);
    ++requests_;
    return 0;
  }
  using Hostseek::IResolver::AddRequest;

  uint32_t Resolve(uint32_t timeout_ms, Hostseek::IResolverHandler* handler) override {
    if (timeout_ms == 0 || queue_.empty()) return 0;
    auto queue = std::move(queue_);
    queue_.clear();
    for (auto& [domain, type] : queue) {
      Extractor e(domain, type, lookup_(data_, Lower(domain), type));
      if (handler->OnResponse(&e) == Hostseek::kBreak) break;
    }
    return 0;
  }

  size_t requests() const { return requests_; }

 private:
  Lookup lookup_;
  void* data_;
  std::vector<std::pair<std::string, std::string>> queue_;
  size_t requests_ = 0;
};

}  // namespace spf_test
