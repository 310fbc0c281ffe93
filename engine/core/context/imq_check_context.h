// The image-signature check context: makes the signatures of the images of a message (MIME
// parts and data: URLs) through the image library and looks them up in the rule database's
// image base and in the image bases of the session's cloud bases (white adds, black vetoes).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/context/check_services.h"
#include "foundation/core/memory.h"
#include "zaq/allocator.h"
#include "zaq/check_config.h"
#include "zaq/imq.h"
#include "zaq/interpreter_api.h"
#include "zaq/loader.h"

class ContentInterpreter;
class ContentEntity;
namespace engine {
class OstrelSessionContext;
}
namespace wuq {
class DataURL_Record;
}
using engine::OstrelSessionContext;

// The base section that keeps signatures of a type; -1 for a type without one.
int32_t GetIMQSectionId(int32_t type);

// Where a checker looks.
enum ImqWhere : int32_t { kImqLocalBase = 0, kImqWhiteBase = 1, kImqBlackBase = 2 };

// A stored signature as a hit gives it; the data is allocated through the holder's allocator.
struct ImqFoundSignature {
  unsigned char* data = nullptr;
  uint64_t size = 0;
  uint32_t type = 0;
  uint32_t value = 0;
};

class IMQChecker {
 public:
  IMQChecker(LoaderContext* context, IMQBase* base, int32_t type, int32_t where)
      : m_context(context), m_base(base), m_type(type), m_where(where) {}
  virtual ~IMQChecker() = default;
  // The hit record, when given, takes a copy of the stored signature.
  virtual bool FindSignature(const IMQSignatureItem& signature, const ZAQAllocator* allocator,
                             ImqFoundSignature* hit);
  // A search of this checker ended at a bound of the base's search.
  bool cut() const { return m_cut; }

 protected:
  LoaderContext* m_context;
  IMQBase* m_base;
  int32_t m_type;
  int32_t m_where;
  bool m_cut = false;
};

// A checker over a cloud base: it tells the caller, through its out byte, that a cloud base
// answered.
class OstrelIMQChecker : public IMQChecker {
 public:
  OstrelIMQChecker(LoaderContext* context, IMQBase* base, int32_t type, int32_t where,
                   bool* from_cloud)
      : IMQChecker(context, base, type, where), m_from_cloud(from_cloud) {}
  bool FindSignature(const IMQSignatureItem& signature, const ZAQAllocator* allocator,
                     ImqFoundSignature* hit) override;

 private:
  bool* m_from_cloud;
};

// Negative checkers veto before any positive one is asked.
class IMQCheckerSet {
 public:
  explicit IMQCheckerSet(const ZAQAllocator* allocator)
      : m_negative(StdAllocator<std::shared_ptr<IMQChecker>>(allocator)),
        m_positive(StdAllocator<std::shared_ptr<IMQChecker>>(allocator)) {}
  // 0, or 3 when the array cannot grow.
  int32_t Add(std::shared_ptr<IMQChecker> checker, bool negative);
  bool Find(const IMQSignatureItem& signature, const ZAQAllocator* allocator,
            ImqFoundSignature* hit);
  size_t size() const { return m_negative.size() + m_positive.size(); }
  bool cut() const;

 private:
  std::vector<std::shared_ptr<IMQChecker>, StdAllocator<std::shared_ptr<IMQChecker>>> m_negative;
  std::vector<std::shared_ptr<IMQChecker>, StdAllocator<std::shared_ptr<IMQChecker>>> m_positive;
};

// Record n (1-based) of a text section of a base: a 32-bit count and count units of
// unit_bits each. False when n is 0 or the record does not lie inside the section.
bool ImqSectionRecord(const uint8_t* section, uint64_t size, uint32_t n, uint32_t unit_bits,
                      const uint8_t** data, uint64_t* bytes, uint32_t* units);
// The dictionary terms that record n of a text section names, each as a 32-bit length and
// its bytes, appended to out; false when a record or a term lies outside its section.
bool ImqGatherTerms(const uint8_t* text, uint64_t text_size, const uint8_t* dictionary,
                    uint64_t dictionary_size, uint32_t n,
                    std::vector<uint8_t, StdAllocator<uint8_t>>& out);
