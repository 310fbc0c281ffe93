// The result sorts over a catalogue whose categories form one deep chain, every category of
// the chain touched: the order of one sort, as the engine sorts each message's hits twice.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/memory.h"
#include "plugins/filtration/catalogue/catalogue.h"
#include "plugins/filtration/filter/results.h"

namespace {

struct Chain {
  explicit Chain(int depth) {
    catalogue = cf_catalogue_create(ZAQDefaultAllocator(), "bench");
    cf_category_attrs attrs;
    cf_category_default_attrs(&attrs);
    attrs.name = "c0";
    cf_category* c = cf_catalogue_add_top(catalogue, &attrs);
    ids.push_back(c->id);
    for (int i = 1; i < depth; ++i) {
      names.emplace_back(std::string(1, 'c').append(std::to_string(i)));
      attrs.name = names.back().c_str();
      c = cf_category_add_child(c, &attrs);
      ids.push_back(c->id);
    }
    std::memset(&db, 0, sizeof db);
    std::memset(&filter, 0, sizeof filter);
    db.catalogue = catalogue;
    filter.database = reinterpret_cast<filterdb*>(&db);
  }
  ~Chain() { cf_catalogue_destroy(catalogue); }
  const content_filter* stamp() const { return reinterpret_cast<const content_filter*>(&filter); }

  cf_catalogue* catalogue;
  std::vector<std::string> names;
  std::vector<uint16_t> ids;
  cf_filterdb_head db;
  cf_content_filter_head filter;
};

void BM_SortCategoryHitsOfADeepChain(benchmark::State& state) {
  Chain chain(static_cast<int>(state.range(0)));
  std::vector<cf_category_hit> hits(chain.ids.size());
  cf_check_result result{};
  for (auto _ : state) {
    // Deepest first: the sort has the whole chain to reorder.
    for (size_t i = 0; i < hits.size(); ++i) hits[i] = cf_category_hit{chain.ids[hits.size() - 1 - i], 1, 1.0, 1, nullptr};
    result.items = hits.data();
    result.count = result.capacity = hits.size();
    SortCategoryHits(chain.stamp(), &result);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hits.size()));
}
BENCHMARK(BM_SortCategoryHitsOfADeepChain)->Arg(100)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
