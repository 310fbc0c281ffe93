// The AutoX compiler: automatically made rule signatures (features) turned into a rule table
// chunk, image signature sections and a shingles index. The engine makes compilers through
// its interface (CreateAutoXCompiler, DestroyAutoXCompiler) for the cloud update service;
// the database compiler makes its own.
#pragma once

#include <cstdint>

struct fstorage;

namespace vqn {
class AutoXSignature;
}

namespace autox {

class ISearchWriter;

// Operation codes of a compiler's shingle parts.
constexpr int32_t kAutoXAddShingles = 1;
constexpr int32_t kAutoXRemoveDocuments = 2;

// The shingles writer of Init and what the features' shingle parts do to its index.
struct AutoXWriterRecord {
  ISearchWriter* writer;  // or null: shingle parts are skipped
  int32_t operation;      // kAutoXAddShingles or kAutoXRemoveDocuments
};

// Slots: 0 destructor, 1 Init, 2 AddFeature, 3 CompileTo. Results are codes of the error
// table; no operation lets an exception out.
class IAutoXCompiler {
 public:
  virtual ~IAutoXCompiler() = default;
  // Starts the rule table named name (null: 1) and takes the writer (a reference of its own).
  virtual uint32_t Init(const char* name, const AutoXWriterRecord& record) = 0;
  // Adds every part of one feature; parts added before a failure stay.
  virtual uint32_t AddFeature(const vqn::AutoXSignature& signature) = 0;
  // Writes what was collected into the storage and commits the shingles index; once per
  // compiler (a second call gives 1).
  virtual uint32_t CompileTo(fstorage* storage) = 0;
};

}  // namespace autox
