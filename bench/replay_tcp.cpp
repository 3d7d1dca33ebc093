// A replay served over TCP while a master reads as fast as it can: the same
// 3,000 records saved once a second and saved densely (within 4 s, as a host
// polling back to back saves them), played in a loop at --speed 5000, each
// in a simulator of this process on 127.0.0.1 with one libmodbus master on
// the other end. The figure is the time a read takes; at that speed the
// dense recording goes round once a millisecond, so every few requests the
// replay comes to records that are due.
//
//   orvane_replay_tcp DIR [REQUESTS]     (default 20000; writes DIR/*.db)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <modbus/modbus.h>

#include "history/history_store.h"
#include "record/kelvra_record.h"
#include "sim/replay.h"
#include "sim/simulator.h"

namespace {

constexpr int kRecords = 3000;
constexpr double kSpeed = 5000;

using Clock = std::chrono::steady_clock;

// `per_second` records to each recorded second.
void Write(const std::string& path, int per_second)
{
    if (std::filesystem::exists(path)) return;
    history::Store store = history::Store::Open(path);
    for (int i = 0; i < kRecords; ++i) {
        const int s = i / per_second;
        const std::vector<unsigned char> record = kelvra::MakeRecord(258, static_cast<unsigned>(i));
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-18T%02d:%02d:%02d", 12 + s / 3600, s / 60 % 60, s % 60);
        store.Save(258, record.data(), record.size(), time);
    }
}

void Serve(const std::string& name, const std::string& path, long requests)
{
    kelvra_sim::Options options;
    options.log = [](const std::string&) {};
    kelvra_sim::Simulator sim(kelvra_sim::DefaultScenario({1}), options);
    kelvra_sim::ReplayOptions ro;
    ro.path = path;
    ro.speed = kSpeed;
    ro.loop = true;
    ro.log = [](const std::string&) {};
    sim.AddFeed(kelvra_sim::Replay::Open(ro, {1}));
    const std::string where = sim.ListenTcp(0);
    sim.Start();

    const int port = std::atoi(where.substr(where.rfind(':') + 1).c_str());
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "connect %s: %s\n", where.c_str(), modbus_strerror(errno));
        std::exit(1);
    }
    std::uint16_t regs[20];
    long failed = 0;
    const Clock::time_point t0 = Clock::now();
    for (long i = 0; i < requests; ++i)
        if (modbus_read_registers(ctx, 0, 20, regs) != 20) ++failed;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    modbus_close(ctx);
    modbus_free(ctx);
    std::printf("%-24s %7ld requests in %8.3f s  %8.1f us a request  (%ld failed)\n", name.c_str(), requests, seconds,
                seconds / static_cast<double>(requests) * 1e6, failed);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvane_replay_tcp DIR [REQUESTS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long requests = argc > 2 ? std::atol(argv[2]) : 20000;
    std::filesystem::create_directories(dir);
    Write(dir + "/spaced.db", 1);
    Write(dir + "/dense.db", 750);
    Serve("spaced (1 a second)", dir + "/spaced.db", requests);
    Serve("dense (3,000 in 4 s)", dir + "/dense.db", requests);
    return 0;
}
