// The received items as the compilers of a base need them: a queued item with its term entry
// or its decoded AutoX signature, and the term compiler that files each term under the
// category its attributes name in the base's filtration database.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/cloud/vqn/autox.h"
#include "ostrel/atoms/ostrel_packet.h"
#include "zaq/filtration.h"
#include "zaq/txmorph.h"

struct fstorage;

namespace ostrel {

// The filtration library's 8-byte term entry; the category is filled in by CFCompiler.
using TermEntry = cf_term_attributes;
static_assert(sizeof(TermEntry) == 8);

constexpr uint16_t kNoCategory = 0xFFFF;

struct QueuedItem {
  explicit QueuedItem(const ZAQAllocator* allocator = nullptr) : item(allocator) {}
  vqn::BaseItem item;
  uint64_t timestamp = 0;  // of the operation that brought it
  std::shared_ptr<TermEntry> term;  // PlainTerm: shared by the copies
  std::shared_ptr<vqn::AutoXSignature> autox;  // AutoX
};

// Equal for the duplicate check: the same alternative and the same content.
bool SameBaseItem(const vqn::BaseItem& a, const vqn::BaseItem& b);

class ServerBasesParser {
 public:
  explicit ServerBasesParser(const ZAQAllocator* allocator = nullptr);

  void Init(CFLibraryInterface* filtration, txmorph_interface* txmorph) {
    m_filtration = filtration;
    m_txmorph = txmorph;
  }
  bool initialised() const { return m_filtration != nullptr && m_txmorph != nullptr; }

  // 0, or 1 (logged).
  uint32_t ParseSignature(uint64_t timestamp, const vqn::BaseItem& item, QueuedItem* out);
  uint32_t ParseTerm(const vqn::PlainTermItem& term, std::shared_ptr<TermEntry>* out);

 private:
  const ZAQAllocator* m_allocator;
  CFLibraryInterface* m_filtration = nullptr;
  txmorph_interface* m_txmorph = nullptr;
};

// Builds the filtration database of one base on its storage, the database made on the first
// term.
class CFCompiler {
 public:
  CFCompiler(const ZAQAllocator* allocator, LoaderContext* context,
             CFLibraryInterface* filtration, fstorage* storage);
  ~CFCompiler();
  CFCompiler(const CFCompiler&) = delete;
  CFCompiler& operator=(const CFCompiler&) = delete;

  uint32_t InsertTerm(const QueuedItem& term);
  // A path of names separated by "/"; kNoCategory on failure.
  uint16_t GetCategoryId(const char* text_id, const char* title);
  uint16_t GetRecentTermsCategoryId();
  uint32_t CreateFilterDb(fstorage* storage);

  filterdb* database() const { return m_database; }
  // Saves the database into the storage and closes it: 0, or the save's failure.
  int SaveAndClose();
  // FilterDbHolder::Reset: closes a held database.
  void Reset();

 private:
  filterdb* m_database = nullptr;
  LoaderContext* m_context;
  uint16_t m_recent_terms = kNoCategory;
  const ZAQAllocator* m_allocator;
  CFLibraryInterface* m_filtration;
  fstorage* m_storage;
};

}  // namespace ostrel
