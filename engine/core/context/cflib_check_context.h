// The content-filtration check context: decides when the filtration pass over a message runs
// and with which filter and document kinds, and reads back what the filtration library
// found: categories, worked terms (also of the cloud bases' filters: white adds, black
// removes) and the digests of terms and samples.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "engine/core/context/check_services.h"
#include "engine/core/context/term_filters.h"
#include "foundation/core/memory.h"
#include "foundation/strings/testring.h"
#include "zaq/allocator.h"
#include "zaq/check_config.h"
#include "zaq/filtration.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"

class ContentInterpreter;
class ContentEntity;
namespace engine {
class OstrelSessionContext;
}
using engine::OstrelSessionContext;

class CFLibCheckContext : public virtual InterpreterAPIEx, protected virtual CheckServices {
 public:
  CFLibCheckContext(LoaderContext* context, const ZAQAllocator* allocator,
                    ContentInterpreter* interpreter, content_filter* filter,
                    const ZAQCheckConfig* config, OstrelSessionContext* ostrel);

  int32_t GetCategoryID(const char* category_path) override;
  bool CheckRecentTerms(bool* found_flag) override;
  bool CheckTermsByCategory(const char* category, bool* found_flag) override;
  const char* GetMD5OfWorkedTermsByCategory(const char* category) override;
  const char* GetMD5OfRecentSamples() override;
  int32_t CallFilter(bool* has_run) override;

  // Hook 1: the filtration passes over the whole message.
  virtual int32_t RunFilter();
  // Hook 2: refresh of the cloud bases; 0 when one is loaded.
  virtual int32_t UpdateOstrelBases();
  // Hooks 3 and 4.
  virtual content_filter* GetFilter() { return m_contentFilter; }
  virtual void SetFilter(content_filter* filter);

  // True when the filtration switches changed; earlier results are dropped then.
  bool SetFilterOptions(const ZAQCheckConfig& config);
  // The found categories' texts, "; " between them; 0, 2 without the library, or a code.
  uint32_t AppendCategoryNames(TEString<char>& text);
  // The first matched term's category whose text contains the pattern; always 0.
  uint32_t FindCategoryIdByName(const char* pattern, uint16_t* id);
  // Up to 8 bytes of the category's path, "\" between names; 0, or 2 for a category that
  // is not a leaf of the hits.
  uint32_t GetCategoryPathPrefix(const cf_check_result* hits, uint64_t index, uint8_t* buffer,
                                 uint32_t* length);
  // Appends up to two content checksums to a buffer of 32 records of 17 bytes.
  uint32_t MakeFUZSignatures(uint8_t* buffer, uint32_t* count);
  TermRecordVector FilterWorkedTerms(const TermFilter* filter);
  // A sample hit of an entity's filtration result with the text the library keeps for it.
  struct SampleTerm {
    uint16_t category_id;
    const char* category_name;  // the library's, may be null
    uint64_t value;             // the similarity's bits
    uint16_t term_id;
    const char* text;  // the library's
  };
  // Visits, entity by entity, the sample hits of the entities with a filtration result that
  // pass their category weight and whose text the library can look up; a non-zero answer of
  // visit ends the walk and is returned.
  uint32_t ForEachSampleTerm(const std::function<uint32_t(const SampleTerm&)>& visit);
  // The category's names from the outermost ancestor, "/" between them; allocated through the
  // context's allocator, null when the id is unknown.
  char* GetCategoryPath(uint16_t id);

  bool filtration_on() const {
    return m_options != nullptr && m_options->use_content_filtration != 0 &&
           m_cfInterface != nullptr && m_contentFilter != nullptr;
  }
  bool filter_called() const { return m_filterCalled; }
  const TermRecordVector& worked_terms() const { return m_workedTerms; }
  bool worked_terms_ready() const { return m_workedTermsReady; }
  uint32_t CollectWorkedTerms();

 protected:
  ~CFLibCheckContext() override;

  CFLibraryInterface* cf_interface() const { return m_cfInterface; }

 private:
  uint32_t CollectTerms(TermRecordVector& list, content_filter* filter, uint8_t from_ostrel);
  uint32_t MakeTermRecord(const cf_matched_term& term, uint8_t from_ostrel, ContentEntity* entity,
                          content_filter* filter, TermRecord& out);
  void FindInterface();

  content_filter* m_contentFilter;
  CFLibraryInterface* m_cfInterface = nullptr;
  ZAQCheckConfig m_options_copy{};
  ZAQCheckConfig* m_options = &m_options_copy;  // never null
  bool m_filterCalled = false;
  OstrelSessionContext* m_ostrelContext;
  TermRecordVector m_workedTerms;
  bool m_workedTermsReady = false;
  std::map<EngineString, EngineString, std::less<EngineString>,
           StdAllocator<std::pair<const EngineString, EngineString>>>
      m_md5Cache;
  EngineString m_samplesMd5Text;
};
