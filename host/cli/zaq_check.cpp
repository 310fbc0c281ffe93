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

#include "host/cli/engine_host.h"
#include "zaq_check_paths.h"

namespace {

constexpr int kExitChecked = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxChunk = size_t{1} << 30;

const char kUsage[] =
    "usage: zaq-check [--update DIR | --rules DIR | --database FILE] [--json] [--chunk N]\n"
    "                 [--setting NAME=VALUE]... [--check FIELD=VALUE]... FILE_OR_DIR...\n"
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
    "                   use_SPF=1 or DNS_timeout_in_ms=2000 (default: content filtration and\n"
    "                   the plain text, HTML, RTF and office parsers on, the rest off)\n"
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
  ZAQCheckConfig check = cli::DefaultCheckConfig();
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

void PrintVerdict(const Arguments& args, const std::string& file, const ZAQCheckResult& r,
                  const ZAQSrvCheckResult* s) {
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
    line += "]}\n";
    std::fputs(line.c_str(), stdout);
    return;
  }
  std::printf("%s: status %d (%s), rate %d, category %d%s%s%s, method \"%s\"%s\n", file.c_str(),
              r.status, cli::VerdictWord(r.status), r.rate, category,
              category_text != nullptr ? " (" : "", category_text != nullptr ? category_text : "",
              category_text != nullptr ? ")" : "", method.c_str(),
              r.quarantine != 0 ? ", quarantine recommended" : "");
  for (uint32_t i = 0; i < r.line_count; ++i) std::printf("    %s\n", TextOr(r.lines[i], "").c_str());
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
  {
    cli::CheckSession session(host, args.check);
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
        PrintVerdict(args, name, *result, session.ServiceResult());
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
