// kelvra-sim: the simulated air-conditioning unit on a pseudo-terminal, a
// serial device or a loopback TCP port. The one line on stdout says where it
// serves; faults and failures go to stderr.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "record/units_file.h"
#include "record/address.h"
#include "record/cli_forms.h"
#include "record/input_file.h"
#include "sim/replay_cli.h"
#include "sim/simulator.h"

namespace {

constexpr int kExitFailure = 1;
// For a command line that cannot be used, as opposed to a run that failed.
constexpr int kExitUsage = 2;
constexpr const char* kLoopback = "127.0.0.1";
// How often the main thread looks whether serving failed.
constexpr long kWatchNanos = 200 * 1000 * 1000;

// Every slip of the command line ends as orvane-host's do.
int Usage(const std::string& what)
{
    std::cerr << "kelvra-sim: " << kelvra::Shortened(what) << " (see --help)" << std::endl;
    return kExitUsage;
}

int Failure(const std::string& what)
{
    std::cerr << "kelvra-sim: " << kelvra::Shortened(what) << std::endl;
    return kExitFailure;
}

// An empty path is a slip of the shell (an unset variable), never a choice.
const CLI::Validator kNotEmpty(
    [](const std::string& text) { return text.empty() ? std::string("empty; give a path") : std::string(); }, "");

// The simulator serves the loopback only: "" (a bare port: both loopbacks),
// 127.0.0.1 or ::1; localhost is both, as a client may take either.
bool LoopbackToServe(std::string& host)
{
    if (host == "localhost") host.clear();
    return host.empty() || host == kLoopback || host == "::1";
}

// What --help says beyond the options: what runs by default, the ready line
// a script waits for, and a few runs to start from.
constexpr const char* kDescription =
    "kelvra-sim: plays air-conditioning units as Modbus slaves with the unit's register map, on\n"
    "a new pseudo-terminal (the default), a serial device (--rtu) or loopback TCP (--tcp). When\n"
    "ready it prints one line on standard output whose last word is where to connect, e.g.\n"
    "\"kelvra-sim: serving slaves 1 on /dev/pts/3\", and serves until Ctrl-C or SIGTERM, or\n"
    "for --duration seconds.";

const std::string kFooter = std::string(R"(Examples:
  kelvra-sim                                      slave 1 on a new pseudo-terminal, until Ctrl-C
  kelvra-sim --slave 1 --slave 2 --duration 60    two units for a minute
  kelvra-sim --tcp 0 --scenario sim/scenarios/alarm-demo.json
  kelvra-sim --rtu /dev/ttyUSB0 --baud 9600 --parity E --pace
  kelvra-sim --replay site.db --speed 10          a recorded unit, ten times faster

)") + kelvra_sim::FaultHelp("Faults");

// A slip in what was asked, found after parsing: exit 2, as CLI11's own.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the units serve: a new pseudo-terminal, a serial device or loopback
// TCP, and the serial line's framing.
struct LineOptions {
    bool pty = false;
    std::string rtu, tcp;
    std::string parity = "E";
    std::string short_form;
    CLI::Option* tcp_opt = nullptr;
    kelvra::Address listen;

    void Add(CLI::App& app, kelvra_sim::Options& options)
    {
        // The exclusions are said in the options' own text, as orvane-host's
        // help does: CLI11 would add an "Excludes:" to each side's name column.
        auto* pty_opt =
            app.add_flag("--pty", pty, "Serve RTU on a new pseudo-terminal (the default); not with --rtu or --tcp")
                ->option_text(" ");
        auto* rtu_opt =
            app.add_option("--rtu", rtu, "Serve RTU on this serial device, e.g. /dev/ttyUSB0; not with --tcp")
                ->option_text("DEV")
                ->check(kNotEmpty);
        tcp_opt = app.add_option("--tcp", tcp,
                                 "Serve Modbus TCP on loopback: a bare PORT on 127.0.0.1 and [::1], 127.0.0.1:PORT "
                                 "or [::1]:PORT on that one alone (0 picks a free port); not with --rtu")
                      ->option_text("[ADDR:]PORT");
        pty_opt->excludes(rtu_opt, tcp_opt);
        rtu_opt->excludes(tcp_opt);
        auto* baud_opt = app.add_option("--baud", options.baud,
                                        "Line speed in bit/s, a standard rate only, as libmodbus sets one on a "
                                        "serial device")
                             ->check(kelvra::LineSpeed())
                             ->capture_default_str();
        kelvra::AddFrameOptions(app, baud_opt, parity, options.data_bits, options.stop_bits, short_form);
    }

