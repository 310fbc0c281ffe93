// Recording fakes of the tools a base is built with, registered in a loader context: the
// filtration library (catalogue, database, terms), the image library's compilers, the engine
// (its version and AutoX compilers) and the code-page library.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/loader/loader.h"
#include "foundation/storage/fstorage.h"
#include "host/loader/loader_context.h"
#include "engine/cloud/vqn/autox.h"
#include "zaq/autox.h"
#include "zaq/obx/search.h"
#include "tests/doubles/engine_interface_stub.h"
#include "tests/doubles/filtration_double.h"
#include "tests/doubles/txmorph_stub.h"
#include "zaq/imq.h"

namespace ostrel_test {

// Sections the fakes write, so that a base shows what went into it.
constexpr uint32_t kTermsSection = 0x100000;
constexpr uint32_t kAutoXSection = 0x800000;
// Gives each image type a section of its own: type 12 goes to 0x5B000C and type 13 to 0x5B000D.
inline uint32_t ImageSection(uint32_t type) { return 0x5B0000 + type; }

// Looks for an existing section first, so saving twice under one id reuses it. When no section can
// be made, nothing is written and no error is reported; a test notices it only by the missing
// data.
inline void WriteSection(fstorage* storage, uint32_t id, const std::string& bytes) {
  fstorage_section* section = fstorage_get_section(storage, id);
  if (section == nullptr) section = fstorage_section_create(storage, id);
  if (section != nullptr) fstorage_section_set_data(section, bytes.data(), bytes.size());
}

// The state shared by the fakes of one context. It holds both the switches a test sets beforehand,
// such as the fail_ and no_ members, and the records it reads afterwards. The fakes keep a plain
// pointer to it, so it must outlive them.
struct Tools {
  // Filtration: categories by id (1 up), terms added.
  struct Category {
    uint16_t id;
    std::string name;
    std::string text;
    // The tree is made of plain links: parent goes up, first_child leads to the level below, and
    // next runs along one level. A top category has a null parent.
    Category* parent = nullptr;
    Category* first_child = nullptr;
    Category* next = nullptr;
  };
  struct Term {
    std::string text;
    uint16_t category;
    uint16_t flags;
    uint16_t lcid;
    uint8_t weight;
  };
  // A deque, because the links and the handles given out point at its elements, and push_back on a
  // deque does not move them as a growing vector would.
  std::deque<Category> categories;
  Category* first_top = nullptr;
  std::vector<Term> terms;
  // Kept apart from terms, which is emptied when the next database is created.
  std::vector<Term> saved_terms;  // of the last saved database
  int databases_created = 0;
  int databases_closed = 0;
  uint32_t linguistic_flags = 0;
  bool fail_create_database = false;
  // Atomic, so a test can switch it while a build runs on another thread.
  std::atomic<bool> fail_add_term{false};

  // Images: signatures inserted per type; "bad" is refused.
  std::map<uint32_t, std::vector<std::string>> images;
  // A type is listed before the refusal check, so a refused compiler shows up here too.
  std::vector<uint32_t> image_order;  // the types compilers were made for
  void* classifier_given_to_13 = nullptr;
  std::atomic<uint32_t> failing_image_section{0};  // 0: none
  int image_compilers_live = 0;
  uint32_t refused_image_compiler = 0;  // the type whose compiler is not made; 0: none

  // AutoX.
  std::vector<std::string> autox_inits;  // "name op"
  // Filled when a compiler writes its rules, not when a feature is added, so signatures of a
  // compiler that never gets that far do not appear.
  std::vector<uint32_t> features;
  // Runs parallel to autox_inits, with one entry for each Init call.
  std::vector<bool> with_writer;
  std::atomic<bool> fail_feature{false};
  // Live objects, raised in the constructor and lowered in the destructor; back at 0 means that
  // each compiler made was also destroyed.
  int autox_live = 0;
  bool no_autox = false;

  // The part of the fake engine's version that a test can change; the rest is fixed at 5.8.4.
  uint32_t build = 0x41;
  bool no_engine_version = false;

