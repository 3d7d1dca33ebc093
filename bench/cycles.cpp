// Runs a fixed number of poll cycles of the real plug-in with a stand-in host
// that keeps nothing, for instruction counts under callgrind. Loading the
// plug-in, configuring the driver and a few warm-up cycles happen outside the
// counted function, so the count is that of the cycles alone.
//
//   orvane_cycles [--cycles N] [--alarm-table on|off]
#include <cstdint>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "bench/workload.h"
#include "hostsim/hostsim.h"
#include "hostsim/plugin.h"

namespace {

constexpr int kWarmUpCycles = 3;

// The counted span: callgrind --collect-atstart=no --toggle-collect names
// this function, so it must stay a function of its own.
__attribute__((noinline)) void RunMeasuredCycles(SPModbus& driver, int cycles)
{
    for (int i = 0; i < cycles; ++i) orvane_bench::RunCycle(driver, static_cast<std::uint16_t>(kWarmUpCycles + i));
}

}  // namespace

int main(int argc, char** argv)
{
    int cycles = 1000;
    std::string alarm_table = "on";
    CLI::App app{"Runs poll cycles of orvane_kelvra.so for instruction counts"};
    app.add_option("--cycles", cycles, "Cycles to run after the warm-up")->check(CLI::PositiveNumber);
    app.add_option("--alarm-table", alarm_table, "on: mode 0, the 29 alarm points; off: the default mode 1")
        ->check(CLI::IsMember({"on", "off"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help is a success; every other parse failure is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        hostsim::host().listener = &hostsim::Quiet();
        hostsim::Plugin plugin(hostsim::Plugin::DefaultPath());
        bool completed = false;
        {
            orvane_bench::StdoutToNull quiet;
            auto driver = plugin.CreateDriver();
            if (alarm_table == "on") driver->InitSetting(orvane_bench::ParseConfig(orvane_bench::kAlarmTableOn));
            for (int i = 0; i < kWarmUpCycles; ++i) orvane_bench::RunCycle(*driver, static_cast<std::uint16_t>(i));
            RunMeasuredCycles(*driver, cycles);
            // Each completion numbers the alarm points from 1: 29 of them
            // with the table on, none with it off.
            completed = driver->alarm_seq == (alarm_table == "on" ? 30 : 1);
        }
        if (!completed) {
            std::cerr << "orvane_cycles: the cycles did not complete\n";
            return 1;
        }
        std::cout << "cycles " << cycles << " alarm-table " << alarm_table << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "orvane_cycles: " << e.what() << '\n';
        return 1;
    }
}