    bool Tcp() const { return tcp_opt->count() > 0; }

    void Check(kelvra_sim::Options& options)
    {
        options.parity = parity[0];
        if (!short_form.empty()) {
            kelvra::LineTiming t = options.Timing();
            try {
                kelvra::ParseLineForm(short_form, t);
            } catch (const kelvra::LineError& e) {
                throw UsageError(std::string("--line ") + e.what());
            }
            options.baud = t.baud;
            options.parity = t.parity;
            options.data_bits = t.data_bits;
            options.stop_bits = t.stop_bits;
        }
        if (!Tcp()) return;
        try {
            listen = kelvra::ParseAddress("--tcp", tcp, {true, true});
        } catch (const kelvra::AddressError& e) {
            throw UsageError(e.what());
        }
        if (!LoopbackToServe(listen.host))
            throw UsageError("--tcp " + tcp + ": expected PORT or 127.0.0.1:PORT (loopback only)");
    }

    // Where a master connects.
    std::string Open(kelvra_sim::Simulator& sim) const
    {
        if (!rtu.empty()) {
            sim.OpenSerial(rtu);
            return rtu;
        }
        if (Tcp()) return sim.ListenTcp(listen.port, listen.host);
        return sim.OpenPty();
    }
};

// The units: default ones at the slave ids given, or a scenario's.
struct UnitOptions {
    std::vector<int> slaves;
    std::string scenario_path;
    CLI::Option* slave_opt = nullptr;

    void Add(CLI::App& app)
    {
        slave_opt =
            app.add_option("--slave", slaves,
                           "A unit with default values at this slave id, " + kelvra::kSerialSlaveIds.Range(" to ") +
                               " (repeatable; default 1); not with --scenario or --replay")
                ->check(kelvra::NumberIn(kelvra_sim::kFirstSlave, kelvra_sim::kLastSlave))
                ->option_text("ID ...");
        app.add_option("--scenario", scenario_path,
                       "Units, timed changes and faults from a JSON file; not with --slave")
            ->option_text("FILE")
            ->check(kNotEmpty)
            ->excludes(slave_opt);
    }

    void Check()
    {
        if (slaves.empty()) slaves.push_back(kelvra_sim::kFirstSlave);
        std::sort(slaves.begin(), slaves.end());
        const auto twice = std::adjacent_find(slaves.begin(), slaves.end());
        if (twice != slaves.end()) throw UsageError("--slave " + std::to_string(*twice) + " given twice");
    }

    bool FromScenario() const { return !scenario_path.empty(); }

    kelvra_sim::Scenario Load() const
    {
        return FromScenario() ? kelvra_sim::LoadScenario(scenario_path) : kelvra_sim::DefaultScenario(slaves);
    }
};

// Faults played into every unit's answers, beside a scenario's own.
struct FaultOptions {
    std::vector<std::string> texts;

    void Add(CLI::App& app)
    {
        app.add_option("--fault", texts,
                       "Inject a fault into every unit's answers, e.g. no-answer:every=5 (repeatable; see below)")
            ->option_text("KIND:KEY=VALUE,...");
    }

    void Check(kelvra_sim::Options& options) const
    {
        for (const auto& text : texts) {
            try {
                options.faults.push_back(kelvra_sim::ParseFault(text));
            } catch (const std::invalid_argument& e) {
                throw UsageError("--fault " + text + ": " + e.what());
            }
        }
    }
};

// A recording played into the units, which slave plays which data id from
// --map or a units file.
struct ReplayOptions {
    kelvra_sim::ReplayCli replay;
    std::string units_path;

    void Add(CLI::App& app, CLI::Option* slave_opt)
    {
        auto* replay_opt = kelvra_sim::AddReplayOptions(app, replay);
        replay_opt->excludes(slave_opt)->option_text("FILE");
        app.add_option("--config", units_path,
                       "With --replay: which slave plays which data id, from a units file as orvane-host takes it; "
                       "not with --map")
            ->option_text("UNITS")
            ->check(kNotEmpty)
            ->needs(replay_opt)
            ->excludes("--map");
    }

