// orvane-host: the desk host. Loads the plug-in as the gateway host does and
// polls one or more units on one line: a real unit on a serial port, a
// simulated one over TCP, or by default a simulated unit started in this
// process behind a pseudo-terminal pair.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "desk/history_hooks.h"
#include "desk/http_server.h"
#include "desk/runner.h"
#include "desk/scan.h"
#include "desk/terminal_overview.h"
#include "desk/view.h"
#include "history/history_store.h"
#include "history/listing.h"
#include "hostsim/plugin.h"
#include "master/modbus_master.h"
#include "record/address.h"
#include "record/cli_forms.h"
#include "record/line_settings.h"
#include "record/input_file.h"
#include "sim/replay_cli.h"
#include "sim/simulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// Modbus's registered TCP port, for a --tcp host given without one.
constexpr int kModbusTcpPort = 502;

void OnInterrupt(int)
{
    // A second Ctrl-C does not wait for the cycle to end.
    if (g_stop) _exit(130);
    g_stop = 1;
    // Nor does the first wait out a response time-out.
    master::Interrupt();
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The stop must reach the polling thread: a handler run on another thread
// would leave the poll's own wait where it is. The signals stay blocked
// while the helper threads start (they inherit that), and the polling thread
// takes them from TakeInterrupts on; one that came in between waits till then.
void CatchInterrupts()
{
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void TakeInterrupts()
{
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

int Fail(const std::string& what)
{
    std::cerr << "orvane-host: " << kelvra::Shortened(what) << "\n";
    return 1;
}

int Usage(const std::string& what)
{
    std::cerr << "orvane-host: " << kelvra::Shortened(what) << "\n";
    return 2;
}

// A slip in what the command line asks for, found after parsing; main
// reports it as CLI11's own, with exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An empty path is a slip of the shell (an unset variable), never a choice:
// without the check it would silently mean "not given".
const CLI::Validator kNotEmpty(
    [](const std::string& text) { return text.empty() ? std::string("empty; give a path") : std::string(); }, "");

// The plug-in and the units it drives.
struct UnitOptions {
    std::string config_path;
    std::vector<int> slaves;
    std::string profile_path;
    std::size_t slaves_given = 0;

    void Add(CLI::App& app, desk::RunOptions& run)
    {
        app.add_option("--plugin", run.plugin, "Plug-in to load; default: " + run.plugin)
            ->option_text("PATH")
            ->check(kNotEmpty);
        // Input files are checked as they are read, which names what is wrong
        // with one in the same words whatever it is.
        auto* config_opt = app.add_option("-c,--config", config_path, "Units on the line (JSON); default: slave 1")
                               ->option_text("FILE")
                               ->check(kNotEmpty);
        // The exclusions are said in the options' own text: CLI11 would add an
        // "Excludes:" to each side's name column.
        app.add_option("--slave", slaves,
                       "Instead of --config: a slave id to poll, " + kelvra::kSerialSlaveIds.Range(" to ") +
                           "; with --tcp a unit id " + kelvra::kTcpUnitIds.Range(" to ") +
                           " (repeatable; data id the same)")
            ->option_text("ID ...")
            ->check(kelvra::NumberIn(kelvra::kTcpUnitIds.first, kelvra::kTcpUnitIds.last))
            ->excludes(config_opt);
        app.add_option("--profile", profile_path,
                       "Names, types and units of the registers and inputs (JSON), for units whose entry in "
                       "--config names no \"profile\"")
            ->option_text("FILE")
            ->check(kNotEmpty);
    }

    // A profile that cannot be used is refused before anything is polled.
    void Load(desk::RunOptions& run, bool tcp)
    {
        LoadUnits(run, tcp);
        try {
            kelvra::LoadProfiles(run.units, profile_path);
        } catch (const kelvra::ProfileError& e) {
            throw UsageError(e.what());
        }
    }

    // A replay's --map without a units file: the slaves it names are the
    // units, beside any --slave.
    void FromMap(desk::RunOptions& run, const std::vector<std::pair<std::uint32_t, int>>& map) const
    {
        if (slaves_given == 0) run.units.clear();
        for (const auto& [data_id, slave] : map)
            if (!Polls(run, slave)) run.units.push_back(DefaultUnit(slave, data_id));
        // The units made here take --profile as those of --slave do.
        kelvra::LoadProfiles(run.units, profile_path);
    }

    // Without a units file to say otherwise, a unit that plays a recording
    // publishes the data id its records were saved under, not its slave id.
    void KeepRecordedIds(desk::RunOptions& run, const std::vector<kelvra_sim::ReplayTrack>& tracks) const
    {
        if (!config_path.empty()) return;
        for (kelvra::UnitConfig& u : run.units)
            for (const kelvra_sim::ReplayTrack& t : tracks)
                if (t.slave == u.slave) u.data_id = t.data_id;
    }

    void LoadUnits(desk::RunOptions& run, bool tcp)
    {
        const kelvra::SlaveIds ids = tcp ? kelvra::kTcpUnitIds : kelvra::kSerialSlaveIds;
        if (!config_path.empty()) {
            run.units = kelvra::LoadUnits(config_path, ids);
            return;
        }
        for (int slave : slaves)
            if (!ids.Holds(slave))
                throw UsageError("--slave " + std::to_string(slave) + ": a serial line's slave ids are " +
                                 ids.Range(" to ") + " (" + std::to_string(kelvra::kTcpUnitIds.first) + " and " +
                                 std::to_string(kelvra::kTcpUnitIds.last) + " are unit ids for --tcp)");
        // Units of the command line run in the driver's default mode.
        slaves_given = slaves.size();
        if (slaves.empty()) slaves.push_back(1);
        run.units.clear();
        for (std::size_t i = 0; i < slaves.size(); ++i) {
            if (Polls(run, slaves[i]))
                throw UsageError("--slave: unit " + std::to_string(i + 1) + ": slave " + std::to_string(slaves[i]) +
                                 " appears twice");
            run.units.push_back(DefaultUnit(slaves[i], static_cast<std::uint32_t>(slaves[i])));
        }
    }

    static bool Polls(const desk::RunOptions& run, int slave)
    {
        return std::any_of(run.units.begin(), run.units.end(),
                           [slave](const kelvra::UnitConfig& u) { return u.slave == slave; });
    }

    // A unit no units file describes: the driver's default settings.
    static kelvra::UnitConfig DefaultUnit(int slave, std::uint32_t data_id)
    {
        return {slave, data_id, Json::Value(Json::objectValue), {}, nullptr};
    }
};

// The line: a serial device or a TCP address (neither: the built-in unit's
// pseudo-terminal), and how it runs.
struct LineOptions {
    std::string rtu, tcp;
    int baud = 0;
    std::string parity = "E";
    std::string short_form;
    CLI::Option* tcp_opt = nullptr;

    void Add(CLI::App& app, master::Line& line)
    {
        auto* rtu_opt = app.add_option("--rtu", rtu, "Serial device of the line, e.g. /dev/ttyUSB0; not with --tcp")
                            ->option_text("DEV")
                            ->check(kNotEmpty);
        tcp_opt = app.add_option("--tcp", tcp,
                                 "Modbus TCP unit or gateway, e.g. 127.0.0.1:502, 10.0.0.7 (port 502), 5020 "
                                 "(127.0.0.1:5020) or [::1]:502; not with --rtu")
                      ->option_text("HOST[:PORT]");
        rtu_opt->excludes(tcp_opt);
        auto* baud_opt = app.add_option("--baud", baud, "Line speed in bit/s; default: the driver's (9600)")
                             ->check(kelvra::LineSpeed());
        kelvra::AddFrameOptions(app, baud_opt, parity, line.data_bits, line.stop_bits, short_form);
        app.add_option("--timeout", line.timeout_ms, "Response time-out, 1ms to 60s, e.g. 500ms or 2s (a bare number: ms)")
            ->transform(kelvra::DurationIn("ms", 0.001, true))
            ->check(kelvra::NumberIn(1, 60000, "ms"))
            ->type_name("DURATION")
            ->capture_default_str();
    }

    bool BuiltIn() const { return rtu.empty() && tcp.empty(); }

    // A malformed address is the user's slip, not a failure of the line; the
    // master parses it again the same way when it connects.
    // A host alone is Modbus's port 502, a port alone a unit on this
    // machine (kelvra-sim --tcp 5020, say); the master is given HOST:PORT.
    void Check()
    {
        if (tcp_opt->count() == 0) return;
        try {
            const kelvra::Address a = kelvra::ParseAddress("--tcp", tcp, {true, false, kModbusTcpPort});
            tcp = kelvra::JoinHostPort(a.host.empty() ? "127.0.0.1" : a.host, a.port);
        } catch (const kelvra::AddressError& e) {
            throw UsageError(e.what());
        }
    }

    void Apply(desk::RunOptions& run)
    {
        run.line.parity = parity[0];
        if (!short_form.empty()) {
            kelvra::LineTiming t = run.line.Timing();
            try {
                // A frame alone (8N1) keeps the driver's speed.
                if (kelvra::ParseLineForm(short_form, t)) baud = t.baud;
            } catch (const kelvra::LineError& e) {
                throw UsageError(std::string("--line ") + e.what());
            }
            run.line.parity = t.parity;
            run.line.data_bits = t.data_bits;
            run.line.stop_bits = t.stop_bits;
        }
        run.baud_given = baud != 0;
        if (baud != 0) run.line.baud = baud;
    }

    // The line of a real unit; the built-in unit opens its own.
    void Connect(desk::RunOptions& run) const
    {
        run.line.rtu = rtu;
        run.line.tcp = tcp;
    }
};

// How often and how long the units are polled.
struct PollingOptions {
    CLI::Option* interval_opt = nullptr;
    CLI::Option* cycles_opt = nullptr;

    void Add(CLI::App& app, desk::RunOptions& run)
    {
        interval_opt = app.add_option("--interval", run.interval_ms,
                                      "From one poll round's start to the next, up to a day, e.g. 1s or 250ms (a bare number: ms)")
                           ->transform(kelvra::DurationIn("ms", 0.001, true))
                           ->check(kelvra::NumberIn(0, 86400000, "ms"))
                           ->type_name("DURATION")
                           ->capture_default_str();
        cycles_opt =
            app.add_option("--cycles", run.cycles, "Poll rounds to run; 0: until Ctrl-C")->capture_default_str();
    }
};

// What the host's own output looks like.
struct ViewOptions {
    bool json = false;
    bool overview = false;
    desk::TextOptions text;

    void Add(CLI::App& app)
    {
        app.add_flag("--json", json, "One JSON object per line on standard output");
        app.add_flag("--raw", text.raw,
                     "Table and plain lines: the registers and inputs as read, and all 29 alarm points, "
                     "beside the profile's named values");
        app.add_flag("--overview", overview,
                     "One row per unit, redrawn in place each round (the default on a terminal with more than "
                     "one unit); not with --json");
    }

    void Check() const
    {
        if (json && overview) throw UsageError("--overview and --json: give one of them");
    }

    // A terminal with many units gets their overview, else each record.
    std::unique_ptr<desk::Observer> Make(std::FILE* out, const desk::RunOptions& run, const std::string& line) const
    {
        const desk::ViewMode mode = Mode(out);
        if (!overview && !(mode == desk::ViewMode::Table && run.units.size() > 1))
            return std::make_unique<desk::View>(out, mode, text);
        std::vector<desk::OverviewUnit> units;
        for (const auto& u : run.units) units.push_back({u.slave, u.data_id, u.profile.get()});
        return std::make_unique<desk::TerminalOverview>(out, std::move(units), line);
    }

    desk::ViewMode Mode(std::FILE* out) const
    {
        return json ? desk::ViewMode::Json : isatty(fileno(out)) ? desk::ViewMode::Table : desk::ViewMode::Plain;
    }
};

// Control commands sent after a unit's first completed cycle.
struct CommandOptions {
    std::vector<std::string> given;

    void Add(CLI::App& app, desk::RunOptions& run)
    {
        app.add_option("--command", given,
                       "Control command after the first completed cycle, e.g. 106:25 (repeatable; see below)")
            ->option_text("CODE[:ARG]");
        app.add_option("--command-unit", run.command_slave, "Slave id the commands go to; default: the first unit")
            ->option_text("ID");
    }

    // After the units are known: the commands parsed and their unit one of them.
    void Resolve(desk::RunOptions& run) const
    {
        try {
            for (const std::string& g : given) run.commands.push_back(desk::ParseCommand(g));
        } catch (const desk::CommandError& e) {
            throw UsageError(e.what());
        }
        if (run.commands.empty()) return;
        if (run.command_slave == 0) run.command_slave = run.units.front().slave;
        bool known = false;
        for (const auto& u : run.units) known = known || u.slave == run.command_slave;
        if (!known)
            throw UsageError("--command-unit " + std::to_string(run.command_slave) + " is not a configured unit");
    }
};

// Where the plug-in's diagnostic lines go.
struct DiagnosticsOptions {
    bool show = false;
    std::string log;

    void Add(CLI::App& app)
    {
        app.add_flag("--diagnostics", show, "Show the plug-in's diagnostic lines on standard error");
        app.add_option("--diagnostics-log", log, "Append the plug-in's diagnostic lines to this file")
            ->option_text("FILE")
            ->check(kNotEmpty);
    }

    // The plug-in writes its diagnostic lines to standard output. The host's own
    // output keeps the original standard output; the plug-in's goes to standard
    // error, to a log file or nowhere, so that JSON lines stay parseable and a
    // pipe nobody drains cannot stall the polling.
    std::FILE* SeparateOutput() const
    {
        const int own = dup(STDOUT_FILENO);
        if (own == -1) throw std::runtime_error(std::string("dup standard output: ") + std::strerror(errno));
        int target = -1;
        if (!log.empty()) {
            target = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (target == -1) throw std::runtime_error("open " + log + ": " + std::strerror(errno));
        } else if (show) {
            target = dup(STDERR_FILENO);
        } else {
            target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        std::cout.flush();
        if (target == -1 || dup2(target, STDOUT_FILENO) == -1)
            throw std::runtime_error(std::string("redirect standard output: ") + std::strerror(errno));
        close(target);
        std::FILE* out = fdopen(own, "w");
        if (out == nullptr) throw std::runtime_error(std::string("fdopen: ") + std::strerror(errno));
        // The view flushes after each event; a buffer larger than any event's
        // text makes that one write, where stdio's 4 KiB would split a record.
        // (glibc takes the size only with a buffer given.)
        static char buffer[64 * 1024];
        std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
        return out;
    }
};

// The simulated unit built into this program: its scenario, its pace and the
// faults it injects.
struct BuiltInUnitOptions {
    std::string scenario_path;
    bool pace = false;
    std::vector<std::string> faults;
    std::vector<kelvra_sim::FaultSpec> fault_specs;

    void Add(CLI::App& app)
    {
        app.add_option("--scenario", scenario_path, "Built-in simulated unit: its scenario file")
            ->option_text("FILE")
            ->check(kNotEmpty);
        app.add_flag("--pace", pace, "Built-in simulated unit: answer at the line's real speed");
        app.add_option("--fault", faults, "Built-in simulated unit: inject a fault, e.g. no-answer:every=5 (see below)")
            ->option_text("KIND:KEY=VALUE,...");
    }

    void Check(bool built_in)
    {
        if (!built_in && (!scenario_path.empty() || pace || !faults.empty()))
            throw UsageError(
                "--scenario, --pace and --fault are for the built-in simulated unit; "
                "give them to kelvra-sim instead");
        for (const std::string& f : faults) {
            try {
                fault_specs.push_back(kelvra_sim::ParseFault(f));
            } catch (const std::invalid_argument& e) {
                throw UsageError("--fault " + f + ": " + e.what());
            }
        }
    }

    // Started behind a pseudo-terminal pair, which becomes the run's line.
    std::unique_ptr<kelvra_sim::Simulator> Start(desk::RunOptions& run, int baud,
                                                 std::unique_ptr<kelvra_sim::Replay> player) const
    {
        std::vector<int> slaves;
        for (const auto& u : run.units) slaves.push_back(u.slave);
        kelvra_sim::Scenario scenario =
            scenario_path.empty() ? kelvra_sim::DefaultScenario(slaves) : kelvra_sim::LoadScenario(scenario_path);
        kelvra_sim::Options sim_options;
        sim_options.pace = pace;
        sim_options.baud = baud != 0 ? baud : 9600;
        sim_options.parity = run.line.parity;
        sim_options.data_bits = run.line.data_bits;
        sim_options.stop_bits = run.line.stop_bits;
        sim_options.faults = fault_specs;
        // The unit is this program's, and speaks in its name.
        sim_options.log = [](const std::string& line) { std::cerr << "orvane-host: built-in unit: " << line << "\n"; };
        auto sim = std::make_unique<kelvra_sim::Simulator>(std::move(scenario), sim_options);
        if (player) sim->AddFeed(std::move(player));
        run.line.rtu = sim->OpenPty();
        run.line.fresh = true;
        sim->Start();
        return sim;
    }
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
                                             const PollingOptions& polling) const
    {
        if (!replay.given()) return nullptr;
        if (!built_in) throw UsageError("--replay is for the built-in simulated unit; give it to kelvra-sim instead");
        // Saving into the file being played would play the saved records
        // back again.
        std::error_code ignored;
        if (!history_path.empty() && std::filesystem::equivalent(history_path, replay.path, ignored))
            throw UsageError("--history " + history_path + " is the file --replay plays");
        std::unique_ptr<kelvra_sim::Replay> player;
        try {
            kelvra_sim::ReplayOptions ro = kelvra_sim::ToOptions(replay);
            ro.log = [](const std::string& line) { std::cerr << "orvane-host: built-in unit: " << line << "\n"; };
            if (ro.map.empty() && !units.config_path.empty()) {
                ro.map_source = units.config_path;
                for (const auto& u : run.units) ro.map.emplace_back(u.data_id, u.slave);
            }
            if (!ro.map.empty() && units.config_path.empty()) units.FromMap(run, ro.map);
            ro.default_slave = run.units.front().slave;
            std::vector<int> carried;
            if (unit.scenario_path.empty())
                for (const auto& u : run.units) carried.push_back(u.slave);
            else
                for (const auto& u : kelvra_sim::LoadScenario(unit.scenario_path).units) carried.push_back(u.slave);
            player = kelvra_sim::Replay::Open(ro, carried);
            units.KeepRecordedIds(run, player->Tracks());
        } catch (const kelvra_sim::ReplayUsageError& e) {
            throw UsageError(e.what());
        }
        // In lock-step the host's polls move the replay on, so they follow
        // each other at once, and each unit is polled until its recording is
        // through.
        if (replay.step && polling.interval_opt->count() == 0) run.interval_ms = 0;
        if (replay.step && !replay.loop && polling.cycles_opt->count() == 0)
            for (const auto& u : run.units) {
                run.unit_cycles.push_back(0);
                for (const auto& t : player->Tracks())
                    if (t.slave == u.slave) run.unit_cycles.back() = t.records;
            }
        return player;
    }
};

// Every record saved in a SQLite file, each unit's newest restored at start.
struct HistoryOptions {
    std::string path;

    void Add(CLI::App& app)
    {
        app.add_option("--history", path,
                       "Save every record in this SQLite file and restore each unit's newest at start")
            ->option_text("FILE")
            ->check(kNotEmpty);
    }
};

// The history of one run: the file and the queue of saves that keeps it
// off the polling thread.
struct HistoryRun {
    std::optional<history::Store> store;
    std::optional<desk::SaveQueue> saves;

    // The runner opens it once the plug-in is loaded and the line is open.
    std::function<desk::HistoryHooks()> Opener(const std::string& path, desk::Observer& observers)
    {
        if (path.empty()) return {};
        return [this, path, &observers]() -> desk::HistoryHooks {
            // Someone else's file (not SQLite, another program's database)
            // is refused untouched, as any history that cannot be opened
            // is: a run asked to keep a history does not go on without one.
            store.emplace(history::Store::Open(path));
            saves.emplace(*store, observers);
            return desk::HooksFor(*store, *saves,
                                  [](const std::string& line) { std::cerr << "orvane-host: " << line << "\n"; });
        };
    }

    void Finish(bool stopped)
    {
        if (saves) saves->Finish(stopped ? desk::SaveQueue::kStoppedWaitMs : desk::SaveQueue::kFinalWaitMs);
    }
};

// The web dashboard and the metrics.
struct DashboardOptions {
    std::string listen;
    bool commands = false;
    std::size_t trend_mib = desk::kTrendBytes >> 20;
    desk::HttpOptions http;
    CLI::Option* http_opt = nullptr;

    void Add(CLI::App& app)
    {
        http_opt = app.add_option("--http", listen,
                                  "Serve the dashboard and /metrics on [ADDR:]PORT, e.g. 8080 or [::1]:8080 "
                                  "(address default 127.0.0.1, IPv6 in brackets; port 0: a free one)")
                       ->option_text("[ADDR:]PORT");
        app.add_flag("--http-commands", commands, "Let the dashboard send commands to the units")->needs(http_opt);
        app.add_option("--http-points", http.trend_points,
                       "Records per unit the dashboard's trend chart keeps, at most (10 to 1000000)")
            ->check(kelvra::NumberIn(10, 1000000))
            ->needs(http_opt)
            ->capture_default_str();
        app.add_option("--http-trend-memory", trend_mib,
                       "MiB the trend of all units may take together (1 to 4096); each unit keeps what its share holds")
            ->check(kelvra::NumberIn(1, 4096))
            ->needs(http_opt)
            ->capture_default_str();
        app.add_flag("--metrics-raw", http.metrics_raw,
                     "/metrics: the raw register and input series of units with a profile too")
            ->needs(http_opt);
        app.add_option("--http-name", http.names,
                       "A Host name the dashboard answers to besides its address (for a bind off loopback)")
            ->option_text("NAME")
            ->needs(http_opt);
    }

    void Check()
    {
        if (http_opt->count() == 0) return;
        try {
            const kelvra::Address address = kelvra::ParseAddress("--http", listen, {true, true});
            if (!address.host.empty()) http.address = address.host;
            http.port = address.port;
        } catch (const kelvra::AddressError& e) {
            throw UsageError(e.what());
        }
    }

    void Configure(const desk::RunOptions& run, const std::string& history_path)
    {
        if (listen.empty()) return;
#if !ORVANE_DASHBOARD
        (void)run;
        (void)history_path;
        throw UsageError("--http: the dashboard was not built into this orvane-host");
#else
        http.commands = commands;
        http.trend_bytes = trend_mib << 20;
        http.history_path = history_path;
        for (const auto& u : run.units) http.units.emplace_back(u.slave, u.data_id);
        for (const auto& u : run.units) http.profiles.push_back(u.profile.get());
#endif
    }

#if ORVANE_DASHBOARD
    // Serving once the line is known, an observer of the run from then on.
    void Start(desk::RunOptions& run, desk::Observers& observers, std::unique_ptr<desk::HttpServer>& web)
    {
        if (listen.empty()) return;
        if (!desk::IsLoopback(http.address))
            std::cerr << "orvane-host: warning: " << http.address << " is not a loopback address; the dashboard"
                      << (commands ? " and its commands are" : " is") << " open to the network\n";
        http.line = run.line.rtu.empty() ? run.line.tcp : run.line.rtu;
        http.interval_ms = run.interval_ms;
        web = std::make_unique<desk::HttpServer>(http);
        web->Start();
        std::cerr << "orvane-host: dashboard on " << web->Url() << "\n";
        observers.Add(*web);
        if (commands) run.arriving_commands = [&web](int slave) { return web->TakeCommands(slave); };
    }
#endif
};

}  // namespace

// What --help says beyond the options: where the units are by default, a few
// runs to start from, and what the commands and the faults are.
constexpr const char* kDescription =
    "orvane-host: loads the air-conditioner plug-in as the gateway host does and polls its\n"
    "units over Modbus: on a serial line (--rtu), over TCP (--tcp), or, with neither, a\n"
    "simulated unit built into this program behind a pseudo-terminal pair. A terminal shows\n"
    "a table, a pipe plain lines, --json one JSON object per line.";

const std::string kFooter = std::string(R"(Examples:
  orvane-host --cycles 3                          three rounds from the built-in simulated unit
  orvane-host --scenario sim/scenarios/alarm-demo.json --command 106:25 --json
  orvane-host --rtu /dev/ttyUSB0 --baud 9600 --parity E --slave 1
  orvane-host --rtu /dev/ttyUSB0 --line 19200,8N1 --timeout 1s
  orvane-host --tcp 127.0.0.1:5020 --config units.json --history run.db
  orvane-host --tcp 10.0.0.7 --slave 255          a Modbus TCP device on port 502, unit id 255
  orvane-host --tcp [fd00::20]:502 --http 8080    a gateway by IPv6; dashboard on http://127.0.0.1:8080/
  orvane-host history run.db --alarms             what a --history file holds (history --help)
  orvane-host scan --rtu /dev/ttyUSB0             find the units: slave ids and line settings (scan --help)

Commands (--command CODE[:ARG], after the unit's first completed cycle):
)") + desk::CommandHelp() + "\n" +
                            kelvra_sim::FaultHelp("Faults of the built-in unit");

namespace {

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

    HostOptions() { run.plugin = hostsim::Plugin::DefaultPath(); }
    HostOptions(const HostOptions&) = delete;
    HostOptions& operator=(const HostOptions&) = delete;

    void Add(CLI::App& app)
    {
        units.Add(app, run);
        line.Add(app, run.line);
        polling.Add(app, run);
        views.Add(app);
        commands.Add(app, run);
        diagnostics.Add(app);
        built_in_unit.Add(app);
        replay.Add(app);
        history.Add(app);
        dashboard.Add(app);

        list = app.add_subcommand("history", "List the records a --history file holds");
        history::AddListingOptions(*list, listing);
        scan = app.add_subcommand("scan", "Find the units on a line: slave ids and line settings, read only");
        desk::scan::AddOptions(*scan, scanning,
                               std::vector<int>(std::begin(kelvra::kLineSpeeds), std::end(kelvra::kLineSpeeds)));
    }

    // Everything asked for is checked before the line opens: a slip throws
    // UsageError, a file that cannot be read another exception. The replay,
    // when one is asked for, is opened here.
    std::unique_ptr<kelvra_sim::Replay> Check()
    {
        units.Load(run, !line.tcp.empty());
        views.Check();
        commands.Resolve(run);
        line.Check();
        dashboard.Check();
        built_in_unit.Check(line.BuiltIn());
        std::unique_ptr<kelvra_sim::Replay> player =
            replay.Open(run, line.BuiltIn(), units, built_in_unit, history.path, polling);
        dashboard.Configure(run, history.path);
        line.Apply(run);
        return player;
    }
};

// The run itself, once the options hold: the line, the views, the history
// and the dashboard around the polling, until the cycles are done or a stop.
int Poll(HostOptions& o, std::unique_ptr<kelvra_sim::Replay> player)
{
    desk::RunOptions& run = o.run;
    // Said to a person at a terminal, first: without it a newcomer reads the
    // simulated unit's values as a real unit's. A script that reads stderr
    // keeps its one line per failure.
    if (o.line.BuiltIn()) {
        run.simulated = true;
        if (isatty(STDERR_FILENO))
            std::cerr << "orvane-host: polling the simulated unit built into this program; "
                         "for a real one give --rtu DEV or --tcp HOST[:PORT]\n";
    }

    std::FILE* out = nullptr;
    try {
        out = o.diagnostics.SeparateOutput();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    CatchInterrupts();

    const std::unique_ptr<desk::Observer> view =
        o.views.Make(out, run, o.line.BuiltIn() ? "the built-in simulated unit's line" : o.line.rtu + o.line.tcp);
    desk::Observers observers;
    observers.Add(*view);
#if ORVANE_DASHBOARD
    // Beyond the run's history: its last saves may still tell the page.
    std::unique_ptr<desk::HttpServer> web;
#endif
    try {
        HistoryRun saved;
        std::unique_ptr<kelvra_sim::Simulator> sim;
        if (o.line.BuiltIn())
            sim = o.built_in_unit.Start(run, o.line.baud, std::move(player));
        else
            o.line.Connect(run);
#if ORVANE_DASHBOARD
        o.dashboard.Start(run, observers, web);
#endif
        desk::Runner runner(run, observers, saved.Opener(o.history.path, observers));
        TakeInterrupts();
        runner.Run(&g_stop);
        saved.Finish(g_stop != 0);
#if ORVANE_DASHBOARD
        if (web) web->Stop();
#endif
    } catch (const std::exception& e) {
        std::fflush(out);
        return Fail(e.what());
    }
    std::fflush(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription};
    kelvra::DeskToolApp(app, "orvane-host");
    HostOptions o;
    o.Add(app);
    // After the subcommands, which would inherit it.
    app.footer(kFooter);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "orvane-host: " << kelvra::Shortened(kelvra::ParseErrorText(app, e)) << " (see --help)\n";
        return 2;
    }

    if (*o.list) return history::ListHistory(o.listing, std::cout, std::cerr);
    if (*o.scan) {
        CatchInterrupts();
        TakeInterrupts();
        return desk::scan::Run(o.scanning, stdout, stderr, &g_stop);
    }

    std::unique_ptr<kelvra_sim::Replay> player;
    try {
        player = o.Check();
    } catch (const UsageError& e) {
        return Usage(e.what());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return Poll(o, std::move(player));
}
