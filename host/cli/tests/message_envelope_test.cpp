// The envelope zaq-check takes from a message for the fields a mail server did not give,
// and the check report it reads from the rules' result lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/cli/check_report.h"
#include "host/cli/message_envelope.h"

namespace {

using cli::EnvelopeFromMessage;
using cli::MessageEnvelope;

struct EnvelopeCase {
  const char* name;
  const char* message;
  std::optional<std::string> client_ip;
  std::optional<std::string> helo;
  std::optional<std::string> mail_from;
};

const std::nullopt_t kNone = std::nullopt;

const EnvelopeCase kEnvelopeCases[] = {
    {"postfix: helo, then the address the server saw",
     "Received: from helo.example (rdns.example [192.0.2.7])\r\n\tby mx.example (Postfix) with ESMTP;"
     " Mon, 1 Jan 2024 00:00:00 +0000\r\nReturn-Path: <bounce@example.org>\r\n\r\nbody\r\n",
     "192.0.2.7", "helo.example", "bounce@example.org"},
    {"the topmost field counts, a forged lower one does not",
     "Received: from mx1.example (mx1.example [198.51.100.1]) by mx2.example; date\n"
     "Received: from forged.example (forged.example [203.0.113.9]) by mx1.example; date\n\n",
     "198.51.100.1", "mx1.example", kNone},
    {"a local delivery field without a client is passed over",
     "Received: by mx.example (Postfix, from userid 0) id 1; date\n"
     "Received: from h.example (r.example [192.0.2.8]) by mx.example; date\n\n",
     "192.0.2.8", "h.example", kNone},
    {"exim names the client's DNS name first and the helo in the comment",
     "Received: from rdns.example ([192.0.2.9] helo=claimed.example)\n by mx.example with esmtp\n\n",
     "192.0.2.9", "claimed.example", kNone},
    {"qmail's HELO comment and bare address",
     "Received: from unknown (HELO q.example) (198.51.100.2)\n  by mail.example with SMTP; date\n\n",
     "198.51.100.2", "q.example", kNone},
    {"an IPv6 literal",
     "Received: from six.example (six.example [IPv6:2001:db8::25]) by mx; date\n\n",
     "2001:db8::25", "six.example", kNone},
    {"an address literal as the helo, without a comment",
     "Received: from [192.0.2.10] by mx.example; date\n\n", "192.0.2.10", "[192.0.2.10]", kNone},
    {"a helo without any address",
     "Received: from lonely.example by mx.example; date\n\n", kNone, "lonely.example", kNone},
    {"nested comments and junk in brackets",
     "Received: from h.example (h.example (via [not-an-ip]) [192.0.2.11]) by mx; date\n\n",
     "192.0.2.11", "h.example", kNone},
    {"the null sender", "Return-Path: <>\nSubject: x\n\n", kNone, kNone, ""},
    {"a Return-Path without brackets", "Return-Path: plain@example.org (comment)\n\n", kNone, kNone,
     "plain@example.org"},
    {"the first Return-Path counts", "Return-Path: <one@a.example>\nReturn-Path: <two@b.example>\n\n",
     kNone, kNone, "one@a.example"},
    {"fields in the body are not the header",
     "Subject: x\n\nReceived: from body.example (b [192.0.2.12]) by mx\nReturn-Path: <b@x>\n", kNone,
     kNone, kNone},
    {"a header without fields", "\r\nReceived: from a (b [192.0.2.13]) by c\r\n", kNone, kNone, kNone},
    {"no message at all", "", kNone, kNone, kNone},
};

TEST(MessageEnvelope, FirstHopOfTheHeader) {
  for (const EnvelopeCase& c : kEnvelopeCases) {
    SCOPED_TRACE(c.name);
    const MessageEnvelope e = EnvelopeFromMessage(c.message);
    EXPECT_EQ(c.client_ip, e.client_ip);
    EXPECT_EQ(c.helo, e.helo);
    EXPECT_EQ(c.mail_from, e.mail_from);
    EXPECT_TRUE(e.recipients.empty());
  }
}

TEST(MessageEnvelope, GivenFieldsWinEachOnItsOwn) {
  MessageEnvelope given;
  given.helo = "given.example";
  given.recipients = {"rcpt@example.org"};
  const MessageEnvelope found = EnvelopeFromMessage(
      "Received: from h.example (r [192.0.2.7]) by mx\nReturn-Path: <m@example.org>\n\n");
  const MessageEnvelope merged = cli::MergeEnvelope(given, found);
  EXPECT_EQ("192.0.2.7", merged.client_ip);
  EXPECT_EQ("given.example", merged.helo);
  EXPECT_EQ("m@example.org", merged.mail_from);
  EXPECT_EQ(std::vector<std::string>{"rcpt@example.org"}, merged.recipients);
  // An empty MAIL FROM given (the null sender) is a value, not a gap.
  given.mail_from = "";
  EXPECT_EQ("", cli::MergeEnvelope(given, found).mail_from);
}

TEST(MessageEnvelope, ClientAddressText) {
  struct Case {
    const char* text;
    uint8_t family;  // 0: refused
  };
  const Case cases[] = {{"192.0.2.1", 4},    {"2001:db8::1", 16}, {"::ffff:192.0.2.1", 16},
                        {"[192.0.2.1]", 0},  {"192.0.2", 0},      {"192.0.2.256", 0},
                        {"IPv6:2001:db8::1", 0}, {"", 0},         {"host.example", 0},
                        {"2001:DB8::A", 16}, {"::", 16},          {"192.0.2.1:", 0},
                        {"beef::cafe", 16},  {"face.b00c", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t family = 0, address[16];
    EXPECT_EQ(c.family != 0, cli::ParseClientAddress(c.text, &family, address));
    if (c.family != 0) {
      EXPECT_EQ(c.family, family);
    }
  }
  uint8_t family = 0, address[16];
  // An address with more behind a NUL is none.
  EXPECT_FALSE(cli::ParseClientAddress(std::string_view("192.0.2.1\0x", 11), &family, address));
  ASSERT_TRUE(cli::ParseClientAddress("192.0.2.1", &family, address));
  EXPECT_EQ((std::vector<uint8_t>{192, 0, 2, 1}), std::vector<uint8_t>(address, address + 4));
}

TEST(CheckReport, ReadsTheRulesLines) {
  const char* lines[] = {
      "Status: spam",
      "Authentication-Results: zaq.test; SPF=softfail (sender not designated) smtp.mailfrom=a.example;"
      " dkim=pass header.d=a.example header.s=s1; dkim=fail (bad; signature) header.d=b.example;"
      " dkim=neutral; dmarc=fail (p=reject) header.from=a.example; spf=pass",
      // A second line does not replace the first.
      "Authentication-Results: other; spf=pass; dmarc=pass",
      "Categories: Spam/Lottery, Test",
      "image: md5",
      "Dnsbl: zen.example , bl.example,",
      "Surbl: none",
      "Ip-Reputation: external",
      "Categories: Other",
      nullptr,
      "no colon here",
  };
  cli::CheckReport r = cli::ReadCheckReport(lines, sizeof lines / sizeof lines[0]);
  EXPECT_EQ("softfail", r.spf);
  ASSERT_TRUE(r.dkim);
  ASSERT_EQ(3u, r.dkim->size());
  EXPECT_EQ("pass", (*r.dkim)[0].result);
  EXPECT_EQ("a.example", (*r.dkim)[0].domain);
  EXPECT_EQ("s1", (*r.dkim)[0].selector);
  EXPECT_EQ("fail", (*r.dkim)[1].result);
  EXPECT_EQ("b.example", (*r.dkim)[1].domain);
  EXPECT_EQ("neutral", (*r.dkim)[2].result);
  EXPECT_EQ("", (*r.dkim)[2].domain);
  EXPECT_EQ("fail", r.dmarc);
  EXPECT_EQ((std::vector<std::string>{"zen.example", "bl.example"}), r.dnsbl);
  // Ran, listed nothing.
  EXPECT_EQ(std::vector<std::string>{}, r.surbl);
  EXPECT_EQ((std::vector<std::string>{"Spam/Lottery", "Test"}), r.categories);
  EXPECT_EQ(std::vector<std::string>{"md5"}, r.image);
  EXPECT_EQ("external", r.ip_reputation);
  r.AddTimedOut("dnsbl");
  r.AddTimedOut("spf");
  r.AddTimedOut("dnsbl");
  EXPECT_EQ((std::vector<std::string>{"dnsbl", "spf"}), r.timed_out);
}

TEST(CheckReport, WhatDidNotRun) {
  const char* unsigned_message[] = {"Authentication-Results: zaq.test; spf=none; dkim=none; dmarc=none",
                                    "Ip-Reputation: none"};
  const cli::CheckReport u = cli::ReadCheckReport(unsigned_message, 2);
  EXPECT_EQ("none", u.spf);
  ASSERT_TRUE(u.dkim);
  EXPECT_TRUE(u.dkim->empty());
  EXPECT_EQ("none", u.dmarc);
  EXPECT_FALSE(u.ip_reputation);

  const char* others[] = {"Status: not spam", "Authentication-Results: zaq.test", "Dnsblx: a"};
  const cli::CheckReport o = cli::ReadCheckReport(others, 3);
  EXPECT_FALSE(o.spf || o.dkim || o.dmarc || o.dnsbl || o.surbl || o.categories || o.image ||
               o.ip_reputation);
  EXPECT_FALSE(cli::ReadCheckReport(nullptr, 5).spf);

  // Lines for checks the configuration had off are dropped.
  const char* all[] = {"Authentication-Results: x; spf=pass; dkim=none; dmarc=none", "Dnsbl: none",
                       "Surbl: none", "Image: none", "Categories: none", "Ip-Reputation: internal"};
  cli::CheckReport r = cli::ReadCheckReport(all, 6);
  ZAQCheckConfig off{};
  off.use_SURBL_default_list = 1;
  cli::KeepChecksThatRan(off, &r);
  EXPECT_FALSE(r.spf || r.dnsbl || r.image || r.categories);
  EXPECT_TRUE(r.surbl && r.dkim && r.dmarc && r.ip_reputation);
}

}  // namespace
