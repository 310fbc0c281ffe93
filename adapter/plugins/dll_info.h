// The plug-in description: which library file serves each library id and which loader
// versions it must report. It is a list of cloud-protocol atoms, kept in section 0x300001 of a
// rule database and shipped in an update as a squeezed plug-in list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/cloud/vqn/choice.h"
#include "engine/cloud/vqn/sequence.h"
#include "engine/cloud/vqn/string_atom.h"

namespace vqn {

// A flag: one varint, 0 or 1; more than 2 bytes is malformed and any non-zero value is true.
template <>
struct Kind<bool> {
  static CodecResult Encode(const bool& value, WriteCallback writer, void* user_data) {
    return WriteVarint(value ? 1 : 0, writer, user_data);
  }
  static CodecResult Decode(bool& value, const void* data, size_t length) {
    uint64_t wide = 0;
    const size_t window = length < 2 ? length : 2;
    CodecResult r = ReadVarint(&wide, data, window);
    // Two bytes without the last one mean a longer varint.
    if (r.status == kCodecMore && window == 2) return {kCodecFailed, 0};
    if (r.status == kCodecDone) value = wide != 0;
    return r;
  }
  static CodecResult WriteXml(const bool& value, WriteCallback writer, void* user_data, int level,
                              const char* name) {
    return WriteXmlUInt64(value ? 1 : 0, writer, user_data, level, name != nullptr ? name : "bool");
  }
  static CodecResult WriteJson(const bool& value, WriteCallback writer, void* user_data,
                               int level, const char* name) {
    return WriteJsonUInt32(value ? 1 : 0, writer, user_data, level, name);
  }
  static CodecResult ReadXml(bool& value, const char* text, size_t length, int level,
                             const char* name) {
    uint64_t wide = 0;
    CodecResult r = ReadXmlUInt64(&wide, text, length, level, name != nullptr ? name : "bool");
    if (r.status == kCodecDone) value = wide != 0;
    return r;
  }
};

// The alternative index is the library id; every reader uses the index alone.
class ZaqDllInfoId
    : public ChoiceOf<ZaqDllInfoId, PayloadCheck::kRejectOverrun, bool, bool, bool, bool, bool,
                      bool, bool, bool> {
  using Base = ChoiceOf<ZaqDllInfoId, PayloadCheck::kRejectOverrun, bool, bool, bool, bool, bool,
                        bool, bool, bool>;

 public:
  static constexpr Alternative kAlternatives[] = {
      {1, "p_filtrationId"}, {2, "p_imqId"},     {3, "p_kwyId"},     {4, "p_hostseekId"},
      {5, "p_loaderId"},     {8, "p_txmorphId"}, {9, "p_osterlId"}, {16, "p_engineId"}};

  explicit ZaqDllInfoId(const ZAQAllocator* allocator = nullptr) : Base(allocator) {}
  ZaqDllInfoId(const ZaqDllInfoId&) = default;
  ZaqDllInfoId(ZaqDllInfoId&&) noexcept = default;

  // Chooses the library id with the flag set; an id without an alternative is kept bare.
  void SetLibraryId(int32_t id);
  // True when the chosen index is one of the alternatives (a bare index names no library).
  bool NamesLibrary() const {
    return GetFiltrationId() || GetImqId() || GetKwyId() || GetHostseekId() || GetLoaderId() ||
           GetTxmorphId() || GetOsterlId() || GetEngineId();
  }

  bool* GetFiltrationId() const { return Get<0>(); }
  bool* GetImqId() const { return Get<1>(); }
  bool* GetKwyId() const { return Get<2>(); }
  bool* GetHostseekId() const { return Get<3>(); }
  bool* GetLoaderId() const { return Get<4>(); }
  bool* GetTxmorphId() const { return Get<5>(); }
  bool* GetOsterlId() const { return Get<6>(); }
  bool* GetEngineId() const { return Get<7>(); }

  const char* GetTypeName() const override { return "ZaqDllInfoId"; }
};

class ZaqDllInfoItem
    : public ChoiceOf<ZaqDllInfoItem, PayloadCheck::kRejectOverrun, OctetString, OctetString,
                      ZaqDllInfoId, uint32_t, uint32_t, uint32_t, uint32_t> {
  using Base = ChoiceOf<ZaqDllInfoItem, PayloadCheck::kRejectOverrun, OctetString, OctetString,
                        ZaqDllInfoId, uint32_t, uint32_t, uint32_t, uint32_t>;

 public:
  static constexpr int32_t kSqueezeName = 1;
  static constexpr int32_t kUnsqueezeName = 2;
  static constexpr int32_t kLibraryId = 3;
  static constexpr int32_t kLoaderMajorVersion = 4;
  static constexpr int32_t kLoaderMinorVersion = 5;
  static constexpr int32_t kLoaderCrFixVersion = 6;
  static constexpr int32_t kLoaderBuildVersion = 7;
  static constexpr Alternative kAlternatives[] = {
      {1, "p_squeezeName"},       {2, "p_unsqueezeName"},     {3, "p_libraryId"},
      {4, "p_loaderMajorVersion"}, {5, "p_loaderMinorVersion"}, {6, "p_loaderCrFixVersion"},
      {7, "p_loaderBuildVersion"}};

  explicit ZaqDllInfoItem(const ZAQAllocator* allocator = nullptr) : Base(allocator) {}
  ZaqDllInfoItem(const ZaqDllInfoItem&) = default;
  ZaqDllInfoItem(ZaqDllInfoItem&&) noexcept = default;

  OctetString* GetSqueezeName() const { return Get<0>(); }
  OctetString* GetUnsqueezeName() const { return Get<1>(); }
  ZaqDllInfoId* GetLibraryId() const { return Get<2>(); }
  uint32_t* GetLoaderMajorVersion() const { return Get<3>(); }
  uint32_t* GetLoaderMinorVersion() const { return Get<4>(); }
  uint32_t* GetLoaderCrFixVersion() const { return Get<5>(); }
  uint32_t* GetLoaderBuildVersion() const { return Get<6>(); }

  const char* GetTypeName() const override { return "ZaqDllInfoItem"; }
};

class ZaqDllInfoFull
    : public ChoiceOf<ZaqDllInfoFull, PayloadCheck::kRejectOverrun, SequenceOF<ZaqDllInfoItem>,
                      OctetString> {
  using Base = ChoiceOf<ZaqDllInfoFull, PayloadCheck::kRejectOverrun,
                        SequenceOF<ZaqDllInfoItem>, OctetString>;

 public:
  static constexpr int32_t kDllInfo = 1;
  static constexpr int32_t kWorkingDir = 2;
  static constexpr Alternative kAlternatives[] = {{1, "p_dllInfo"}, {2, "p_workingDir"}};

  explicit ZaqDllInfoFull(const ZAQAllocator* allocator = nullptr) : Base(allocator) {}
  ZaqDllInfoFull(const ZaqDllInfoFull&) = default;
  ZaqDllInfoFull(ZaqDllInfoFull&&) noexcept = default;

  SequenceOF<ZaqDllInfoItem>* GetDllInfo() const { return Get<0>(); }
  OctetString* GetWorkingDir() const { return Get<1>(); }

  const char* GetTypeName() const override { return "ZaqDllInfoFull"; }
};

}  // namespace vqn

