// The bounded list of problems found while parsing one message or value: each issue is a
// severity letter ('C' critical, 'E' error, 'W' warning) and a text of at most 127 bytes.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "zaq/allocator.h"

class MimeIssueList {
 public:
  static constexpr int kMaxIssues = 100;
  static constexpr int kMaxText = 127;

  struct Issue {
    char severity;
    char text[kMaxText + 1];
    Issue* next;
  };

  explicit MimeIssueList(const ZAQAllocator* allocator);
  ~MimeIssueList();
  MimeIssueList(const MimeIssueList&) = delete;
  MimeIssueList& operator=(const MimeIssueList&) = delete;

  // The new count, or 0 when the list is full or memory runs out. Severities other than
  // C, E and W (either case) are stored as 'E'.
  int add(char severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same with a text of pieces put one after the other, as a format of "%s" pieces would
  // give it (cut to kMaxText bytes), without the formatting.
  int add_pieces(char severity, std::initializer_list<std::string_view> pieces);
  void clear();
  int count() const { return count_; }
  int count(char severity) const;
  const Issue* head() const { return head_; }

  // One line per issue: info level, error level, or to a file.
  void log() const;
  void log_errors() const;
  void print(FILE* out) const;

 private:
  // A new issue of the severity, not yet in the list: null when the list is full or memory
  // runs out.
  Issue* NewIssue(char severity);
  // Puts the issue at the end of the list: the new count.
  int Append(Issue* issue);

  const ZAQAllocator* allocator_;
  Issue* head_ = nullptr;
  Issue* tail_ = nullptr;
  int count_ = 0;
};
