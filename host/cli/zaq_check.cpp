// zaq-check: checks .eml files the way a mail server would. It loads the engine and its
// plug-ins through the loader, loads a rule database (by default one the engine compiles from
// the sample update folder), opens one session and streams each message to it in chunks, then prints the
// verdict, rate, category, method and the result header lines of every message.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli/check_report.h"
#include "host/cli/dns_probe.h"
#include "host/cli/engine_host.h"
#include "zaq/settings.h"
#include "zaq_check_paths.h"

namespace {

constexpr int kExitChecked = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxChunk = size_t{1} << 30;

const char kUsage[] =
    "usage: zaq-check [--update DIR | --rules DIR | --database FILE] [--json] [--chunk N]\n"
    "                 [--setting NAME=VALUE]... [--check FIELD=VALUE]...\n"
    "                 [--client-ip ADDR] [--helo NAME] [--mail-from ADDR] [--rcpt ADDR]...\n"
    "                 FILE_OR_DIR...\n"
    "  --update DIR     update folder compiled by the engine into a temporary rule database\n"
    "                   (default: the sample update built from rules/sample)\n"
    "  --rules DIR      rule program folder with config.lua and rules.lua (and optionally\n"
    "                   filtration.xml), written into a temporary rule database without the\n"
    "                   compiler\n"
    "  --database FILE  an existing rule database file\n"
    "  --json           one JSON object per message\n"
    "  --chunk N        hand each message to the engine in chunks of N bytes (default 65536)\n"
    "  --setting NAME=VALUE  a setting of the loader context, for example\n"
    "                   ResolverConfigFile=FILE (default /etc/resolv.conf) or DnsPort=N\n"
    "  --check FIELD=VALUE  a field of the check configuration by its name, for example\n"
    "                   use_SPF=0 or DNS_timeout_in_ms=2000 (default: a mail server's local\n"
    "                   checks on: content filtration, images, SPF, DNS, DNSBL and SURBL with\n"
    "                   their default lists, the plain text, HTML, RTF and office parsers; the\n"
    "                   cloud checks off)\n"
    "  --client-ip ADDR  the SMTP client's IPv4 or IPv6 address\n"
    "  --helo NAME      the name the client gave in HELO/EHLO\n"
    "  --mail-from ADDR the MAIL FROM address (empty: the null sender)\n"
    "  --rcpt ADDR      a RCPT TO address (repeatable)\n"
    "                   Envelope fields not given are taken from each message as its first hop\n"
    "                   saw them: the client address and HELO name from the topmost Received\n"
    "                   field that names them, MAIL FROM from Return-Path.\n"
    "When no DNS server answers, the DNS checks are left out and reported as timed out.\n"
    "A folder stands for its .eml files in name order. Exit code: 0 when every message was\n"
    "checked, 1 when any was not, 2 for a usage error.\n";

struct Arguments {
  std::string update_dir = ZAQ_CHECK_UPDATE_DIR;
  bool update_given = false;
  std::string rules_dir = ZAQ_CHECK_RULES_DIR;
  bool rules_given = false;
  std::string database;
  bool json = false;
  size_t chunk = 65536;
  std::vector<std::pair<std::string, std::string>> settings;
  ZAQCheckConfig check = cli::MailServerCheckConfig();
  cli::MessageEnvelope envelope;
  std::vector<std::string> inputs;
};

int UsageError(const std::string& why) {
  std::fprintf(stderr, "zaq-check: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

// -1 when parsing went through, else the exit code.
int Parse(int argc, char** argv, Arguments* args) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      args->inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitChecked;
    } else if (arg == "--json") {
      args->json = true;
    } else if (arg == "--client-ip" || arg == "--helo" || arg == "--mail-from" || arg == "--rcpt") {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--mail-from") {
        // The null sender as a mail server writes it.
        if (value == "<>") value.clear();
        args->envelope.mail_from = value;
        continue;
      }
      if (value.empty()) return UsageError(arg + " needs a value");
      if (arg == "--client-ip") {
        uint8_t family = 0, address[16];
        if (!cli::ParseClientAddress(value, &family, address)) {
          return UsageError("--client-ip takes an IPv4 or IPv6 address");
        }
        args->envelope.client_ip = value;
      } else if (arg == "--helo") {
        args->envelope.helo = value;
      } else {
        args->envelope.recipients.push_back(value);
      }
    } else if (arg == "--rules" || arg == "--update" || arg == "--database" || arg == "--chunk" ||
               arg == "--setting" || arg == "--check") {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (value.empty()) return UsageError(arg + " needs a value");
      if (arg == "--rules") {
        args->rules_dir = value;
        args->rules_given = true;
      } else if (arg == "--update") {
        args->update_dir = value;
        args->update_given = true;
      } else if (arg == "--database") {
        args->database = value;
      } else if (arg == "--setting") {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
          return UsageError("--setting takes NAME=VALUE");
        }
        args->settings.emplace_back(value.substr(0, equals), value.substr(equals + 1));
      } else if (arg == "--check") {
        const size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0) return UsageError("--check takes FIELD=VALUE");
        std::string why;
        if (!cli::SetCheckConfigField(&args->check, value.substr(0, equals), value.substr(equals + 1),
                                      &why)) {
          return UsageError(why);
        }
      } else {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (errno != 0 || end == value.c_str() || *end != '\0' || value[0] == '-' || n == 0 ||
            n > kMaxChunk) {
          return UsageError("--chunk takes a number of bytes from 1 to " + std::to_string(kMaxChunk));
        }
        args->chunk = static_cast<size_t>(n);
      }
    } else {
      return UsageError("unknown option " + arg);
    }
  }
  if ((args->rules_given ? 1 : 0) + (args->update_given ? 1 : 0) + (args->database.empty() ? 0 : 1) > 1) {
    return UsageError("--update, --rules and --database exclude each other");
  }
  if (args->inputs.empty()) return UsageError("no message files or folders given");
  return -1;
}