  // Lists one level in link order without going into children. Pass first_top for the top level,
  // or a category's first_child for the level below it.
  std::vector<std::string> Names(const Category* first) const {
    std::vector<std::string> names;
    for (const Category* c = first; c != nullptr; c = c->next) names.push_back(c->name);
    return names;
  }
  // Searches by text, not by name, over all levels at once. With equal texts the category created
  // first wins. The pointer is good until the next database is created, which clears the
  // catalogue.
  const Category* Find(const std::string& text) const {
    for (const Category& c : categories) {
      if (c.text == text) return &c;
    }
    return nullptr;
  }
};

class FakeImageCompiler : public IMQCompiler {
 public:
  FakeImageCompiler(Tools* tools, uint32_t type) : tools_(tools), type_(type) {
    ++tools_->image_compilers_live;
  }
  ~FakeImageCompiler() override { --tools_->image_compilers_live; }
  // Takes exactly length bytes, so the data needs no terminator. Accepted texts stay in this
  // object and reach tools_ only through SaveToStorage.
  int32_t Insert(const IMQSequence* sequence) override {
    std::string text(static_cast<const char*>(sequence->data), sequence->length);
    if (text == "bad") return -1;
    inserted_.push_back(text);
    return 0;
  }
  int32_t Search(const IMQSequence*) override { return -1; }
  // Only type 12 has a classifier, and its own address serves as one. A test can then check that
  // the same pointer was handed on when the type 13 compiler was made.
  void* GetClassifier() override { return type_ == 12 ? this : nullptr; }
  int32_t InsertInformation(const char*) override { return 0; }
  int32_t FindSignature(const char*) override { return -1; }
  int SaveToStorage(fstorage* storage) override {
    // Fails before anything is written or recorded, so neither the storage nor tools_->images
    // shows this type's signatures.
    if (tools_->failing_image_section == type_) return 7;
    std::string joined;
    // Each text is followed by a semicolon: "a" and "b" are stored as "a;b;".
    for (const std::string& s : inserted_) joined += s + ";";
    WriteSection(storage, ImageSection(type_), joined);
    auto& all = tools_->images[type_];
    all.insert(all.end(), inserted_.begin(), inserted_.end());
    return 0;
  }
  // These other forms of saving and loading report success but do nothing; only SaveToStorage
  // leaves a trace that a test can check.
  int SaveToSection(fstorage_section*) override { return 0; }
  int SaveToFile(const char*) override { return 0; }
  int LoadFromSection(fstorage_section*) override { return 0; }
  int LoadFromStorage(fstorage*) override { return 0; }
  int LoadFromFile(const char*) override { return 0; }
  uint32_t GetSectionId() override { return ImageSection(type_); }
  const ZAQAllocator* GetAllocator() override { return nullptr; }
  int64_t Serialize(void*) override { return 0; }
  int64_t Deserialize(const void*) override { return 0; }
  int64_t SerializedSize() override { return 0; }
  bool IsValid() override { return true; }

