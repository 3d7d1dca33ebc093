// orvane-host's command line: one option group per feature, each adding its
// options, checking what was given and handing the run what it configures
// (host_options.cpp; the built-in unit's in built_in_unit_options.cpp).
// main.cpp makes the groups into one HostOptions and runs what they hold.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "desk/http_server.h"
#include "desk/observer.h"
#include "desk/runner.h"
#include "desk/scan.h"
#include "desk/view.h"
#include "history/listing.h"
#include "master/modbus_master.h"
#include "sim/replay_cli.h"
#include "sim/simulator.h"

namespace desk::host {

// A slip in what the command line asks for, found after parsing; main
// reports it as CLI11's own, with exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An empty path is a slip of the shell (an unset variable), never a choice:
// without the check it would silently mean "not given".
inline const CLI::Validator kNotEmpty(
    [](const std::string& text) { return text.empty() ? std::string("empty; give a path") : std::string(); }, "");

// The plug-in and the units it drives.
struct UnitOptions {
    std::string config_path;
    std::vector<int> slaves;
    std::string profile_path;
    std::size_t slaves_given = 0;

    void Add(CLI::App& app, desk::RunOptions& run);
    // A profile that cannot be used is refused before anything is polled.
    void Load(desk::RunOptions& run, bool tcp);
    // A replay's --map without a units file: the slaves it names are the
    // units, beside any --slave.
    void FromMap(desk::RunOptions& run, const std::vector<std::pair<std::uint32_t, int>>& map) const;
    // Without a units file to say otherwise, a unit that plays a recording
    // publishes the data id its records were saved under, not its slave id.
    void KeepRecordedIds(desk::RunOptions& run, const std::vector<kelvra_sim::ReplayTrack>& tracks) const;
    void LoadUnits(desk::RunOptions& run, bool tcp);
};

// The line: a serial device or a TCP address (neither: the built-in unit's
// pseudo-terminal), and how it runs.
struct LineOptions {
    std::string rtu, tcp;
    int baud = 0;
    std::string parity = "E";
    std::string short_form;
    CLI::Option* tcp_opt = nullptr;

    void Add(CLI::App& app, master::Line& line);
    bool BuiltIn() const { return rtu.empty() && tcp.empty(); }
    // A malformed address is the user's slip, not a failure of the line; the
    // master parses it again the same way when it connects.
    // A host alone is Modbus's port 502, a port alone a unit on this
    // machine (kelvra-sim --tcp 5020, say); the master is given HOST:PORT.
    void Check();
    void Apply(desk::RunOptions& run);
    // The line of a real unit; the built-in unit opens its own.
    void Connect(desk::RunOptions& run) const;
};

// How often and how long the units are polled.
struct PollingOptions {
    CLI::Option* interval_opt = nullptr;
    CLI::Option* cycles_opt = nullptr;

    void Add(CLI::App& app, desk::RunOptions& run);
};

// What the host's own output looks like.
struct ViewOptions {
    bool json = false;
    bool overview = false;
    desk::TextOptions text;

    void Add(CLI::App& app);
    void Check() const;
    // A terminal with many units gets their overview, else each record.
    std::unique_ptr<desk::Observer> Make(std::FILE* out, const desk::RunOptions& run, const std::string& line) const;
    desk::ViewMode Mode(std::FILE* out) const;
};

// Control commands sent after a unit's first completed cycle.
struct CommandOptions {
    std::vector<std::string> given;

    void Add(CLI::App& app, desk::RunOptions& run);
    // After the units are known: the commands parsed and their unit one of them.
    void Resolve(desk::RunOptions& run) const;
};

// Where the plug-in's diagnostic lines go.
struct DiagnosticsOptions {
    bool show = false;
    std::string log;

    void Add(CLI::App& app);
    // The plug-in writes its diagnostic lines to standard output. The host's own
    // output keeps the original standard output; the plug-in's goes to standard
    // error, to a log file or nowhere, so that JSON lines stay parseable and a
    // pipe nobody drains cannot stall the polling.
    std::FILE* SeparateOutput() const;
};

// The simulated unit built into this program: its scenario, its pace and the
// faults it injects.
struct BuiltInUnitOptions {
    std::string scenario_path;
    bool pace = false;
    std::vector<std::string> faults;
    std::vector<kelvra_sim::FaultSpec> fault_specs;

    void Add(CLI::App& app);
    void Check(bool built_in);
    // Started behind a pseudo-terminal pair, which becomes the run's line.
    std::unique_ptr<kelvra_sim::Simulator> Start(desk::RunOptions& run, int baud,
                                                 std::unique_ptr<kelvra_sim::Replay> player) const;
};

// A recording played through the built-in unit.
struct ReplayOptions {
    kelvra_sim::ReplayCli replay;

    void Add(CLI::App& app) { kelvra_sim::AddReplayOptions(app, replay, "Built-in simulated unit: "); }

    // Opened and read through before anything starts, so that a recording
    // or a mapping that does not fit stops the host at once; nothing when no
    // replay is asked for.
    std::unique_ptr<kelvra_sim::Replay> Open(desk::RunOptions& run, bool built_in, const UnitOptions& units,
                                             const BuiltInUnitOptions& unit, const std::string& history_path,
                                             const PollingOptions& polling) const;
};

// Every record saved in a SQLite file, each unit's newest restored at start.
struct HistoryOptions {
    std::string path;

    void Add(CLI::App& app);
};

// The web dashboard and the metrics.
struct DashboardOptions {
    std::string listen;
    bool commands = false;
    std::size_t trend_mib = desk::kTrendBytes >> 20;
    desk::HttpOptions http;
    CLI::Option* http_opt = nullptr;

    void Add(CLI::App& app);
    void Check();
    void Configure(const desk::RunOptions& run, const std::string& history_path);
#if ORVANE_DASHBOARD
    // Serving once the line is known, an observer of the run from then on.
    void Start(desk::RunOptions& run, desk::Observers& observers, std::unique_ptr<desk::HttpServer>& web);
#endif
};

// Every option group of the tool and its two subcommands, each group beside
// the code it configures. CLI11 keeps where each option is stored, so the
// groups stay where they were made.
struct HostOptions {
    desk::RunOptions run;
    UnitOptions units;
    LineOptions line;
    PollingOptions polling;
    ViewOptions views;
    CommandOptions commands;
    DiagnosticsOptions diagnostics;
    BuiltInUnitOptions built_in_unit;
    ReplayOptions replay;
    HistoryOptions history;
    DashboardOptions dashboard;
    history::ListOptions listing;
    desk::scan::Options scanning;
    CLI::App* list = nullptr;
    CLI::App* scan = nullptr;

    HostOptions();
    HostOptions(const HostOptions&) = delete;
    HostOptions& operator=(const HostOptions&) = delete;

    void Add(CLI::App& app);
    // Everything asked for is checked before the line opens: a slip throws
    // UsageError, a file that cannot be read another exception. The replay,
    // when one is asked for, is opened here.
    std::unique_ptr<kelvra_sim::Replay> Check();
};

}  // namespace desk::host
