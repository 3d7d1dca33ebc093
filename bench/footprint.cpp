// What one more unit costs in memory: the driver object beyond the host's own
// base class, and the heap the driver holds after its construction and after
// a configuration with three threshold points. Built for the machine that
// runs it, so a cross build reports the gateway's word size and layout.
// Prints one "name value" line per figure.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bench/heap_counter.h"
#include "bench/workload.h"
#include "host/provider.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

void Print(const char* name, long long value) { std::printf("%s %lld\n", name, value); }

}  // namespace

int main()
{
    try {
        hostsim::host().listener = &hostsim::Quiet();
        hostsim::Plugin plugin(hostsim::Plugin::DefaultPath());
        const auto providers = plugin.Providers();
        const auto* factory = dynamic_cast<const SMDSPDeviceProvider*>(providers.at(0).get());
        if (factory == nullptr) {
            std::fprintf(stderr, "footprint: the plug-in's provider builds no serial device\n");
            return 1;
        }
        const Json::Value config = orvane_bench::ParseConfig(orvane_bench::kThreePoints);

        // create() is one new-expression of the driver's class; the size it
        // asks for is that class's sizeof.
        const HeapTally before_create = HeapNow();
        std::unique_ptr<SMDSPDevice> device(factory->create());
        const HeapTally created = HeapNow() - before_create;

        HeapTally configured;
        {
            orvane_bench::StdoutToNull quiet;
            const HeapTally before = HeapNow();
            device->InitSetting(config);
            configured = HeapNow() - before;
        }

        // The same configuration on a unit whose host already holds the three
        // keys' levels and values: what remains is the driver's own.
        std::unique_ptr<SMDSPDevice> second(factory->create());
        for (const char* key : {"OrvaneKelvra_0", "OrvaneKelvra_1", "OrvaneKelvra_2"}) {
            second->threshold_levels[key] = 0;
            second->threshold_values[key] = 0.0f;
        }
        HeapTally own;
        {
            orvane_bench::StdoutToNull quiet;
            const HeapTally before = HeapNow();
            second->InitSetting(config);
            own = HeapNow() - before;
        }

        Print("pointer_bytes", static_cast<long long>(sizeof(void*)));
        Print("host_base_sizeof", static_cast<long long>(sizeof(SPModbus)));
        Print("create_allocations", static_cast<long long>(created.allocations));
        Print("create_requested_bytes", static_cast<long long>(created.requested_bytes));
        Print("create_heap_bytes", created.live_bytes);
        Print("configure_allocations", static_cast<long long>(configured.allocations));
        Print("configure_kept_allocations", static_cast<long long>(configured.allocations - configured.releases));
        Print("configure_heap_bytes", configured.live_bytes);
        Print("configure_own_kept_allocations", static_cast<long long>(own.allocations - own.releases));
        Print("configure_own_heap_bytes", own.live_bytes);
        return created.allocations == 1 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "footprint: %s\n", e.what());
        return 1;
    }
}
