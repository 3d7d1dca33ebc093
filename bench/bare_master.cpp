// The least a master can do for one unit's poll cycle: the same four reads
// the driver asks for (registers 0..19, 20..29, 47..53 and inputs 34..98),
// back to back with libmodbus and nothing else, no plug-in, no view. The desk
// host's unpaced rate is measured against this loop on the same simulated
// unit (scripts/bus-bench.py --unpaced).
//
//   orvane_bare_master --rtu DEV [--baud B] [--parity N|E|O] [--slave ID] [--cycles N]
//
// Prints one JSON object: {"cycles":N,"missed":M,"seconds":S,"per_second":R}.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <modbus/modbus.h>

#include "record/kelvra_record.h"

int main(int argc, char** argv)
{
    std::string rtu, parity = "E";
    int baud = 9600, slave = 1;
    std::uint64_t cycles = 1000;
    CLI::App app{"Polls one simulated unit with bare libmodbus reads, for a rate to compare the desk host with"};
    app.add_option("--rtu", rtu, "Serial device of the line")->required();
    app.add_option("--baud", baud, "Line speed in bit/s")->capture_default_str();
    app.add_option("--parity", parity, "N, E or O")->check(CLI::IsMember({"N", "E", "O"}))->capture_default_str();
    app.add_option("--slave", slave, "Slave id")->check(CLI::Range(1, 247))->capture_default_str();
    app.add_option("--cycles", cycles, "Poll cycles to run")->check(CLI::PositiveNumber)->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    modbus_t* ctx = modbus_new_rtu(rtu.c_str(), baud, parity[0], 8, 1);
    if (ctx == nullptr || modbus_connect(ctx) == -1) {
        std::fprintf(stderr, "orvane_bare_master: open %s: %s\n", rtu.c_str(), modbus_strerror(errno));
        return 1;
    }
    modbus_set_slave(ctx, slave);
    modbus_set_response_timeout(ctx, 0, 500000);

    std::uint16_t registers[kelvra::kUnitRegisterCount];
    std::uint8_t inputs[kelvra::kInputCount];
    std::uint64_t missed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < cycles; ++i) {
        bool ok = true;
        for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks)
            ok = ok && modbus_read_registers(ctx, b.first, b.count, registers + b.first) == b.count;
        ok = ok && modbus_read_input_bits(ctx, kelvra::kFirstInput, kelvra::kInputCount, inputs) == kelvra::kInputCount;
        if (!ok) ++missed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("{\"cycles\":%llu,\"missed\":%llu,\"seconds\":%.6f,\"per_second\":%.1f}\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(missed), seconds,
                static_cast<double>(cycles - missed) / seconds);
    return missed == cycles ? 1 : 0;
}
