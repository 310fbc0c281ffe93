#include "engine/core/database/autox_compiler.h"

#include <lua.hpp>

#include <exception>
#include <new>
#include <vector>

#include "engine/cloud/vqn/autox.h"
#include "engine/core/context/imq_check_context.h"
#include "engine/core/database/rule_database_writer.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

namespace autox {
namespace {

// The messages and codes of Init, AddFeature and CompileTo: a ZAQ exception gives its code, a
// failed allocation 3, anything else 255.
template <typename Body>
uint32_t Guarded(const char* where, Body&& body) {
  static constexpr ZAQGuardLines kLines{.error_exception = u"%hs: zaq exception caught:%hs(%d)",
                                        .no_memory = u"%hs: std exception caught:%hs",
                                        .std_exception = u"%hs: std exception caught:%hs",
                                        .other = u"%hs: std exception caught"};
  return ZAQGuard(where, kLines, body, [](ZAQCaught kind, int32_t code) -> uint32_t {
    if (kind == ZAQCaught::kErrorException || kind == ZAQCaught::kNoMemory) return static_cast<uint32_t>(code);
    return ZAQ_ERROR_UNSPECIFIED;
  });
}

struct LuaStateCloser {
  lua_State* state;
  ~LuaStateCloser() {
    if (state != nullptr) lua_close(state);
  }
};

}  // namespace

AutoXCompiler::AutoXCompiler(IMQLibraryInterface* image_library, const ZAQAllocator* allocator)
    : allocator_(allocator),
      lua_text_(StdAllocator<char>(allocator)),
      image_compilers_(StdAllocator<std::pair<const uint32_t, IMQCompiler*>>(allocator)),
      image_library_(image_library),
      rule_set_name_(StdAllocator<char>(allocator)) {
  if (image_library == nullptr || allocator == nullptr) throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
}

AutoXCompiler::~AutoXCompiler() {
  for (auto& [section, compiler] : image_compilers_) image_library_->DestroyIMQCompiler(compiler);
}

uint32_t AutoXCompiler::Init(const char* name, const AutoXWriterRecord& record) {
  return Guarded("autox::AutoXCompiler::Init", [&]() -> uint32_t {
    if (name == nullptr) return ZAQ_ERROR_INVALID_ARGUMENT;
    rule_set_name_ = name;
    lua_text_ = rule_set_name_;
    lua_text_ += "={\r\n";
    operation_ = record.operation;
    writer_ = obx::Ptr<ISearchWriter>(record.writer);
    return ZAQ_OK;
  });
}

uint32_t AutoXCompiler::AddFeature(const vqn::AutoXSignature& signature) {
  return Guarded("autox::AutoXCompiler::AddFeature", [&]() -> uint32_t {
    using Part = vqn::AutoXSignaturePart;
    for (size_t i = 0; i < signature.SignatureElements.size(); ++i) {
      const Part& part = signature.SignatureElements[i];
      switch (part.GetChoice()) {
        case Part::kLuaCode: {
          const auto* code = part.GetAlternative<Part::kLuaCode>();
          // An empty piece would leave ",," in the table constructor.
          if (code != nullptr && !code->empty()) {
            lua_text_.append(code->c_str(), static_cast<size_t>(code->size()));
            lua_text_ += ",";
            has_lua_code_ = true;
          }
          break;
        }
        case Part::kShingles:
          if (const auto* shingles = part.GetAlternative<Part::kShingles>(); shingles != nullptr) {
            AddShingles(*shingles, signature.SignatureId);
          }
          break;
        case Part::kIMQSignature:
          if (const auto* item = part.GetAlternative<Part::kIMQSignature>(); item != nullptr) {
            AddImqSignature(*item);
          }
          break;
        default:
          ZAQLogInfo(u"%hs: unknown element type(%d),skipping", "autox::AutoXCompiler::AddFeature",
                     part.GetChoice());
          break;
      }
    }
    return ZAQ_OK;
  });
}

void AutoXCompiler::AddShingles(const vqn::SequenceOF<uint32_t>& shingles, uint32_t id) {
  constexpr const char* kWhere = "autox::AutoXCompiler::AddShingles";
  if (!writer_) {
    ZAQLogInfo(u"%hs: no search writer interface provided. Can't perform AddShingles method", kWhere);
    return;
  }
  obx::result_t r = obx::errors::kOk;
  if (operation_ == kAutoXAddShingles) {
    std::vector<uint64_t, StdAllocator<uint64_t>> values{StdAllocator<uint64_t>(allocator_)};
    values.reserve(shingles.size());
    for (size_t i = 0; i < shingles.size(); ++i) values.push_back(shingles[i]);
    r = writer_->AddDocument(id, values.data(), values.size());
    if (obx::Failed(r)) {
      ZAQLogError(u"%hs: error while adding shingled(id = %d) to shinles base,result = %X", kWhere,
                  static_cast<int>(id), r);
      throw ZAQErrorException(ZAQ_ERROR_UNSPECIFIED);
    }
  } else if (operation_ == kAutoXRemoveDocuments) {
    r = writer_->RemoveDocument(id);
    if (obx::Failed(r)) {
      ZAQLogError(u"%hs: error while removing document(id = %d) from shinles base,result = %X", kWhere,
                  static_cast<int>(id), r);
      throw ZAQErrorException(ZAQ_ERROR_UNSPECIFIED);
    }
  } else {
    ZAQLogError(u"%hs: unknown op code(%d) provided", kWhere, operation_);
    throw ZAQErrorException(ZAQ_ERROR_INVALID_DATA);
  }
  shingles_changed_ = true;
}

IMQCompiler* AutoXCompiler::GetImqCompiler(uint32_t type) {
  const int32_t section = GetIMQSectionId(type > INT32_MAX ? -1 : static_cast<int32_t>(type));
  if (section < 0) return nullptr;
  const auto id = static_cast<uint32_t>(section);
  if (auto it = image_compilers_.find(id); it != image_compilers_.end()) return it->second;
  // The MD5 kinds have one compiler for their section; the trie and automaton kinds their
  // own compilers, made by type.
  IMQCompiler* compiler = id == kImqSection10 || id == kImqSection12 || id == kImqSection13
                              ? image_library_->CreateIMQ13Compiler(allocator_, type, nullptr)
                              : image_library_->CreateIMQMD5Compiler(allocator_, id);
  if (compiler == nullptr) return nullptr;
  try {
    image_compilers_.emplace(id, compiler);
  } catch (...) {
    image_library_->DestroyIMQCompiler(compiler);
    throw;
  }
  return compiler;
}

void AutoXCompiler::AddImqSignature(const vqn::PlainIMQItem& item) {
  IMQCompiler* compiler = GetImqCompiler(item.IMQType);
  const IMQSequence sequence{item.Value.bytes(), static_cast<uint32_t>(item.Value.byte_count())};
  if (compiler == nullptr || item.Value.byte_count() > UINT32_MAX || compiler->Insert(&sequence) == -1) {
    ZAQLogError(u"%hs: error while calling IMQCompiler::InsertInformation",
                "autox::AutoXCompiler::AddImqSignature");
    throw ZAQErrorException(ZAQ_ERROR_IMQ);
  }
}

uint32_t AutoXCompiler::CompileTo(fstorage* storage) {
  return Guarded("autox::AutoXCompiler::CompileTo", [&]() -> uint32_t {
    // A second run would close the table twice and store a malformed chunk.
    if (compiled_) {
      ZAQLogError(u"%hs: the features were compiled already", "autox::AutoXCompiler::CompileTo");
      return ZAQ_ERROR_INVALID_ARGUMENT;
    }
    compiled_ = true;
    CompileLua(storage);
    CompileImqCompilers(storage);
    CompileShingles();
    return ZAQ_OK;
  });
}

void AutoXCompiler::CompileLua(fstorage* storage) {
  lua_text_ += "}";
  if (!has_lua_code_) return;
  zaq_lua::LuaMemoryBudget budget;
  budget.allocator = allocator_;
  budget.limit = zaq_lua::kDefaultLuaMemoryLimit;
  LuaStateCloser state{lua_newstate(zaq_lua::BoundedLuaAlloc, &budget)};
  if (state.state == nullptr) {
    ZAQLogError(u"%hs: lua open failed", "autox::AutoXCompiler::CompileLua");
    throw ZAQErrorException(ZAQ_ERROR_NO_MEMORY);
  }
  // Compiled and stored, never run here.
  const uint32_t code = database::compile_lua_to_fs(storage, kRulesChunkSectionId, state.state, lua_text_.data(),
                                                    lua_text_.size(), kRulesChunkName);
  if (code != 0) throw ZAQErrorException(static_cast<int32_t>(code));
}

void AutoXCompiler::CompileImqCompilers(fstorage* storage) {
  for (auto& [section, compiler] : image_compilers_) {
    if (!compiler->IsValid()) continue;
    // The image library's codes are negative; they reach the caller as the image error.
    if (const int result = compiler->SaveToStorage(storage); result != 0) {
      throw ZAQErrorException(result < 0 ? static_cast<int>(ZAQ_ERROR_IMQ) : result);
    }
  }
}

void AutoXCompiler::CompileShingles() {
  if (!shingles_changed_) return;
  if (!writer_) {
    ZAQLogError(u"%hs: No search writer interface provided. Can't compile shingles",
                "autox::AutoXCompiler::CompileShingles");
    throw ZAQErrorException(ZAQ_ERROR_ENGINE_INIT);
  }
  if (const obx::result_t r = writer_->Commit(); obx::Failed(r)) {
    ZAQLogError(u"%hs:failed to perform commit operation on shingles index, error code %X",
                "autox::AutoXCompiler::CompileShingles", r);
    throw ZAQErrorException(ZAQ_ERROR_UNSPECIFIED);
  }
}

}  // namespace autox
