// A poll cycle and a plain command run without touching the heap once the
// driver is warm: the host runs them for every unit every few seconds for
// months, on a gateway whose allocator fragments. Exact counts of the
// process's operator new calls, with the stand-in host keeping nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/heap_counter.h"
#include "bench/workload.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

// Enough repetitions that anything allocated now and then (a buffer that
// grows, a cache that fills) shows; few enough to stay quick under the
// checked runs.
constexpr int kWarmUp = 3;
constexpr int kCounted = 200;

hostsim::Plugin& SharedPlugin()
{
    static hostsim::Plugin plugin(hostsim::Plugin::DefaultPath());
    return plugin;
}

// Whether this executable's operator new is the one that runs. Valgrind's
// memcheck puts its own in place of every operator new, this one's included
// (unless told --soname-synonyms=somalloc=nouserintercepts), and then nothing
// is counted.
bool CounterIsInPlace()
{
    const HeapTally before = HeapNow();
    void* volatile block = ::operator new(16);
    ::operator delete(block);
    return (HeapNow() - before).allocations == 1;
}

class SteadyState : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!CounterIsInPlace())
            GTEST_SKIP() << "operator new is replaced by the tool running this test (valgrind memcheck: "
                            "--soname-synonyms=somalloc=nouserintercepts keeps the counter), so the heap cannot be "
                            "counted here; the plain and sanitizer runs count it";
        hostsim::host().listener = &hostsim::Quiet();
        FreshDriver();
    }

    void FreshDriver()
    {
        driver_.reset();
        hostsim::host().Clear();
        driver_ = SharedPlugin().CreateDriver();
    }

    void TearDown() override
    {
        driver_.reset();
        hostsim::host().listener = &hostsim::Recorder();
        hostsim::host().Clear();
    }

    // The heap traffic of `kCounted` runs of `work` after `kWarmUp` runs, with
    // the driver's lines going to /dev/null. Nothing of the test framework
    // runs inside the counted span.
    HeapTally CountSteady(const std::function<void(int)>& work)
    {
        orvane_bench::StdoutToNull quiet;
        for (int i = 0; i < kWarmUp; ++i) work(i);
        const HeapTally before = HeapNow();
        for (int i = 0; i < kCounted; ++i) work(kWarmUp + i);
        return HeapNow() - before;
    }

    void Configure(const char* config)
    {
        orvane_bench::StdoutToNull quiet;
        driver_->InitSetting(orvane_bench::ParseConfig(config));
    }

    std::unique_ptr<SPModbus> driver_;
};

TEST_F(SteadyState, CompletedCyclesAllocateNothing)
{
    struct Case {
        const char* name;
        const char* config;  // nullptr: the mode of a new driver
    };
    const std::vector<Case> cases = {
        {"alarm table on (mode 0)", orvane_bench::kAlarmTableOn},
        {"alarm table off (default mode 1)", nullptr},
        {"three threshold points (mode 3)", orvane_bench::kThreePoints},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDriver();
        if (c.config != nullptr) Configure(c.config);
        const HeapTally t =
            CountSteady([&](int i) { orvane_bench::RunCycle(*driver_, static_cast<std::uint16_t>(100 + i)); });
        EXPECT_EQ(0u, t.allocations);
        EXPECT_EQ(0u, t.releases);
        // The cycles did complete: each publishes and checks the record.
        EXPECT_EQ(1, driver_->has_data);
    }
}

TEST_F(SteadyState, PlainCommandsAllocateNothing)
{
    for (int code : {orvane_bench::kCodeStop, 102, orvane_bench::kCodeSetPoint, orvane_bench::kCodeSecondSetPoint}) {
        SCOPED_TRACE("command " + std::to_string(code));
        const HeapTally t = CountSteady([&](int) { orvane_bench::RunPlainCommand(*driver_, code); });
        EXPECT_EQ(0u, t.allocations);
        EXPECT_EQ(0u, t.releases);
        EXPECT_EQ(code, driver_->request_state) << "the command was carried out";
    }
}

// The counter does see the plug-in's allocations: a JSON command parses its
// text into a tree, and that takes the heap every time.
TEST_F(SteadyState, JsonCommandsAreCounted)
{
    const std::string text = orvane_bench::kSetPointCommand;
    const HeapTally t = CountSteady([&](int) { orvane_bench::RunJsonCommand(*driver_, text); });
    EXPECT_GE(t.allocations, static_cast<std::uint64_t>(kCounted));
    EXPECT_EQ(t.allocations, t.releases) << "a command keeps nothing";
    EXPECT_EQ(0, t.live_bytes);
}

}  // namespace
