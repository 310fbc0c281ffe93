// Drives the feature writer with operations read from the input, then walks every reader and
// iterator, including indexes past the end.
#include <cstdint>
#include <string>

#include "engine/content/html_features.h"
#include "foundation/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAQLogSetCallback(nullptr);
  using namespace Features;
  const ZAQAllocator* allocator = ZAQDefaultAllocator();
  Held<IFormatFeaturesFactory> factory = CreateFormatFeaturesFactory(allocator);
  Held<IHtmlFeatures> features = factory.object->CreateHtmlFeatures(allocator);
  ITagInfoWriter* tag = nullptr;
  size_t i = 0;
  auto text = [&]() {
    std::string s;
    while (i < size && data[i] != 0) s += static_cast<char>(data[i++]);
    ++i;
    return s;
  };
  while (i < size) {
    const uint8_t op = data[i++];
    switch (op % 5) {
      case 0: tag = features.object->AddTag(text().c_str(), op & 0x80); break;
      case 1: {
        const std::string name = text();
        if (tag != nullptr) tag->AddAttribute(name.c_str(), text().c_str());
        break;
      }
      case 2: features.object->AddError(op >> 3, op & 0x80 ? nullptr : text().c_str()); break;
      case 3: features.object->AddSpecialText(text().c_str(), op >> 5); break;
      case 4: {
        const InvisibleTextAttributes a{static_cast<uint8_t>(op & 1), static_cast<uint8_t>(op & 2),
                                        static_cast<float>(op), static_cast<uint8_t>(op & 4)};
        features.object->AddInvisibleText(text().c_str(), &a);
        break;
      }
    }
  }
  const IHtmlFeaturesReader* reader = features.object;
  HtmlTagIterator tags = reader->GetTagIterator();
  while (const ITagInfoReader* t = tags.GetNext()) {
    HtmlAttributesIterator attributes = t->GetAttributesIterator();
    while (const IAttributeInfoReader* a = attributes.GetNext()) (void)(a->GetName()[0] + a->GetValue()[0]);
    (void)t->GetTagAttribute(t->GetAttributesCount());
  }
  for (int type = 0; type < 8; ++type) {
    HtmlSpecialTextIterator it = reader->GetSpecialTextIterator(type);
    while (const ISpecialTextReader* s = it.GetNext()) (void)s->GetText()[0];
  }
  HtmlErrorIterator errors = reader->GetErrorIterator();
  while (const IErrorInfoReader* e = errors.GetNext()) (void)e->GetContext()[0];
  HtmlInvisibleTextIterator invisible = reader->GetInvisibleTextIterator();
  while (const IInvisibleTextReader* v = invisible.GetNext()) (void)v->GetText()[0];
  (void)reader->GetTag(reader->GetTagsCount());
  DestroyHeld(features);
  DestroyHeld(factory);
  return 0;
}
