#include "host/cli/message_envelope.h"

#include <arpa/inet.h>

#include <cstring>

namespace cli {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The fields of the top-level header in order, folded lines joined, each handed to take
// as (name, unfolded value) while it returns true. Only the fields want names get their
// value unfolded: a message's other fields are passed over.
template <typename Want, typename Take>
void ForEachHeaderField(std::string_view message, Want want, Take take) {
  std::string_view name;
  std::string value;
  bool open = false;  // a wanted field is being unfolded
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (open) {
        value += ' ';
        value.append(Trim(line));
      }
      continue;
    }
    const size_t colon = line.find(':');
    // An mbox "From " line and other lines that are no field are passed over: a folded line
    // after them still belongs to the field before.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view next = line.substr(0, colon);
    if (next.find_first_of(" \t") != std::string_view::npos) continue;
    if (open && !take(name, value)) return;
    name = next;
    open = want(name);
    if (open) value.assign(Trim(line.substr(colon + 1)));
  }
  if (open) take(name, value);
}

// One piece of a Received value: a word outside comments, a whole comment, or a ";".
struct Piece {
  enum Kind { kWord, kComment, kSemicolon } kind;
  std::string_view text;  // a comment's text without its outer parentheses
};

// Reads a value's pieces in order, without building a list of them.
class PieceReader {
 public:
  explicit PieceReader(std::string_view value) : value_(value) {}

  // The next piece; false at the end of the value.
  bool Next(Piece* piece) {
    while (i_ < value_.size() && IsSpace(value_[i_])) ++i_;
    if (i_ >= value_.size()) return false;
    const char c = value_[i_];
    if (c == ';') {
      *piece = {Piece::kSemicolon, value_.substr(i_, 1)};
      ++i_;
    } else if (c == '(') {
      int depth = 0;
      const size_t start = i_ + 1;
      for (; i_ < value_.size(); ++i_) {
        if (value_[i_] == '\\') {
          ++i_;
        } else if (value_[i_] == '(') {
          ++depth;
        } else if (value_[i_] == ')' && --depth == 0) {
          break;
        }
      }
      const size_t stop = i_ < value_.size() ? i_ : value_.size();
      *piece = {Piece::kComment, value_.substr(start, stop - start)};
      i_ = stop + 1;
    } else {
      const size_t start = i_;
      while (i_ < value_.size() && !IsSpace(value_[i_]) && value_[i_] != '(' && value_[i_] != ';') ++i_;
      *piece = {Piece::kWord, value_.substr(start, i_ - start)};
    }
    return true;
  }

 private:
  std::string_view value_;
  size_t i_ = 0;
};

// The address of an address literal "[a.b.c.d]" or "[IPv6:...]", or of a bare address.
std::optional<std::string> AddressIn(std::string_view word, bool bare_allowed) {
  while (!word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == ':')) {
    word.remove_suffix(1);
  }
  if (!word.empty() && word.front() == '[') {
    const size_t close = word.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    word = word.substr(1, close - 1);
    if (StartsNoCase(word, "IPv6:")) word.remove_prefix(5);
  } else if (!bare_allowed) {
    return std::nullopt;
  }
  uint8_t family = 0, bytes[16];
  if (!ParseClientAddress(word, &family, bytes)) return std::nullopt;
  return std::string(word);
}

bool EndsFromClause(std::string_view word) {
  for (const char* keyword : {"by", "via", "with", "id", "for"}) {
    if (EqualsNoCase(word, keyword)) return true;
  }
  return false;
}

struct FirstHop {
  std::optional<std::string> client_ip;
  std::optional<std::string> helo;
};