// The shapes of record n of the type-13 text section, each {x, y, dictionary index} of 32
// bits, appended to out as the term's 32-bit length, its bytes, x and y; false as above.
bool ImqGatherShapes(const uint8_t* text, uint64_t text_size, const uint8_t* dictionary,
                     uint64_t dictionary_size, uint32_t n,
                     std::vector<uint8_t, StdAllocator<uint8_t>>& out);

// The text of a stored signature (its records in the base's text sections where the type has
// them); 0 and a text allocated through allocator, or a code.
int32_t FoundSignatureText(const ZAQAllocator* allocator, LoaderContext* context, IMQBase* base,
                           const ImqFoundSignature& found, char** text);

// Message attribute set to 1 when an image bound (outlines or pixels the outline recognition
// reads in an image, decoded pixels of the message signed in full) left image work undone.
inline constexpr char kImageCutAttribute[] = "image_cut";

class IMQCheckContext : public virtual InterpreterAPIEx, protected virtual CheckServices {
 public:
  struct ImageDataItem {
    ContentEntity* entity;
    IMQData* data;
    uint32_t source;  // 0 a MIME part, 1 a data: URL
    const wuq::DataURL_Record* record;
  };
  struct FoundText {
    char* text;
    uint64_t length;
    uint32_t type;
  };

  IMQCheckContext(IMQBase* base, ContentInterpreter* interpreter, LoaderContext* context,
                  const ZAQAllocator* allocator, bool use_IMQ, OstrelSessionContext* ostrel,
                  void* image_library);

  bool IMQCheck(int32_t type, bool* found) override;
  bool ImqCheckCustomSignature(const char* signature, int32_t type, bool* found) override;

  // Hook 1: refresh of the cloud bases; 0 when one is loaded. This context has none to
  // refresh and always answers 13; only the message context's override loads them.
  virtual int32_t UpdateOstrelBases();
  // Hook 2: the text of the last hit.
  virtual int32_t GetFoundSignatureText(const ZAQAllocator* allocator, FoundText* out);

  void IMQReconfigure(const ZAQCheckConfig& config);
  // 0, or 13 when image checking is off or a signature could not be made.
  int32_t MakeSignatures(bool no_limit = false);
  // The body of an entity as the image library takes it: as decoded, or rewritten line by
  // line. *allocated tells that the caller frees *out through the context's allocator.
  int32_t PrepareImageBody(ContentEntity* entity, bool join, const unsigned char** out,
                           uint64_t* length, bool* allocated);
  int32_t IMQMakeSignaturesFromMIMEPart(ContentEntity* entity, bool join, bool no_limit);
  int32_t IMQMakeSignaturesFromDataUrls(ContentEntity* entity, bool no_limit);
  IMQData* IMQMakeData(const void* buffer, uint64_t length, bool no_limit);

  bool use_IMQ() const { return m_enabled; }
  bool signatures_made() const { return m_signaturesMade; }
  int32_t state() const { return m_state; }
  uint32_t big_images() const { return m_bigImages; }
  // An image bound left image work undone: the images were judged on what was read.
  bool image_cut() const { return m_imageCut; }
  const std::vector<ImageDataItem, StdAllocator<ImageDataItem>>& image_data() const {
    return m_imageData;
  }
  const ImqFoundSignature& found_signature() const { return m_foundSignature; }
  IMQLibraryInterface* imq_interface() const { return m_imqInterface; }

 protected:
  ~IMQCheckContext() override;

 private:
  int32_t InitChecker(IMQCheckerSet& set, int32_t type, bool* from_cloud);
  void MarkImageCut();
  bool ReadBaseConfig();

  bool m_signaturesMade = false;
  bool m_enabled;
  ImqFoundSignature m_foundSignature;
  std::vector<ImageDataItem, StdAllocator<ImageDataItem>> m_imageData;
  IMQLibraryInterface* m_imqInterface = nullptr;
  void* m_imageLibrary;
  IMQConfig* m_imqConfig = nullptr;
  int32_t m_state = 0;
  IMQBase* m_imqBase;
  OstrelSessionContext* m_imq_ostrel;
  uint32_t m_bigImages = 0;
  uint64_t m_imagePixels = 0;  // decoded by the images signed in full
  bool m_imageCut = false;
};
