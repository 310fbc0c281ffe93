#include "engine/mime/issue_list.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/core/memory.h"

MimeIssueList::MimeIssueList(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

MimeIssueList::~MimeIssueList() { clear(); }

int MimeIssueList::add(char severity, const char* format, ...) {
  if (count_ >= kMaxIssues || format == nullptr) return 0;
  auto* issue = static_cast<Issue*>(ZAQMalloc(allocator_, sizeof(Issue)));
  if (issue == nullptr) return 0;
  issue->severity = severity;
  issue->next = nullptr;
  va_list args;
  va_start(args, format);
  std::vsnprintf(issue->text, sizeof issue->text, format, args);
  va_end(args);
  if (tail_ == nullptr) {
    head_ = issue;
  } else {
    tail_->next = issue;
  }
  tail_ = issue;
  return ++count_;
}

void MimeIssueList::clear() {
  for (Issue* i = head_; i != nullptr;) {
    Issue* next = i->next;
    ZAQFree(allocator_, i);
    i = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
}

int MimeIssueList::count(char severity) const {
  int n = 0;
  for (const Issue* i = head_; i != nullptr; i = i->next) n += i->severity == severity;
  return n;
}
