/*
 * Keeps the problems of one parse in a singly linked list, in the order they were reported, and
 * writes them out to the log or a file. Both ways of adding take a fresh issue from NewIssue, fill
 * its text and hand it to Append. The list owns its issues and returns them to the allocator they
 * came from in clear(), after which it can be used again.
 */
#include "engine/mime/issue_list.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"

namespace {
// Stored severities are one of three capitals, which the tags and count(severity) rely on.
char NormalSeverity(char s) {
  switch (s) {
    case 'C':
    case 'c':
      return 'C';
    case 'W':
    case 'w':
      return 'W';
    default:
      return 'E';
  }
}

const char* LogTag(char s) { return s == 'C' ? "CRIT" : s == 'W' ? "WARN" : "ERR"; }
// Padded to four characters, so that the texts line up under one another.
const char* ErrorTag(char s) { return s == 'C' ? "CRIT" : s == 'W' ? "WARN" : "ERR "; }
}  // namespace

MimeIssueList::MimeIssueList(const ZAQAllocator* allocator)
    : allocator_(ZAQResolveAllocator(allocator)) {}

MimeIssueList::~MimeIssueList() { clear(); }

// The text is left unset: the caller must fill it and pass the issue to Append, or it leaks.
MimeIssueList::Issue* MimeIssueList::NewIssue(char severity) {
  if (count_ >= kMaxIssues) return nullptr;
  auto* issue = static_cast<Issue*>(ZAQMalloc(allocator_, sizeof(Issue)));
  if (issue == nullptr) return nullptr;
  issue->severity = NormalSeverity(severity);
  issue->next = nullptr;
  return issue;
}

int MimeIssueList::Append(Issue* issue) {
  if (tail_ == nullptr) {
    head_ = issue;
  } else {
    tail_->next = issue;
  }
  tail_ = issue;
  // At least 1 after an append, which leaves 0 free to mean failure.
  return ++count_;
}

int MimeIssueList::add(char severity, const char* format, ...) {
  if (format == nullptr) return 0;
  Issue* issue = NewIssue(severity);
  if (issue == nullptr) return 0;
  va_list args;
  va_start(args, format);
  // Cuts the text to kMaxText bytes and always ends it with a NUL.
  std::vsnprintf(issue->text, sizeof issue->text, format, args);
  va_end(args);
  return Append(issue);
}

int MimeIssueList::add_pieces(char severity, std::initializer_list<std::string_view> pieces) {
  Issue* issue = NewIssue(severity);
  if (issue == nullptr) return 0;
  size_t length = 0;
  for (const std::string_view piece : pieces) {
    // Takes what still fits: after a piece of 100 bytes, one of 50 gives 27. Once the text is
    // full, further pieces add nothing.
    const size_t n = piece.size() < kMaxText - length ? piece.size() : kMaxText - length;
    std::memcpy(issue->text + length, piece.data(), n);
    length += n;
  }
  issue->text[length] = 0;
  return Append(issue);
}

void MimeIssueList::clear() {
  for (Issue* i = head_; i != nullptr;) {
    // Read before the issue is freed, as its link goes with it.
    Issue* next = i->next;
    ZAQFree(allocator_, i);
    i = next;
  }
  // The tail must be reset too, or the next Append would write through a freed issue.
  head_ = tail_ = nullptr;
  count_ = 0;
}

// Compares with the stored capitals, so 'w' finds nothing where 'W' does.
int MimeIssueList::count(char severity) const {
  int n = 0;
  for (const Issue* i = head_; i != nullptr; i = i->next) n += i->severity == severity;
  return n;
}

void MimeIssueList::log() const {
  for (const Issue* i = head_; i != nullptr; i = i->next)
    ZAQLogInfo(u"MimeParser issue: [%hs]: %hs", LogTag(i->severity), i->text);
}

void MimeIssueList::log_errors() const {
  for (const Issue* i = head_; i != nullptr; i = i->next)
    ZAQLogError(u"%hs: %hs", ErrorTag(i->severity), i->text);
}

void MimeIssueList::print(FILE* out) const {
  if (out == nullptr) return;
  for (const Issue* i = head_; i != nullptr; i = i->next)
    std::fprintf(out, "%s: %s\n", ErrorTag(i->severity), i->text);
}
