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

std::vector<Piece> Pieces(std::string_view value) {
  std::vector<Piece> out;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == ';') {
      out.push_back({Piece::kSemicolon, value.substr(i, 1)});
      ++i;
    } else if (c == '(') {
      int depth = 0;
      const size_t start = i + 1;
      for (; i < value.size(); ++i) {
        if (value[i] == '\\') {
          ++i;
        } else if (value[i] == '(') {
          ++depth;
        } else if (value[i] == ')' && --depth == 0) {
          break;
        }
      }
      const size_t stop = i < value.size() ? i : value.size();
      out.push_back({Piece::kComment, value.substr(start, stop - start)});
      i = stop + 1;
    } else {
      const size_t start = i;
      while (i < value.size() && !IsSpace(value[i]) && value[i] != '(' && value[i] != ';') ++i;
      out.push_back({Piece::kWord, value.substr(start, i - start)});
    }
  }
  return out;
}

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
  const std::vector<Piece> pieces = Pieces(value);
  size_t i = 0;
  while (i < pieces.size() && pieces[i].kind == Piece::kComment) ++i;
  if (i >= pieces.size() || pieces[i].kind != Piece::kWord || !EqualsNoCase(pieces[i].text, "from")) {
    return hop;
  }
  ++i;
  std::optional<std::string> literal_helo;
  if (i < pieces.size() && pieces[i].kind == Piece::kWord && !EndsFromClause(pieces[i].text)) {
    hop.helo = std::string(pieces[i].text);
    literal_helo = AddressIn(pieces[i].text, false);
    ++i;
  }
  std::optional<std::string> seen, bare;
  for (; i < pieces.size(); ++i) {
    if (pieces[i].kind == Piece::kSemicolon) break;
    if (pieces[i].kind == Piece::kWord) {
      if (EndsFromClause(pieces[i].text)) break;
      continue;
    }
    const std::vector<Piece> inner = Pieces(pieces[i].text);
    for (size_t k = 0; k < inner.size(); ++k) {
      if (inner[k].kind != Piece::kWord) continue;
      const std::string_view word = inner[k].text;
      if (StartsNoCase(word, "helo=")) {
        if (word.size() > 5) hop.helo = std::string(word.substr(5));
      } else if (EqualsNoCase(word, "HELO") && k + 1 < inner.size() && inner[k + 1].kind == Piece::kWord) {
        hop.helo = std::string(inner[++k].text);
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
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::memset(address, 0, 16);
  if (inet_pton(AF_INET, buffer, address) == 1) {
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
