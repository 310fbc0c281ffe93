// Makes an update folder from text sources: the squeezed containers, the plain files, the
// update file list ("data.set.wqb"), the checksum list ("data.check.wqb") and the squeezed
// database information ("data.set.idn.wqb").
//
//   zaq_make_update OUTPUT_DIR MANIFEST [--plugin LIBRARY_ID LIBRARY_FILE]...
//
// Each manifest line is "TAG NAME SOURCE..." (sources relative to the manifest's folder):
// "lua", "cfb", "imq", "vondrel_rules", "wip" and "bip" squeeze the sources into the container
// NAME; "osl" copies one source (or "hex:" followed by hexadecimal bytes) into NAME; "idn"
// squeezes one source into the database information. Blank lines and "#" lines are skipped.
// Each --plugin library is squeezed as "<file name>.sqz" and described in the plug-in list
// "ubllist_win_mp1.set.wqb" (loader version 5.8.4.0, no working folder).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "adapter/plugins/dll_info.h"
#include "foundation/codec/md5.h"
#include "foundation/platform/utf.h"
#include "foundation/tests/squeezer.h"
#include "zaq/loader.h"

namespace fs = std::filesystem;

namespace {

bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[16];
  MD5Digest(bytes.data(), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "zaq_make_update: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) {
    return Fail("usage: zaq_make_update OUTPUT_DIR MANIFEST [--plugin LIBRARY_ID LIBRARY_FILE]...");
  }
  const fs::path output = argv[1];
  const fs::path manifest = argv[2];
  const fs::path base = manifest.parent_path();
  std::string text;
  if (!ReadFile(manifest, &text)) return Fail("cannot read " + manifest.string());
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec) return Fail("cannot make " + output.string());

  std::string list, checks;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag, name;
    if (!(words >> tag) || tag[0] == '#' || !(words >> name)) continue;
    std::vector<std::string> sources;
    for (std::string s; words >> s;) sources.push_back(s);
    if (sources.empty()) return Fail("no sources for " + name);
    std::string bytes;
    if (tag == "osl") {
      if (sources[0].rfind("hex:", 0) == 0) {
        bytes = FromHex(sources[0].substr(4));
      } else if (!ReadFile(base / sources[0], &bytes)) {
        return Fail("cannot read " + sources[0]);
      }
    } else {
      std::vector<std::pair<std::string, std::string>> files;
      for (const std::string& source : sources) {
        std::string data;
        if (!ReadFile(base / source, &data)) return Fail("cannot read " + source);
        files.emplace_back(fs::path(source).filename().string(), data);
      }
      const sqz_test::Bytes squeezed = sqz_test::Squeeze(files);
      bytes.assign(squeezed.begin(), squeezed.end());
    }
    if (!WriteFile(output / name, bytes)) return Fail("cannot write " + name);
    if (tag == "idn") continue;
    list += tag + " " + name + "\n";
    checks += Md5Hex(bytes) + " " + name + "\n";
  }
  if (!WriteFile(output / "data.set.wqb", list) || !WriteFile(output / "data.check.wqb", checks)) {
    return Fail("cannot write the lists");
  }
  if (argc == 3) return 0;
  zaq_adapter::PluginDescription description;
  for (int i = 3; i + 2 < argc; i += 3) {
    if (std::string(argv[i]) != "--plugin") return Fail(std::string("unknown argument ") + argv[i]);
    const fs::path library = argv[i + 2];
    std::string bytes;
    if (!ReadFile(library, &bytes)) return Fail("cannot read " + library.string());
    const std::string file_name = library.filename().string();
    const std::string squeezed_name = file_name + ".sqz";
    const sqz_test::Bytes squeezed = sqz_test::SqueezeStored({{file_name, bytes}});
    if (!WriteFile(output / squeezed_name, std::string(squeezed.begin(), squeezed.end()))) {
      return Fail("cannot write " + squeezed_name);
    }
    zaq_adapter::AppendLibrary(description, {std::stoi(argv[i + 1]), file_name.c_str(), kLoaderVersionMajor,
                                             kLoaderVersionMinor, kLoaderVersionCrFix});
    auto& items = *description[description.size() - 1].GetDllInfo();
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kSqueezeName);
    items[items.size() - 1].GetSqueezeName()->Set(squeezed_name.c_str());
    items.AppendNew().SetChoice(vqn::ZaqDllInfoItem::kLoaderBuildVersion);
    *items[items.size() - 1].GetLoaderBuildVersion() = kLoaderVersionBuild;
  }
  std::string encoded;
  description.Encode(
      [](const char* data, size_t length, void* out) -> int64_t {
        static_cast<std::string*>(out)->append(data, length);
        return static_cast<int64_t>(length);
      },
      &encoded);
  const sqz_test::Bytes plugin_list = sqz_test::Squeeze({{"ubllist", encoded}});
  if (!WriteFile(output / ZAQToUtf8(zaq_adapter::kPluginListFileName),
                 std::string(plugin_list.begin(), plugin_list.end()))) {
    return Fail("cannot write the plug-in list");
  }
  return 0;
}