// JSON string contents: quotes, backslashes and control characters escaped; bytes that are
// not UTF-8 become U+FFFD so that the line stays valid JSON.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      size_t length = 0;
      uint32_t code = 0;
      if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
      else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F;
      else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07;
      bool ok = length > 0 && i + length <= n;
      for (size_t k = 1; ok && k < length; ++k) {
        ok = (p[i + k] & 0xC0) == 0x80;
        code = (code << 6) | (p[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      if (ok) {
        ok = !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
             !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
      }
      if (ok) {
        out.append(text, i, length);
        i += length;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
  }
  out += '"';
  return out;
}

std::string TextOr(const char* text, const char* fallback) {
  return text != nullptr ? std::string(text) : std::string(fallback);
}

void PrintFailure(const Arguments& args, const std::string& file, uint32_t code,
                  const std::string& why) {
  if (args.json) {
    std::printf("{\"file\":%s,\"error\":%s", JsonText(file).c_str(), JsonText(why).c_str());
    if (code != cli::CheckSession::kReadFailure) std::printf(",\"engine_code\":%u", code);
    std::printf("}\n");
  } else if (code != cli::CheckSession::kReadFailure) {
    std::printf("%s: not checked: %s (engine code %u)\n", file.c_str(), why.c_str(), code);
  } else {
    std::printf("%s: not checked: %s\n", file.c_str(), why.c_str());
  }
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonText(items[i]);
  }
  return out + "]";
}

std::string ChecksJson(const cli::CheckReport& c) {
  std::string out;
  auto member = [&out](const char* name, const std::string& value) {
    out += out.empty() ? "{" : ",";
    out += JsonText(name) + ":" + value;
  };
  if (c.spf) member("spf", JsonText(*c.spf));
  if (c.dkim) {
    std::string list = "[";
    for (size_t i = 0; i < c.dkim->size(); ++i) {
      if (i > 0) list += ',';
      const cli::DkimSignatureResult& d = (*c.dkim)[i];
      list += "{\"result\":" + JsonText(d.result) + ",\"domain\":" + JsonText(d.domain) +
              ",\"selector\":" + JsonText(d.selector) + "}";
    }
    member("dkim", list + "]");
  }
  if (c.dmarc) member("dmarc", JsonText(*c.dmarc));
  if (c.dnsbl) member("dnsbl", JsonList(*c.dnsbl));
  if (c.surbl) member("surbl", JsonList(*c.surbl));
  if (c.categories) member("categories", JsonList(*c.categories));
  if (c.image) member("image", JsonList(*c.image));
  if (c.ip_reputation) member("ip_reputation", JsonText(*c.ip_reputation));
  if (!c.timed_out.empty()) member("timed_out", JsonList(c.timed_out));
  return out.empty() ? "{}" : out + "}";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

void PrintChecksText(const cli::CheckReport& c) {
  if (c.spf) std::printf("    check spf: %s\n", c.spf->c_str());
  if (c.dkim) {
    if (c.dkim->empty()) std::printf("    check dkim: no signature\n");
    for (const cli::DkimSignatureResult& d : *c.dkim) {
      std::printf("    check dkim: %s%s%s%s%s\n", d.result.c_str(), d.domain.empty() ? "" : " d=",
                  d.domain.c_str(), d.selector.empty() ? "" : " s=", d.selector.c_str());
    }
  }
  if (c.dmarc) std::printf("    check dmarc: %s\n", c.dmarc->c_str());
  if (c.dnsbl) std::printf("    check dnsbl: %s\n", Joined(*c.dnsbl).c_str());
  if (c.surbl) std::printf("    check surbl: %s\n", Joined(*c.surbl).c_str());
  if (c.categories) std::printf("    check categories: %s\n", Joined(*c.categories).c_str());
  if (c.image) std::printf("    check image: %s\n", Joined(*c.image).c_str());
  if (c.ip_reputation) std::printf("    check ip reputation: %s\n", c.ip_reputation->c_str());
  if (!c.timed_out.empty()) std::printf("    timed out: %s\n", Joined(c.timed_out).c_str());
}

void PrintVerdict(const Arguments& args, const std::string& file, const ZAQCheckResult& r,
                  const ZAQSrvCheckResult* s, const ZAQCheckConfig& config,
                  const std::vector<std::string>& timed_out) {
  cli::CheckReport checks = cli::ReadCheckReport(r.lines, r.line_count);
  cli::KeepChecksThatRan(config, &checks);
  for (const std::string& check : timed_out) checks.AddTimedOut(check);
  const std::string method = TextOr(r.method, "none");
  const int32_t category = s != nullptr ? s->category : 0;
  const char* category_text = s != nullptr ? s->category_text : nullptr;
  if (args.json) {
    std::string line = "{\"file\":" + JsonText(file) + ",\"status\":" + std::to_string(r.status) +
                       ",\"verdict\":" + JsonText(cli::VerdictWord(r.status)) +
                       ",\"rate\":" + std::to_string(r.rate) +
                       ",\"category\":" + std::to_string(category) + ",\"category_text\":" +
                       (category_text != nullptr ? JsonText(category_text) : "null") +
                       ",\"method\":" + JsonText(method) +
                       ",\"quarantine\":" + (r.quarantine != 0 ? "true" : "false") + ",\"headers\":[";
    for (uint32_t i = 0; i < r.line_count; ++i) {
      if (i > 0) line += ',';
      line += JsonText(TextOr(r.lines[i], ""));
    }
    line += "],\"rules\":[";
    for (uint32_t i = 0; s != nullptr && i < s->executed_rule_count; ++i) {
      if (i > 0) line += ',';
      line += "{\"id\":" + JsonText(TextOr(s->executed_rules[i].rule_id, "")) +
              ",\"weight\":" + std::to_string(s->executed_rules[i].weight) + "}";
    }
    line += "],\"checks\":" + ChecksJson(checks) + "}\n";
    std::fputs(line.c_str(), stdout);
    return;
  }
  std::printf("%s: status %d (%s), rate %d, category %d%s%s%s, method \"%s\"%s\n", file.c_str(),
              r.status, cli::VerdictWord(r.status), r.rate, category,
              category_text != nullptr ? " (" : "", category_text != nullptr ? category_text : "",
              category_text != nullptr ? ")" : "", method.c_str(),
              r.quarantine != 0 ? ", quarantine recommended" : "");
  for (uint32_t i = 0; i < r.line_count; ++i) std::printf("    %s\n", TextOr(r.lines[i], "").c_str());
  PrintChecksText(checks);
}

// The setting's last value given, or the fallback.
std::string SettingOr(const Arguments& args, const char* name, const std::string& fallback) {
  std::string value = fallback;
  for (const auto& [n, v] : args.settings) {
    if (n == name) value = v;
  }
  return value;
}

// When no DNS server answers, every message would wait for the DNS time-out: the servers
// are asked once, and when silent, the DNS checks are switched off for the run and named
// as timed out in each result.
std::vector<std::string> LeaveOutDeadDns(const Arguments& args, ZAQCheckConfig* config) {
  std::vector<std::string> timed_out;
  if (!cli::UsesDns(*config)) return timed_out;
  const std::string file = SettingOr(args, ZAQ_SETTING_RESOLVER_CONFIG_FILE, "/etc/resolv.conf");
  const std::string port_text = SettingOr(args, ZAQ_SETTING_DNS_PORT, "53");
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  // A port the resolver would not take either: it is its business to say so.
  if (end == port_text.c_str() || *end != '\0' || port == 0 || port > 65535) return timed_out;
  // The engine's own default for a time-out of 0.
  const uint32_t wait = config->DNS_timeout_in_ms != 0 ? config->DNS_timeout_in_ms : 10000;
  if (cli::ProbeDnsServers(file, static_cast<uint16_t>(port), wait) == cli::DnsServers::kAnswer) {
    return timed_out;
  }
  if (config->use_SPF != 0) timed_out.push_back("spf");
  if (config->use_DNS != 0) timed_out.push_back("dns");
  if (config->use_DNSBL != 0 || config->use_DNSBL_default_list != 0) timed_out.push_back("dnsbl");
  if (config->use_SURBL != 0 || config->use_SURBL_default_list != 0) timed_out.push_back("surbl");
  config->use_SPF = config->use_DNS = config->use_DNSBL = config->use_DNSBL_default_list = 0;
  config->use_SURBL = config->use_SURBL_default_list = 0;
  return timed_out;
}

int Run(const Arguments& args) {
  std::vector<std::string> problems;
  const std::vector<std::filesystem::path> files = cli::CollectMessages(args.inputs, &problems);
  for (const std::string& p : problems) std::fprintf(stderr, "zaq-check: %s\n", p.c_str());
  if (files.empty()) {
    std::fprintf(stderr, "zaq-check: no messages to check\n");
    return kExitFailed;
  }

  cli::EngineHost host;
  std::string error;
  // The update is compiled before the host loads the engine for its checks.
  std::string compiled;
  const bool compile = args.database.empty() && !args.rules_given;
  if ((compile && !host.CompileUpdate(args.update_dir, &compiled, &error, args.settings)) ||
      !host.Load(ZAQ_LOG_ERROR, &error, args.settings) ||
      !(compile                   ? host.LoadDatabase(compiled, &error)
        : args.database.empty() ? host.LoadRuleProgram(args.rules_dir, &error)
                                : host.LoadDatabase(args.database, &error))) {
    std::fprintf(stderr, "zaq-check: %s\n", error.c_str());
    return kExitFailed;
  }
  bool all_checked = problems.empty();
  ZAQCheckConfig config = args.check;
  const std::vector<std::string> timed_out = LeaveOutDeadDns(args, &config);
  {
    cli::CheckSession session(host, config);
    session.SetEnvelope(args.envelope);
    if (const uint32_t code = session.Open(); code != 0) {
      std::fprintf(stderr, "zaq-check: cannot open a session (engine code %u)\n", code);
      return kExitFailed;
    }
    for (const std::filesystem::path& file : files) {
      const std::string name = file.string();
      std::string why;
      const uint32_t code = session.CheckFile(file, args.chunk, &why);
      ZAQCheckResult* result = code == 0 ? session.Result() : nullptr;
      if (code != 0) {
        PrintFailure(args, name, code, why.empty() ? "the check failed" : why);
        all_checked = false;
      } else if (result == nullptr || result->status == -1) {
        PrintFailure(args, name, cli::CheckSession::kReadFailure, "the engine gave no verdict");
        all_checked = false;
      } else {
        PrintVerdict(args, name, *result, session.ServiceResult(), config, timed_out);
      }
      std::fflush(stdout);
    }
  }
  return all_checked ? kExitChecked : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (const int code = Parse(argc, argv, &args); code >= 0) return code;
  return Run(args);
}