 private:
  Tools* tools_;
  uint32_t type_;
  std::vector<std::string> inserted_;
};

class FakeImageLibrary : public IMQLibraryInterface {
 public:
  FakeImageLibrary(const ZAQAllocator* allocator, LoaderContext* context, Tools* tools)
      : IMQLibraryInterface(allocator, context), tools_(tools) {}
  IMQCompiler* CreateIMQ13Compiler(const ZAQAllocator*, uint32_t type, void* classifier) override {
    // Recorded before the refusal below, so a test sees the attempt as well as the successes.
    tools_->image_order.push_back(type);
    if (type == tools_->refused_image_compiler) return nullptr;
    if (type == 13) tools_->classifier_given_to_13 = classifier;
    return new FakeImageCompiler(tools_, type);
  }
  void DestroyIMQCompiler(IMQCompiler* compiler) override {
    // Pairs with the plain new in CreateIMQ13Compiler; the allocator argument plays no part in
    // either.
    delete static_cast<FakeImageCompiler*>(compiler);
  }
  // From here on the methods are inert: they return null, a fixed number or false and leave tools_
  // untouched.
  IMQLibrary* CreateIMQLibrary(const ZAQAllocator*) override { return nullptr; }
  void DestroyIMQLibrary(const ZAQAllocator*, IMQLibrary*) override {}
  IMQConfig* CreateIMQConfig(const ZAQAllocator*) override { return nullptr; }
  void DestroyIMQConfig(const ZAQAllocator*, IMQConfig*) override {}
  uint64_t ProcessIMQConfig(IMQConfig*, void*, uint64_t, int) override { return 0; }
  IMQData* IMQDataCreate(const ZAQAllocator*, const void*, uint64_t, IMQLibrary*, IMQConfig*,
                         int*) override {
    return nullptr;
  }
  void IMQDataFree(const ZAQAllocator*, IMQData*) override {}
  IMQBase* CreateIMQBase(fstorage*, const ZAQAllocator*, int) override { return nullptr; }
  void DestroyIMQBase(IMQBase*) override {}
  int IMQSignature2TXT(const ZAQAllocator*, const IMQSignatureItem*, char**) override { return 1; }
  int CompareIMQSignatures(const char*, const char*, int, int*) override { return 1; }
  uint32_t GetExtendedIMQSignatureFromFile(const ZAQAllocator*, const void*, uint64_t, void**,
                                           uint64_t*) override {
    return 1;
  }
  uint32_t ConvertSearchResult2TXT(const ZAQAllocator*, const IMQSignatureItem*, char**) override {
    return 1;
  }
  bool IsSupportedImage(const void*, uint64_t) override { return false; }
  uint32_t MakeIMQSignatureFromString(const ZAQAllocator*, const char*, uint32_t,
                                      IMQSignatureItem*) override {
    return 1;
  }
  IMQCompiler* CreateIMQMD5Compiler(const ZAQAllocator*, uint32_t) override { return nullptr; }

 private:
  Tools* tools_;
};

// The database is a head whose catalogue and terms fields point back at the fake.
class FakeFiltration : public doubles::FiltrationDouble {
 public:
  FakeFiltration(const ZAQAllocator* allocator, LoaderContext* context, Tools* tools)
      : FiltrationDouble(allocator, context), tools_(tools) {}