    // The feed, or none without --replay. Without a scenario the units
    // become the ones the mapping names.
    std::unique_ptr<kelvra_sim::Replay> Open(const UnitOptions& units, kelvra_sim::Scenario& scenario) const
    {
        if (!replay.given()) return nullptr;
        kelvra_sim::ReplayOptions ro;
        std::unique_ptr<kelvra_sim::Replay> player;
        try {
            ro = kelvra_sim::ToOptions(replay);
            if (!units_path.empty()) {
                ro.map_source = units_path;
                for (const kelvra::UnitConfig& u : kelvra::LoadUnits(units_path))
                    ro.map.emplace_back(u.data_id, u.slave);
            }
            std::vector<int> carried;
            if (units.FromScenario())
                for (const auto& u : scenario.units) carried.push_back(u.slave);
            player = kelvra_sim::Replay::Open(ro, carried);
        } catch (const kelvra_sim::ReplayUsageError& e) {
            throw UsageError(e.what());
        }
        if (!units.FromScenario()) {
            std::vector<int> ids;
            for (const kelvra_sim::ReplayTrack& t : player->Tracks()) ids.push_back(t.slave);
            for (const auto& m : ro.map) ids.push_back(m.second);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            scenario = kelvra_sim::DefaultScenario(ids);
        }
        return player;
    }
};

// How exchanges are timed, how long a TCP client may idle, how long the
// simulator runs.
struct TimingOptions {
    double duration = 0;

    void Add(CLI::App& app, kelvra_sim::Options& options)
    {
        app.add_flag("--pace", options.pace, "Time every exchange as on a real line at --baud");
        app.add_flag("--log-requests", options.log_requests,
                     "Log every request the line carries (slave, function, addresses) on standard error");
        app.add_option("--tcp-idle", options.tcp_idle_seconds,
                       "With --tcp: close a connection that sends no whole request for this long, e.g. 30s or "
                       "2min (a bare number: seconds; 0: never; at most a year)")
            ->transform(kelvra::DurationIn("s", 1, false))
            ->check(kelvra::NumberIn(0.0, kelvra_sim::kMaxScenarioSeconds, "s"))
            ->capture_default_str()
            ->type_name("DURATION");
        app.add_option("--duration", duration,
                       "Stop after this long, e.g. 60s, 500ms or 1h (a bare number: seconds; at most a year)")
            ->transform(kelvra::DurationIn("s", 1, false))
            ->check(kelvra::NumberIn(0.001, kelvra_sim::kMaxScenarioSeconds, "s"))
            ->type_name("DURATION");
    }

    // Until a stop signal or --duration; false when serving failed, which
    // the simulator has logged already.
    bool ServeUntilStopped(const kelvra_sim::Simulator& sim, const sigset_t& stop_signals) const
    {
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += static_cast<time_t>(duration);
        end.tv_nsec += static_cast<long>((duration - std::floor(duration)) * 1e9);
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec += 1;
            end.tv_nsec -= 1000000000L;
        }
        for (;;) {
            const timespec slice{0, kWatchNanos};
            if (sigtimedwait(&stop_signals, nullptr, &slice) > 0) return true;
            if (!sim.Failure().empty()) return false;
            if (duration > 0) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) return true;
            }
        }
    }
};

// Signals are taken by the main thread alone, with sigtimedwait; the serving
// thread inherits the mask and never sees them.
sigset_t BlockStopSignals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A closed stdout or stderr (a pipe whose reader quit) must not end a
    // simulator that a master still polls; the lines are lost, not the run.
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

// The ready line a script waits for: its last word is where to connect.
void SayServing(const kelvra_sim::Simulator& sim, const std::string& where)
{
    std::string ids;
    for (int id : sim.Slaves()) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    std::cout << "kelvra-sim: serving slaves " << ids << " on " << where << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription};
    kelvra::DeskToolApp(app, "kelvra-sim");
    app.footer(kFooter);

    kelvra_sim::Options options;
    LineOptions line;
    UnitOptions units;
    FaultOptions faults;
    ReplayOptions replay;
    TimingOptions timing;
    line.Add(app, options);
    units.Add(app);
    faults.Add(app);
    replay.Add(app, units.slave_opt);
    timing.Add(app, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Usage(kelvra::ParseErrorText(app, e));
    }
    try {
        faults.Check(options);
        line.Check(options);
        units.Check();
    } catch (const UsageError& e) {
        return Usage(e.what());
    }

    const sigset_t stop_signals = BlockStopSignals();
    try {
        kelvra_sim::Scenario scenario = units.Load();
        std::unique_ptr<kelvra_sim::Replay> player = replay.Open(units, scenario);
        kelvra_sim::Simulator sim(std::move(scenario), options);
        if (player) sim.AddFeed(std::move(player));
        const std::string where = line.Open(sim);
        sim.Start();
        SayServing(sim, where);
        if (!timing.ServeUntilStopped(sim, stop_signals)) return kExitFailure;
        sim.Stop();
    } catch (const UsageError& e) {
        return Usage(e.what());
    } catch (const std::exception& e) {
        return Failure(e.what());
    }
    return 0;
}
