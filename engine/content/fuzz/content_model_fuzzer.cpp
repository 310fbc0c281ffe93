// Hostile messages through the content interpreter's walk and text steps (no plug-ins, so
// the conversions fail cleanly), and hostile bytes through the archive reader.
#include <cstddef>
#include <cstdint>

#include "engine/content/model/archive.h"
#include "engine/content/model/content_interpreter.h"
#include "foundation/core/memory.h"

namespace {

class Bytes : public mime::Stream {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const void* GetData() const override { return data_; }
  uint64_t GetSize() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    ContentInterpreter interpreter(ZAQDefaultAllocator(), nullptr, nullptr);
    if (interpreter.put_data(data, size, true) == 0) {
      for (ContentEntity* e = interpreter.get_root_entity(); e != nullptr;
           e = interpreter.get_next_entity(e)) {
        interpreter.interpret_entity(e, kStepStructure | kStepHeaders | kStepBodyText | kStepSubject);
      }
      interpreter.get_main_text_entity();
      interpreter.get_body_size();
    }
  }
  // Two walks, read and skipped, against one small budget of decompressed bytes.
  Bytes stream(data, size);
  uint64_t decompressed = 0;
  mime::ArchiveLimits limits{1 << 16, 1 << 18};
  limits.message_processed = &decompressed;
  limits.message_processed_bytes = 1 << 19;
  for (const bool skip : {false, true}) {
    mime::Archive archive(stream, limits);
    const char* error = nullptr;
    for (int i = 0; i < 64 && archive.NextFile(skip, &error) != nullptr; ++i) {
    }
  }
  return 0;
}
