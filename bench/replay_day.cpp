// A day's recording played through the replay feed, in this process and
// without waiting for the clock: how long the replay takes to start on a
// history of 86,400 records a unit and on its CSV listing, what a record
// costs to play, and whether memory stays flat while the whole day plays.
//
//   orvane_replay_day DIR      (writes DIR/day.db and DIR/day.csv if missing)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "history/history_store.h"
#include "history/listing.h"
#include "record/kelvra_record.h"
#include "sim/replay.h"

namespace {

constexpr int kDaySeconds = 86400;

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process's resident memory, from /proc, in KiB.
long RssKib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One record a second, every register moving, an alarm every minute.
void WriteDay(const std::string& path)
{
    history::Store store = history::Store::Open(path);
    for (int s = 0; s < kDaySeconds; ++s) {
        const std::vector<unsigned char> record = (s / 60) % 2 ? kelvra::MakeRecord(258, static_cast<unsigned>(s), {60})
                                                               : kelvra::MakeRecord(258, static_cast<unsigned>(s));
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-18T%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
        store.Save(258, record.data(), record.size(), time);
    }
}

void Play(const std::string& path)
{
    std::array<std::uint16_t, kelvra::kUnitRegisterCount> registers{};
    std::array<std::uint8_t, kelvra::kInputCount> inputs{};
    std::uint8_t coil = 0;
    kelvra_sim::UnitMaps units({{1, registers.data(), inputs.data(), &coil, kelvra::kFirstInput}});

    const long before = RssKib();
    kelvra_sim::ReplayOptions o;
    o.path = path;
    o.log = [](const std::string&) {};
    const auto t0 = Clock::now();
    auto replay = kelvra_sim::Replay::Open(o);
    replay->Apply(0, units);
    const double start_ms = Ms(Clock::now() - t0);
    const long started = RssKib();
    long most = started;
    const auto t1 = Clock::now();
    for (int s = 1; s < kDaySeconds; ++s) {
        replay->Apply(s, units);
        if (s % 1000 == 0) most = std::max(most, RssKib());
    }
    const double play_ms = Ms(Clock::now() - t1);
    std::printf(
        "%-8s start %7.1f ms | play 86,400 records %7.1f ms (%.2f us each) | register 1 at the end %u | "
        "RSS KiB: before %ld, started %ld, most while playing %ld\n",
        std::filesystem::path(path).extension().c_str(), start_ms, play_ms, play_ms * 1000.0 / kDaySeconds,
        registers[1], before, started, most);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: orvane_replay_day DIR\n";
        return 2;
    }
    const std::string db = std::string(argv[1]) + "/day.db", csv = std::string(argv[1]) + "/day.csv";
    try {
        if (!std::filesystem::exists(db)) WriteDay(db);
        if (!std::filesystem::exists(csv)) {
            history::ListOptions o;
            o.path = db;
            o.format = history::ListOptions::Csv;
            std::ofstream out(csv);
            if (history::ListHistory(o, out, std::cerr) != 0) return 1;
        }
        std::printf("day.db %ju bytes, day.csv %ju bytes\n",
                    static_cast<std::uintmax_t>(std::filesystem::file_size(db)),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(csv)));
        Play(db);
        Play(csv);
    } catch (const std::exception& e) {
        std::cerr << "orvane_replay_day: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
