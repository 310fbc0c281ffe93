// The SMTP envelope of a message as the command-line host hands it to a check: what the
// caller gave, and for what it left out, what the message itself tells of its first hop (the
// client address and HELO name of the topmost Received field that names them, MAIL FROM
// from Return-Path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct MessageEnvelope {
  std::optional<std::string> client_ip;  // an IPv4 or IPv6 address as text
  std::optional<std::string> helo;
  std::optional<std::string> mail_from;  // empty: the null sender <>
  std::vector<std::string> recipients;

  bool empty() const {
    return !client_ip && !helo && !mail_from && recipients.empty();
  }
};

// A client address: family 4 or 16 and the bytes in network order; false for anything else
// (a bracketed literal or "IPv6:" prefix is not an address here).
bool ParseClientAddress(std::string_view text, uint8_t* family, uint8_t address[16]);

// The envelope the message's top-level header tells: fields it does not name stay unset.
// Only the header is read (up to the first empty line).
MessageEnvelope EnvelopeFromMessage(std::string_view message);

// The given fields, and the message's for those the caller left unset.
MessageEnvelope MergeEnvelope(const MessageEnvelope& given, const MessageEnvelope& from_message);

}  // namespace cli