// The client address and HELO name the from clause of a Received value names. The address
// the receiving server saw (a literal in the comment) counts before the name the client
// gave; a "helo=" or "HELO" in the comment gives the HELO name when the clause starts with
// the client's DNS name (as some servers write it).
FirstHop ParseReceived(std::string_view value) {
  FirstHop hop;
  PieceReader pieces(value);
  Piece piece;
  bool more = pieces.Next(&piece);
  while (more && piece.kind == Piece::kComment) more = pieces.Next(&piece);
  if (!more || piece.kind != Piece::kWord || !EqualsNoCase(piece.text, "from")) return hop;
  more = pieces.Next(&piece);
  std::optional<std::string> literal_helo;
  if (more && piece.kind == Piece::kWord && !EndsFromClause(piece.text)) {
    hop.helo = std::string(piece.text);
    literal_helo = AddressIn(piece.text, false);
    more = pieces.Next(&piece);
  }
  std::optional<std::string> seen, bare;
  for (; more; more = pieces.Next(&piece)) {
    if (piece.kind == Piece::kSemicolon) break;
    if (piece.kind == Piece::kWord) {
      if (EndsFromClause(piece.text)) break;
      continue;
    }
    PieceReader inner(piece.text);
    Piece word_piece;
    while (inner.Next(&word_piece)) {
      if (word_piece.kind != Piece::kWord) continue;
      const std::string_view word = word_piece.text;
      Piece next;
      PieceReader after = inner;
      if (StartsNoCase(word, "helo=")) {
        if (word.size() > 5) hop.helo = std::string(word.substr(5));
      } else if (EqualsNoCase(word, "HELO") && after.Next(&next) && next.kind == Piece::kWord) {
        hop.helo = std::string(next.text);
        inner = after;
      } else if (!seen) {
        if (auto address = AddressIn(word, false)) {
          seen = address;
        } else if (!bare) {
          bare = AddressIn(word, true);
        }
      }
    }
  }
  hop.client_ip = seen ? seen : bare ? bare : literal_helo;
  return hop;
}

// The address of a Return-Path value: what stands between < and >, else the first word.
std::string ReturnPathAddress(std::string_view value) {
  const size_t open = value.find('<');
  if (open != std::string_view::npos) {
    const size_t close = value.find('>', open);
    return std::string(Trim(value.substr(open + 1, close == std::string_view::npos ? value.npos : close - open - 1)));
  }
  value = Trim(value);
  size_t end = 0;
  while (end < value.size() && !IsSpace(value[end]) && value[end] != '(') ++end;
  return std::string(value.substr(0, end));
}

}  // namespace

bool ParseClientAddress(std::string_view text, uint8_t* family, uint8_t address[16]) {
  if (text.empty() || text.size() > 45) return false;
  std::memset(address, 0, 16);
  // Only hex digits, dots and colons can make an address; a colon rules out IPv4 and its
  // absence IPv6, so most words of a Received comment end here without a parse.
  bool colon = false;
  for (const char c : text) {
    if (c == ':') {
      colon = true;
    } else if (c != '.' && !(c >= '0' && c <= '9') && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      return false;
    }
  }
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (!colon) {
    if (inet_pton(AF_INET, buffer, address) != 1) return false;
    *family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, buffer, address) == 1) {
    *family = 16;
    return true;
  }
  return false;
}

MessageEnvelope EnvelopeFromMessage(std::string_view message) {
  MessageEnvelope envelope;
  std::optional<std::string> helo_without_address;
  auto want = [&](std::string_view name) {
    return (!envelope.mail_from && EqualsNoCase(name, "Return-Path")) ||
           (!envelope.client_ip && EqualsNoCase(name, "Received"));
  };
  auto take = [&](std::string_view name, const std::string& value) {
    if (!envelope.mail_from && EqualsNoCase(name, "Return-Path")) {
      envelope.mail_from = ReturnPathAddress(value);
    } else if (!envelope.client_ip && EqualsNoCase(name, "Received")) {
      FirstHop hop = ParseReceived(value);
      if (hop.client_ip) {
        // Address and name of one hop go together.
        envelope.client_ip = std::move(hop.client_ip);
        envelope.helo = std::move(hop.helo);
      } else if (!helo_without_address && hop.helo) {
        helo_without_address = std::move(hop.helo);
      }
    }
    // Nothing later changes an envelope that has both.
    return !(envelope.mail_from && envelope.client_ip);
  };
  ForEachHeaderField(message, want, take);
  if (!envelope.client_ip && !envelope.helo) envelope.helo = std::move(helo_without_address);
  return envelope;
}

MessageEnvelope MergeEnvelope(const MessageEnvelope& given, const MessageEnvelope& from_message) {
  MessageEnvelope out = given;
  if (!out.client_ip) out.client_ip = from_message.client_ip;
  if (!out.helo) out.helo = from_message.helo;
  if (!out.mail_from) out.mail_from = from_message.mail_from;
  if (out.recipients.empty()) out.recipients = from_message.recipients;
  return out;
}

}  // namespace cli
