// Calls per second of cheap rule methods through the bindings: a rule loop over the message
// check context's GetRegister and an HTML tag reader's GetName, each "message" handing the
// rules their boxes and ending them afterwards, so the lifetime bookkeeping is counted too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/content/html_features.h"
#include "engine/core/context/msg_check_context.h"
#include "engine/scripting/engine_bindings.h"
#include "engine/scripting/object_boxes.h"
#include "engine/scripting/sandbox/lua_sandbox.h"
#include "foundation/loader/loader.h"
#include "foundation/platform/utf.h"
#include "host/loader/loader_context.h"
#include "tests/doubles/filtration_double.h"

namespace {

constexpr int kCallsPerMessage = 1000;

const char kLoop[] = R"(
function loop(ctx, tag, n)
  local sum = 0
  for i = 1, n do
    sum = sum + ctx:GetRegister(i % 16)
    if tag:GetName() == nil then sum = sum + 1 end
  end
  return sum
end
)";

const char kMessage[] = "From: a@example.org\nTo: b@example.org\nSubject: bench\n\nbody\n";

struct Fixture {
  Fixture() {
    host::LoaderContextSettings settings;
    settings.libraries.push_back({kLibraryIdTxMorph, ZAQToUtf16(TXMORPH_LIBRARY_PATH)});
    settings.libraries.push_back({kLibraryIdKwy, ZAQToUtf16(KWY_LIBRARY_PATH)});
    context.reset(host::MakeLoaderContext(ZAQDefaultAllocator(), settings));
    ok = context.Load(kLibraryIdTxMorph) && context.Load(kLibraryIdKwy) &&
         doubles::RegisterFiltrationDouble(context.get()) != nullptr;
    if (!ok) return;
    interpreter = std::make_unique<ContentInterpreter>(nullptr, context.get(), nullptr);
    interpreter->put_data(reinterpret_cast<const unsigned char*>(kMessage), sizeof kMessage - 1, true);
    MsgCheckInputs in;
    in.interpreter = interpreter.get();
    in.config = &config;
    in.callbacks = &callbacks;
    in.loader_context = context.get();
    in.kwy2_session = &kwy2;
    message = std::make_unique<ZAQMsgCheckContext>(in);
    factory = Features::CreateFormatFeaturesFactory(ZAQDefaultAllocator());
    features = factory.object->CreateHtmlFeatures(ZAQDefaultAllocator());
    features.object->AddTag("a", false);
    L = luaL_newstate();
    luaL_openlibs(L);
    zaq_lua::InstallTimeLimit(L, &limit);
    ok = OpenEngineClassesForCheck(L) == 0 && luaL_dostring(L, kLoop) == 0;
  }
  ~Fixture() {
    if (L != nullptr) {
      zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
      lua_close(L);
    }
    message.reset();
    interpreter.reset();
    Features::DestroyHeld(features);
    Features::DestroyHeld(factory);
  }

  host::LoaderContextOwner context;
  ZAQCheckConfig config{};
  ZAQCheckCallbacks callbacks{};
  Kwy2Client kwy2{};
  std::unique_ptr<ContentInterpreter> interpreter;
  std::unique_ptr<ZAQMsgCheckContext> message;
  Features::Held<Features::IFormatFeaturesFactory> factory;
  Features::Held<Features::IHtmlFeatures> features;
  zaq_lua::LuaTimeLimit limit;
  lua_State* L = nullptr;
  bool ok = false;
};

void BM_CheapRuleMethods(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  lua_State* L = f.L;
  const Features::ITagInfoReader* tag = f.features.object->GetTag(0);
  for (auto _ : state) {
    // One message: its boxes handed over, the rule loop run, the boxes ended.
    zaq_lua::ArmTimeLimit(L, 60000);
    lua_getglobal(L, "loop");
    zaq_lua::PushBorrowed(L, static_cast<InterpreterAPI*>(f.message.get()), "InterpreterAPI",
                          zaq_lua::BoxScope::kMessage);
    zaq_lua::PushBorrowed(L, tag, "const Features::ITagInfoReader", zaq_lua::BoxScope::kMessage);
    lua_pushinteger(L, kCallsPerMessage / 2);
    if (lua_pcall(L, 3, 1, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
    zaq_lua::DisarmTimeLimit(L);
    zaq_lua::InvalidateBoxes(L, zaq_lua::BoxScope::kMessage);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerMessage);
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCallsPerMessage), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheapRuleMethods)->Unit(benchmark::kMicrosecond);

}  // namespace
