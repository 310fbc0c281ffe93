// Makes an update folder from text sources: the squeezed containers, the plain files, the
// update file list ("data.set.wqb"), the checksum list ("data.check.wqb") and the squeezed
// database information ("data.set.idn.wqb").
//
//   zaq_make_update OUTPUT_DIR MANIFEST [--plugin LIBRARY_ID LIBRARY_FILE]...
//                   [--image CONTAINER IMAGE_FILE]...
//
// Each manifest line is "TAG NAME SOURCE..." (sources relative to the manifest's folder):
// "lua", "cfb", "imq", "vondrel_rules", "wip" and "bip" squeeze the sources into the container
// NAME; "osl" copies one source (or "hex:" followed by hexadecimal bytes) into NAME; "idn"
// squeezes one source into the database information. Blank lines and "#" lines are skipped.
// Each --plugin library is squeezed as "<file name>.sqz" and described in the plug-in list
// "ubllist_win_mp1.set.wqb" (loader version 5.8.4.0, no working folder). The --image files
// go into the "vondrel_rules" container CONTAINER as one rules file: a feature per image with
// the image's raw MD5 as its type-1 signature, which the image plug-in's MD5 compiler puts into
// the base when the update is compiled.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "adapter/plugins/dll_info.h"
#include "engine/cloud/vqn/autox.h"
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

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// The rules file of one feature per image: its raw MD5 as a type-1 image signature.
std::string ImageRules(const std::vector<std::string>& images) {
  std::string xml = "<rules>";
  uint32_t id = 1;
  for (const std::string& image : images) {
    using Part = vqn::AutoXSignaturePart;
    vqn::AutoXSignature signature;
    signature.SignatureId = id;
    Part& part = signature.SignatureElements.AppendNew();
    part.SetChoice(Part::kIMQSignature);
    auto* item = part.GetAlternative<Part::kIMQSignature>();
    item->IMQType = 1;
    const std::string digest = Md5Hex(image);
    item->Value.Set(digest.c_str(), static_cast<int64_t>(digest.size()));
    std::string encoded;
    signature.Encode(
        [](const char* data, size_t length, void* out) -> int64_t {
          static_cast<std::string*>(out)->append(data, length);
          return static_cast<int64_t>(length);
        },
        &encoded);
    xml += "<rule id=\"" + std::to_string(id++) + "\">" + Base64(encoded) + "</rule>";
  }
  return xml + "</rules>";
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "zaq_make_update: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 3 != 0) {
    return Fail("usage: zaq_make_update OUTPUT_DIR MANIFEST [--plugin LIBRARY_ID LIBRARY_FILE]... "
                "[--image CONTAINER IMAGE_FILE]...");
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
  std::vector<std::pair<std::string, std::vector<std::string>>> image_containers;
  bool plugins = false;
  for (int i = 3; i + 2 < argc; i += 3) {
    const std::string option = argv[i];
    if (option == "--plugin") {
      plugins = true;
      continue;
    }
    if (option != "--image") return Fail("unknown argument " + option);
    std::string image;
    if (!ReadFile(argv[i + 2], &image)) return Fail(std::string("cannot read ") + argv[i + 2]);
    auto it = std::find_if(image_containers.begin(), image_containers.end(),
                           [&](const auto& c) { return c.first == argv[i + 1]; });
    if (it == image_containers.end()) it = image_containers.insert(image_containers.end(), {argv[i + 1], {}});
    it->second.push_back(std::move(image));
  }
  for (const auto& [name, images] : image_containers) {
    const sqz_test::Bytes squeezed = sqz_test::Squeeze({{"images.xml", ImageRules(images)}});
    const std::string bytes(squeezed.begin(), squeezed.end());
    if (!WriteFile(output / name, bytes)) return Fail("cannot write " + name);
    list += "vondrel_rules " + name + "\n";
    checks += Md5Hex(bytes) + " " + name + "\n";
  }
  if (!WriteFile(output / "data.set.wqb", list) || !WriteFile(output / "data.check.wqb", checks)) {
    return Fail("cannot write the lists");
  }
  if (!plugins) return 0;
  zaq_adapter::PluginDescription description;
  for (int i = 3; i + 2 < argc; i += 3) {
    if (std::string(argv[i]) != "--plugin") continue;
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