  filterdb* filterdb_create(const ZAQAllocator*, LoaderContext*, const cf_filterdb_options* options,
                            fstorage* storage) override {
    // Noted before the failure switch is tested, so the caller's flags are visible even when
    // creation is refused.
    tools_->linguistic_flags = options->linguistic.flags;
    if (tools_->fail_create_database) return nullptr;
    ++tools_->databases_created;
    // The handle returned is really this head. It must come back through filterdb_close, which
    // deletes it under the same type.
    auto* head = new cf_filterdb_head{};
    head->storage = storage;
    // The fake's own address serves as a non-null token for both fields. The methods that receive
    // it ignore the argument and work on tools_.
    head->catalogue = reinterpret_cast<cf_catalogue*>(this);
    head->terms = reinterpret_cast<cf_terms_base*>(this);
    // Leaves saved_terms alone, so the result of the previous save can still be read. Category
    // handles from an earlier database are dead once the catalogue is cleared, and ids start at 1
    // again.
    tools_->terms.clear();
    // Each database starts from an empty catalogue, as a new base does.
    tools_->categories.clear();
    tools_->first_top = nullptr;
    return reinterpret_cast<filterdb*>(head);
  }
  int filterdb_save(filterdb* database, int) override {
    std::string listing;
    // One entry per term: "offer" in category 2 is written as "offer@2;".
    for (const Tools::Term& t : tools_->terms) listing += t.text + "@" + std::to_string(t.category) + ";";
    WriteSection(CfFilterDbHead(database)->storage, kTermsSection, listing);
    tools_->saved_terms = tools_->terms;
    return 0;
  }
  int filterdb_close(filterdb* database) override {
    ++tools_->databases_closed;
    delete reinterpret_cast<cf_filterdb_head*>(database);
    return 0;
  }
  void GetDefaultFilterDbOptions(cf_filterdb_options* options) override {
    *options = {};
    // A recognisable starting value. filterdb_create stores the flags it receives, so a test can
    // compare them with this and see what the caller changed.
    options->linguistic.flags = 0x7900;
  }
  void GetDefaultCategoryAttrs(cf_category_attrs* attrs) override { *attrs = {}; }
  // The root is simply the first top category, and null while the catalogue is empty.
  cf_category* GetCatalogueRoot(cf_catalogue*) override { return Handle(tools_->first_top); }
  cf_category* AddTopCategory(cf_catalogue*, const cf_category_attrs* attrs) override {
    Tools::Category* c = Make(attrs, nullptr);
    Append(&tools_->first_top, c);
    return Handle(c);
  }
  // The parent must be a handle given out since the last database was created, because it is cast
  // back and used without a check.
  cf_category* AddChildCategory(cf_category* parent, const cf_category_attrs* attrs) override {
    auto* p = reinterpret_cast<Tools::Category*>(parent);
    Tools::Category* c = Make(attrs, p);
    Append(&p->first_child, c);
    return Handle(c);
  }
  // The new category goes to the end of the level, not right behind the given sibling. Without a
  // parent that level is the top one.
  cf_category* AddSiblingCategory(cf_category* sibling, const cf_category_attrs* attrs) override {
    auto* s = reinterpret_cast<Tools::Category*>(sibling);
    Tools::Category* c = Make(attrs, s->parent);
    Append(s->parent != nullptr ? &s->parent->first_child : &tools_->first_top, c);
    return Handle(c);
  }
  // Looks only from first onward along one level, for an exact match. Earlier siblings and
  // children are not searched.
  cf_category* FindCategoryByName(cf_category* first, const char* name) override {
    for (auto* c = reinterpret_cast<Tools::Category*>(first); c != nullptr; c = c->next) {
      if (c->name == name) return Handle(c);
    }
    return nullptr;
  }
  cf_category* GetFirstChildCategory2(cf_category* c) override {
    return Handle(reinterpret_cast<Tools::Category*>(c)->first_child);
  }
  // Changes the text that Tools::Find searches, so a category can be found by its new text but no
  // longer by the old one.
  int SetCategoryText(cf_category* c, const char* text) override {
    reinterpret_cast<Tools::Category*>(c)->text = text;
    return 0;
  }
  uint16_t GetCategoryId(cf_category* c) override {
    return reinterpret_cast<Tools::Category*>(c)->id;
  }
  int AddTerm(cf_terms_base*, const cf_term_attributes* a, const char* text) override {
    // A refused term is not recorded, so terms holds only those that were accepted.
    if (tools_->fail_add_term) return -1;
    tools_->terms.push_back({text, a->category_id, a->flags, a->lcid, a->weight});
    return 0;
  }
  // Knows just "en", which gives 1033, the Windows id for US English; any other language gives 0.
  uint32_t LanguageToLCID(const char* language) override {
    return std::strcmp(language, "en") == 0 ? 1033 : 0;
  }

 private:
  static cf_category* Handle(Tools::Category* c) { return reinterpret_cast<cf_category*>(c); }
  Tools::Category* Make(const cf_category_attrs* attrs, Tools::Category* parent) {
    // The id is the count so far plus one: the first category gets 1 and the third gets 3. Nothing
    // is removed singly, so ids stay unique within a database. The two links left out start as
    // null, and the caller hooks the category into its level.
    tools_->categories.push_back({static_cast<uint16_t>(tools_->categories.size() + 1),
                                  attrs->name, attrs->text, parent});
    return &tools_->categories.back();
  }
  static void Append(Tools::Category** first, Tools::Category* c) {
    while (*first != nullptr) first = &(*first)->next;
    *first = c;
  }
  // Not owned here; the test that made the context keeps it.
  Tools* tools_;
};

class FakeAutoXCompiler : public autox::IAutoXCompiler {
 public:
  explicit FakeAutoXCompiler(Tools* tools) : tools_(tools) { ++tools_->autox_live; }
  ~FakeAutoXCompiler() override { --tools_->autox_live; }
  uint32_t Init(const char* name, const autox::AutoXWriterRecord& writer) override {
    // Joins the name and the operation with a space, so Init("base", ...) with operation 2 is
    // recorded as "base 2".
    tools_->autox_inits.push_back(std::string(name) + " " + std::to_string(writer.operation));
    tools_->with_writer.push_back(writer.writer != nullptr);
    return 0;
  }
  uint32_t AddFeature(const vqn::AutoXSignature& signature) override {
    // The failing feature's id is not kept, so it is missing from the compiled rules as well.
    if (tools_->fail_feature) return 13;
    ids_.push_back(signature.SignatureId);
    return 0;
  }
  uint32_t CompileTo(fstorage* storage) override {
    // Ids follow in the order they were added: 7 and 9 give "rules 7 9", and no features give just
    // "rules".
    std::string rules = "rules";
    for (uint32_t id : ids_) rules += " " + std::to_string(id);
    WriteSection(storage, kAutoXSection, rules);
    tools_->features.insert(tools_->features.end(), ids_.begin(), ids_.end());
    return 0;
  }

