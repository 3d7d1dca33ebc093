// What /metrics costs orvane-host with a full line of 247 units: the
// polling thread's share per published record and per missed cycle, and one
// scrape's, in time, heap traffic, bytes and series: with raw registers (no
// profile) and with the simulated unit's profile.
#include <benchmark/benchmark.h>

#include "bench/heap_counter.h"
#include <algorithm>

#include "desk/metrics.h"
#include "record/profile.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

constexpr int kUnits = 247;

struct Line {
    std::vector<std::pair<int, std::uint32_t>> ids;
    std::vector<desk::UnitCycle> units;
    kelvra::Record record;
    desk::CycleFacts facts;

    kelvra::Profile profile;

    // With `profile`, every unit reads the simulated unit's shipped profile.
    explicit Line(bool with_profile = false)
    {
        if (with_profile) profile = kelvra::LoadProfile(KELVRA_SOURCE_DIR "/desk/examples/kelvra-sim-profile.json");
        const auto bytes = kelvra::MakeRecord(258, 100, {60});
        record = kelvra::Decode(bytes.data(), bytes.size());
        for (int s = 1; s <= kUnits; ++s) {
            ids.emplace_back(s, static_cast<std::uint32_t>(s));
            desk::UnitCycle& u = units.emplace_back();
            u.slave = s;
            u.data_id = static_cast<std::uint32_t>(s);
            u.reported.fill(-1);
            if (with_profile) u.profile = &profile;
            std::copy(bytes.begin(), bytes.end(), u.published.begin());
        }
        facts.cycle = 1;
        facts.cycle_ms = 187.5;
        facts.wire_floor_ms = 186.8;
    }
};

void Report(benchmark::State& state, const HeapTally& start)
{
    const HeapTally t = HeapNow() - start;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(t.allocations), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(t.requested_bytes), benchmark::Counter::kAvgIterations);
}

// One unit's record, as the polling thread hands it over each cycle.
void BM_Record(benchmark::State& state)
{
    Line line;
    desk::Metrics m(line.ids, "/dev/ttyUSB0", 1000);
    for (const desk::UnitCycle& u : line.units) m.Record(u, line.facts, line.record);
    std::size_t i = 0;
    const HeapTally start = HeapNow();
    for (auto _ : state) {
        m.Record(line.units[i], line.facts, line.record);
        i = (i + 1) % line.units.size();
    }
    Report(state, start);
}
BENCHMARK(BM_Record);

// One unit's round lost with the line.
void BM_MissedLineLost(benchmark::State& state)
{
    Line line;
    desk::Metrics m(line.ids, "/dev/ttyUSB0", 1000);
    std::size_t i = 0;
    const HeapTally start = HeapNow();
    for (auto _ : state) {
        m.Missed(line.units[i], master::Fault::LineLost);
        i = (i + 1) % line.units.size();
    }
    Report(state, start);
}
BENCHMARK(BM_MissedLineLost);

// One scrape of every unit's series, as text; the lock is held for a copy
// of the numbers only. Argument 1: every unit with the shipped profile.
void BM_Scrape(benchmark::State& state)
{
    Line line(state.range(0) != 0);
    desk::Metrics m(line.ids, "/dev/ttyUSB0", 1000);
    for (const desk::UnitCycle& u : line.units) m.Record(u, line.facts, line.record);
    std::string text;
    const HeapTally start = HeapNow();
    for (auto _ : state) text = m.Text();
    Report(state, start);
    state.counters["text_bytes"] = static_cast<double>(text.size());
    // Lines that are not # HELP or # TYPE.
    std::size_t comments = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text[at] == '#') ++comments;
        if (text.find('\n', at) == std::string::npos) break;
    }
    state.counters["series"] = static_cast<double>(std::count(text.begin(), text.end(), '\n') - comments);
}
BENCHMARK(BM_Scrape)->ArgName("profile")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