namespace zaq_adapter {

using PluginDescription = vqn::SequenceOF<vqn::ZaqDllInfoFull>;

// The section of a rule database that keeps its plug-in description.
constexpr uint32_t kPluginDescriptionSection = 0x300001;
// The plug-in list file of an update.
inline constexpr char16_t kPluginListFileName[] = u"ubllist_win_mp1.set.wqb";

// Writes the description into the base's section, creating the file when it is missing.
// Throws ZAQErrorException: 3 (encoding, storage, section), 4 (connect), 5 (create).
void SavePluginsInformationToFStorage(const ZAQAllocator* allocator, const char16_t* path,
                                      const PluginDescription& description);
// Reads the description from the base's section. Throws ZAQErrorException: 3, 4, 7 (no
// section or undecodable).
void ReadPluginsInformationFromFStorage(const ZAQAllocator* allocator, const char16_t* path,
                                        PluginDescription& description);
// Reads the update's squeezed plug-in list (directory null: the current folder): 0 or 3.
uint32_t UnsqueezePluginList(const ZAQAllocator* allocator, const char16_t* update_directory,
                             PluginDescription& description);
// The one check of a plug-in file name, for the update's lists and the bases alike: the name
// becomes a path loaded as code, so it must stay inside the plug-in folder: not empty, no
// separator, NUL, "..", drive letter, and not ".".
bool IsPlainPluginFileName(std::string_view name);
// The library of a plug-in record: its one p_libraryId item, which must name a library. A
// second id item would leave open which library the record describes. Throws
// ZAQErrorException 25 after "<where>. No library id item in dll info. Data corrupted" or
// "<where>. More than one library id item in dll info. Data corrupted".
int32_t RecordLibraryId(const char* where, const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items);
// Copies the first p_libraryId item of the sequence; false when it has none.
bool FindLibraryIdItem(const vqn::SequenceOF<vqn::ZaqDllInfoItem>& items,
                       vqn::ZaqDllInfoItem& out);

// The description of one library: its file name and the loader versions it must report.
struct PluginFile {
  int32_t library_id;
  const char* file_name;  // multibyte
  uint32_t major, minor, crfix;
};
// Appends a p_dllInfo element for the library.
void AppendLibrary(PluginDescription& description, const PluginFile& file);
// Appends a p_workingDir element (UTF-8).
void AppendWorkingDir(PluginDescription& description, const char* utf8_directory);

}  // namespace zaq_adapter
