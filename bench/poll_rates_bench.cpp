// The record of which groups ask which rate of which database, at plant scale:
// 100,000 items over two databases added to one group in batches of 10,000,
// then removed in the same batches, beside a raw loop that counts the same
// items in a plain hash map by tag, the least a count per item costs, in the
// same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_main.h"
#include "da/poll_rates.h"
#include "kits/da/da_kit.h"
#include "model/db_runtime.h"

namespace {

using namespace orvet::bench;

constexpr std::size_t kItems = 100'000;
constexpr std::size_t kBatch = 10'000;

struct Plant {
    Plant() : tags(kItems) {
        for (std::size_t i = 0; i < kItems; ++i) {
            items.push_back({&tags[i], i % 2 == 0 ? &first : &second});
            removed.push_back(&tags[i]);
        }
    }
    std::vector<CTag> tags;
    CDBRuntime first, second;
    std::vector<AcceptedItem> items;
    std::vector<CTag*> removed;
};

Plant& ThePlant() {
    static auto* plant = new Plant();
    return *plant;
}

void BM_PollRates(benchmark::State& state) {
    Plant& plant = ThePlant();
    const GroupRef group = CallersGroup(u"g");
    for (auto _ : state) {
        PollRates rates;
        rates.AddGroup(group);
        (void)rates.SetGroupRate(group, 250);
        for (std::size_t at = 0; at < kItems; at += kBatch)
            benchmark::DoNotOptimize(rates.AddItems(group, std::span(plant.items).subspan(at, kBatch)));
        for (std::size_t at = 0; at < kItems; at += kBatch)
            rates.RemoveItems(group, std::span(plant.removed).subspan(at, kBatch));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

void BM_RawCountsBaseline(benchmark::State& state) {
    Plant& plant = ThePlant();
    for (auto _ : state) {
        std::unordered_map<const CTag*, DWORD> counts;
        for (const AcceptedItem& item : plant.items) ++counts[item.tag];
        for (const CTag* tag : plant.removed) {
            auto found = counts.find(tag);
            if (--found->second == 0) counts.erase(found);
        }
        benchmark::DoNotOptimize(counts.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}

BENCHMARK(BM_PollRates)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_RawCountsBaseline)->Unit(benchmark::kMillisecond)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [](const RatioReporter& reporter) {
        reporter.PrintSpread("BM_PollRates");
        reporter.PrintSpread("BM_RawCountsBaseline");
        reporter.PrintRatio("BM_PollRates", "BM_RawCountsBaseline",
                            "100,000 items added and removed in batches of 10,000: the rates' record / "
                            "a plain count by tag");
    });
}
