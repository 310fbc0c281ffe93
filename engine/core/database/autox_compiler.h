// The AutoX compiler: collects features (vqn::AutoXSignature) and writes their Lua pieces as
// one rule table chunk (section 0x800000), their image signatures through the image
// library's compilers, and adds (or removes) their shingle sets in the shingles index.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/core/memory.h"
#include "foundation/obx/object.h"
#include "zaq/autox.h"
#include "zaq/imq.h"
#include "zaq/obx/search.h"

namespace vqn {
class PlainIMQItem;
template <typename T>
class SequenceOF;
}  // namespace vqn

namespace autox {

// The section of the rule table chunk and its chunk name.
constexpr uint32_t kRulesChunkSectionId = 0x800000;
constexpr const char* kRulesChunkName = "vondrel_rules.lua";

class AutoXCompiler final : public IAutoXCompiler {
 public:
  // Both are required: ZAQErrorException 28 otherwise.
  AutoXCompiler(IMQLibraryInterface* image_library, const ZAQAllocator* allocator);
  ~AutoXCompiler() override;
  AutoXCompiler(const AutoXCompiler&) = delete;
  AutoXCompiler& operator=(const AutoXCompiler&) = delete;

  uint32_t Init(const char* name, const AutoXWriterRecord& record) override;
  uint32_t AddFeature(const vqn::AutoXSignature& signature) override;
  uint32_t CompileTo(fstorage* storage) override;

  const ZAQAllocator* allocator() const { return allocator_; }

 private:
  using Text = std::basic_string<char, std::char_traits<char>, StdAllocator<char>>;

  void AddShingles(const vqn::SequenceOF<uint32_t>& shingles, uint32_t id);
  void AddImqSignature(const vqn::PlainIMQItem& item);
  IMQCompiler* GetImqCompiler(uint32_t type);
  void CompileLua(fstorage* storage);
  void CompileImqCompilers(fstorage* storage);
  void CompileShingles();

  const ZAQAllocator* allocator_;
  Text lua_text_;
  // By section id: the types that share a section (1 to 4 and 7) share its compiler, so that
  // saving one does not replace what another collected.
  std::map<uint32_t, IMQCompiler*, std::less<uint32_t>,
           StdAllocator<std::pair<const uint32_t, IMQCompiler*>>>
      image_compilers_;
  IMQLibraryInterface* image_library_;
  Text rule_set_name_;
  obx::Ptr<ISearchWriter> writer_;
  bool has_lua_code_ = false;
  bool shingles_changed_ = false;
  bool compiled_ = false;
  int32_t operation_ = kAutoXAddShingles;
};

}  // namespace autox