 private:
  Tools* tools_;
  std::vector<uint32_t> ids_;
};

class FakeEngine : public doubles::EngineInterfaceStub {
 public:
  FakeEngine(const ZAQAllocator* allocator, LoaderContext* context, Tools* tools)
      : EngineInterfaceStub(allocator, context), tools_(tools) {}
  uint32_t GetVersion(uint32_t* major, uint32_t* minor, uint32_t* crfix, uint32_t* build,
                      const char** build_date) override {
    // Returns before any output is written, so the caller's variables keep their earlier values
    // when the version is unavailable.
    if (tools_->no_engine_version) return 28;
    *major = 5;
    *minor = 8;
    *crfix = 4;
    *build = tools_->build;
    // The date is optional: a null pointer is accepted, and otherwise the caller is told there is
    // none.
    if (build_date != nullptr) *build_date = nullptr;
    return 0;
  }
  void* CreateAutoXCompiler() override {
    if (tools_->no_autox) return nullptr;
    // Converted to the interface before it becomes void*, because the destroy call casts back to
    // that same type. A void* made from the derived pointer would not be guaranteed to convert
    // back correctly.
    return static_cast<autox::IAutoXCompiler*>(new FakeAutoXCompiler(tools_));
  }
  void DestroyAutoXCompiler(void* compiler) override {
    delete static_cast<autox::IAutoXCompiler*>(compiler);
  }

 private:
  Tools* tools_;
};

// A loader context holding the four fakes over `tools`; which ones is chosen by the flags.
inline LoaderContext* MakeToolsContext(Tools* tools, bool filtration = true, bool txmorph = true,
                                       bool images = true, bool engine = true) {
  host::LoaderContextSettings settings;
  LoaderContext* context = host::MakeLoaderContext(ZAQDefaultAllocator(), settings);
  if (context == nullptr) return nullptr;
  // Passes tools along with each maker; the maker gets it back as its second argument, which is
  // why the lambdas below can do without captures.
  auto reg = [&](int32_t library, uint64_t id, ZAQInterfaceMaker maker) {
    return RegisterInterfaceObject(context, library, id, maker, tools);
  };
  // Collects the results with &=, so a failed registration does not stop the later ones, and the
  // outcome is checked once at the end.
  bool ok = true;
  if (filtration) {
    ok &= reg(kLibraryIdFiltration, kInterfaceIdFiltration, [](LoaderContext* c, void* t) -> PluginInterface* {
      // Objects are made with the context's own allocator, unlike the compilers they hand out,
      // which use plain new.
      return new (c->allocator) FakeFiltration(c->allocator, c, static_cast<Tools*>(t));
    });
  }
  if (txmorph) {
    // This stub keeps no records, so the tools pointer goes unused.
    ok &= reg(kLibraryIdTxMorph, kInterfaceIdTxMorph, [](LoaderContext* c, void*) -> PluginInterface* {
      return new (c->allocator) doubles::TxMorphStub(c->allocator);
    });
  }
  if (images) {
    ok &= reg(kLibraryIdImq, kInterfaceIdImq, [](LoaderContext* c, void* t) -> PluginInterface* {
      return new (c->allocator) FakeImageLibrary(c->allocator, c, static_cast<Tools*>(t));
    });
  }
  if (engine) {
    ok &= reg(kLibraryIdEngine, kInterfaceIdEngine, [](LoaderContext* c, void* t) -> PluginInterface* {
      return new (c->allocator) FakeEngine(c->allocator, c, static_cast<Tools*>(t));
    });
  }
  // A partly filled context is never handed out: it is destroyed and the caller gets null, the
  // same answer as when the context itself cannot be made.
  if (!ok) {
    DestroyLoaderContext(context);
    return nullptr;
  }
  // The caller now owns the context and must destroy it while tools still exists.
  return context;
}

}  // namespace ostrel_test
