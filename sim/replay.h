// A recorded unit played back: the records of an orvane-host history, or of
// its CSV listing, become the simulated units' values over time, as one more
// feed beside the scenario (sim/unit_feed.h). Each record's registers and
// inputs go into its unit at the record's time, counted from the first record
// played and scaled by the speed, or, in lock-step, one record for each whole
// poll cycle the unit has answered. A master's write lands on top and holds
// until the next record sets that register again; faults play on the answers
// as ever.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/unit_feed.h"

namespace kelvra_sim {

// Options that do not fit the recording: a data id with no unit, two data
// ids on one slave, a slave the line does not carry. One line; a usage error.
class ReplayUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Out of line, so that its virtual table is made here alone: the desk
    // host's option checks, which throw it through replay_cli.h, are built
    // without RTTI for the gateway, and one program holds one table.
    ~ReplayUsageError() override;
};

struct ReplayOptions {
    std::string path;
    double speed = 1;
    std::string from, to;  // as the listing takes them: "2026-12-18[T12:00:00]", inclusive; "" for no bound
    // Which slave plays which data id (--map, or a units file); empty: the
    // recording's one data id plays default_slave, and several are an error.
    std::vector<std::pair<std::uint32_t, int>> map;
    std::string map_source = "--map";  // names the mapping in errors
    int default_slave = 1;
    bool loop = false;
    bool step = false;
    // One line per note, without a newline; empty: "kelvra-sim: ..." on stderr.
    std::function<void(const std::string&)> log;
};

// One data id of the recording and the slave that plays it.
struct ReplayTrack {
    std::uint32_t data_id = 0;
    int slave = 0;
    std::uint64_t records = 0;  // in the window, whole records only
};

class Replay : public UnitFeed {
public:
    // Opens the recording read-only and reads it through once, so that
    // whatever can fail fails here, before anything serves: history::Error
    // for the file, ReplayUsageError for the options. `slaves` are the
    // units the line carries; empty when they will be made for Tracks().
    static std::unique_ptr<Replay> Open(const ReplayOptions& options, const std::vector<int>& slaves = {});
    ~Replay() override;

    std::vector<ReplayTrack> Tracks() const;

    double Apply(double seconds, UnitMaps& units) override;
    void Answered(const Request& request, double seconds) override;

private:
    struct Impl;
    explicit Replay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra_sim
