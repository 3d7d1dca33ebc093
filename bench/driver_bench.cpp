// Time and heap traffic of the driver's operations, with the real plug-in
// loaded as the host loads it and a stand-in host that keeps nothing. The
// driver's diagnostic lines go to /dev/null, as a daemon's would; the report
// goes to the original standard output.
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/heap_counter.h"
#include "bench/workload.h"
#include "host/provider.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

hostsim::Plugin& SharedPlugin()
{
    static hostsim::Plugin plugin(hostsim::Plugin::DefaultPath());
    return plugin;
}

std::unique_ptr<SPModbus> ConfiguredDriver(const char* config)
{
    auto driver = SharedPlugin().CreateDriver();
    if (config != nullptr) driver->InitSetting(orvane_bench::ParseConfig(config));
    return driver;
}

// Heap traffic of the timed loop, per iteration; the loop itself allocates
// nothing.
class HeapCounters {
public:
    HeapCounters() : start_(HeapNow()) {}
    void Report(benchmark::State& state) const
    {
        const HeapTally t = HeapNow() - start_;
        state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(t.allocations), benchmark::Counter::kAvgIterations);
        state.counters["bytes"] =
            benchmark::Counter(static_cast<double>(t.requested_bytes), benchmark::Counter::kAvgIterations);
    }

private:
    HeapTally start_;
};

void WarmUp(SPModbus& driver)
{
    for (int i = 0; i < 3; ++i) orvane_bench::RunCycle(driver, static_cast<std::uint16_t>(i));
}

// RefreshStatus, the four answers and the cycle's completion.
void BM_Cycle(benchmark::State& state, const char* config)
{
    auto driver = ConfiguredDriver(config);
    WarmUp(*driver);
    std::uint16_t base = 0;
    HeapCounters heap;
    for (auto _ : state) orvane_bench::RunCycle(*driver, base++);
    heap.Report(state);
}
BENCHMARK_CAPTURE(BM_Cycle, alarm_table_on, orvane_bench::kAlarmTableOn);
BENCHMARK_CAPTURE(BM_Cycle, alarm_table_off, nullptr);

void BM_JsonSetPoint(benchmark::State& state)
{
    auto driver = ConfiguredDriver(nullptr);
    const std::string text = orvane_bench::kSetPointCommand;
    orvane_bench::RunJsonCommand(*driver, text);
    HeapCounters heap;
    for (auto _ : state) benchmark::DoNotOptimize(orvane_bench::RunJsonCommand(*driver, text));
    heap.Report(state);
}
BENCHMARK(BM_JsonSetPoint);

void BM_PlainCommand(benchmark::State& state)
{
    const int code = static_cast<int>(state.range(0));
    auto driver = ConfiguredDriver(nullptr);
    orvane_bench::RunPlainCommand(*driver, code);
    HeapCounters heap;
    for (auto _ : state) benchmark::DoNotOptimize(orvane_bench::RunPlainCommand(*driver, code));
    heap.Report(state);
}
BENCHMARK(BM_PlainCommand)->Arg(orvane_bench::kCodeSetPoint)->Arg(orvane_bench::kCodeStop);

// The same configuration again on a configured driver: the points replace
// the ones read before.
void BM_InitSettingThreePoints(benchmark::State& state)
{
    auto driver = ConfiguredDriver(orvane_bench::kThreePoints);
    const Json::Value config = orvane_bench::ParseConfig(orvane_bench::kThreePoints);
    HeapCounters heap;
    for (auto _ : state) benchmark::DoNotOptimize(driver->InitSetting(config));
    heap.Report(state);
}
BENCHMARK(BM_InitSettingThreePoints);

// One more unit: the provider's create(), its configuration, and its
// deletion by the host (timed too, as the loop must not pile up drivers).
void BM_CreateInitSettingDelete(benchmark::State& state)
{
    const auto providers = SharedPlugin().Providers();
    const auto* factory = dynamic_cast<const SMDSPDeviceProvider*>(providers.at(0).get());
    if (factory == nullptr) {
        state.SkipWithError("the plug-in's provider builds no serial device");
        return;
    }
    const Json::Value config = orvane_bench::ParseConfig(orvane_bench::kThreePoints);
    HeapCounters heap;
    for (auto _ : state) {
        std::unique_ptr<SMDSPDevice> device(factory->create());
        benchmark::DoNotOptimize(device->InitSetting(config));
    }
    heap.Report(state);
}
BENCHMARK(BM_CreateInitSettingDelete);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    hostsim::host().listener = &hostsim::Quiet();
    orvane_bench::StdoutToNull quiet;
    // The buffer closes the descriptor it is given, so it gets a copy of its own.
    __gnu_cxx::stdio_filebuf<char> report_buffer(dup(quiet.saved_fd()), std::ios::out);
    std::ostream report(&report_buffer);
    // The console report is the one display; --benchmark_out=FILE with
    // --benchmark_out_format=json writes the machine-readable one beside it.
    benchmark::ConsoleReporter console(isatty(quiet.saved_fd()) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                                : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    try {
        benchmark::RunSpecifiedBenchmarks(&console);
    } catch (const std::exception& e) {
        report.flush();
        std::cerr << "orvane_bench: " << e.what() << '\n';
        return 1;
    }
    report.flush();
    benchmark::Shutdown();
    return 0;
}
