// orvane-host's option groups: what each adds to the command line, what it
// checks once the line is parsed, and what it hands the run.
#include "desk/host_options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>

#include "desk/terminal_overview.h"
#include "hostsim/plugin.h"
#include "record/address.h"
#include "record/cli_forms.h"
#include "record/input_file.h"
#include "record/line_settings.h"

namespace desk::host {

namespace {

// Modbus's registered TCP port, for a --tcp host given without one.
constexpr int kModbusTcpPort = 502;

// Also the guard against polling one slave id twice: LoadUnits and FromMap ask it before they add
// a unit, and Resolve asks it whether the commands' target is on the line.
bool Polls(const desk::RunOptions& run, int slave)
{
    return std::any_of(run.units.begin(), run.units.end(),
                       [slave](const kelvra::UnitConfig& u) { return u.slave == slave; });
}

// A unit no units file describes: the driver's default settings.
kelvra::UnitConfig DefaultUnit(int slave, std::uint32_t data_id)
{
    return {slave, data_id, Json::Value(Json::objectValue), {}, nullptr};
}

}  // namespace

void UnitOptions::Add(CLI::App& app, desk::RunOptions& run)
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

void UnitOptions::Load(desk::RunOptions& run, bool tcp)
{
    LoadUnits(run, tcp);
    try {
        kelvra::LoadProfiles(run.units, profile_path);
    } catch (const kelvra::ProfileError& e) {
        throw UsageError(e.what());
    }
}

void UnitOptions::FromMap(desk::RunOptions& run, const std::vector<std::pair<std::uint32_t, int>>& map) const
{
    // With neither --slave nor --config, LoadUnits left only its default slave 1, which the map
    // replaces. A map of data id 17 to slave 3 then gives one unit, 3 with data id 17; with
    // --slave 3 that unit stays with data id 3, and the map adds just the slaves not yet there.
    // Load must have run, since it sets slaves_given.
    if (slaves_given == 0) run.units.clear();
    for (const auto& [data_id, slave] : map)
        if (!Polls(run, slave)) run.units.push_back(DefaultUnit(slave, data_id));
    // The units made here take --profile as those of --slave do.
    kelvra::LoadProfiles(run.units, profile_path);
}

void UnitOptions::KeepRecordedIds(desk::RunOptions& run, const std::vector<kelvra_sim::ReplayTrack>& tracks) const
{
    // A units file gives its own data ids, so they stand. A --slave unit got its slave id as data
    // id: slave 3 with a recorded track of data id 17 changes from 3 to 17. Should two tracks name
    // one slave, the later one wins.
    if (!config_path.empty()) return;
    for (kelvra::UnitConfig& u : run.units)
        for (const kelvra_sim::ReplayTrack& t : tracks)
            if (t.slave == u.slave) u.data_id = t.data_id;
}

void UnitOptions::LoadUnits(desk::RunOptions& run, bool tcp)
{
    // The check on --slave lets the wider TCP range through, as the kind of line is not known
    // while options are parsed; the range that holds for this line is picked here.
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
    // slaves_given is counted before this default goes in, so FromMap can tell a slave 1 the user
    // gave from this one.
    if (slaves.empty()) slaves.push_back(1);
    run.units.clear();
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        // Each id is compared with those already added, so the message names the repeat: --slave 3
        // 5 3 reports unit 3, slave 3.
        if (Polls(run, slaves[i]))
            throw UsageError("--slave: unit " + std::to_string(i + 1) + ": slave " + std::to_string(slaves[i]) +
                             " appears twice");
        run.units.push_back(DefaultUnit(slaves[i], static_cast<std::uint32_t>(slaves[i])));
    }
}

void LineOptions::Add(CLI::App& app, master::Line& line)
{
    auto* rtu_opt = app.add_option("--rtu", rtu, "Serial device of the line, e.g. /dev/ttyUSB0; not with --tcp")
                        ->option_text("DEV")
                        ->check(kNotEmpty);
    tcp_opt = app.add_option("--tcp", tcp,
                             "Modbus TCP unit or gateway, e.g. 127.0.0.1:502, 10.0.0.7 (port 502), 5020 "
                             "(127.0.0.1:5020) or [::1]:502; not with --rtu")
                  ->option_text("HOST[:PORT]");
    rtu_opt->excludes(tcp_opt);
    auto* baud_opt =
        app.add_option("--baud", baud, "Line speed in bit/s; default: the driver's (9600)")->check(kelvra::LineSpeed());
    kelvra::AddFrameOptions(app, baud_opt, parity, line.data_bits, line.stop_bits, short_form);
    // The transform runs before the check, so the range applies to milliseconds: 2s is tested as
    // 2000, and 60s just passes as 60000.
    app.add_option("--timeout", line.timeout_ms, "Response time-out, 1ms to 60s, e.g. 500ms or 2s (a bare number: ms)")
        ->transform(kelvra::DurationIn("ms", 0.001, true))
        ->check(kelvra::NumberIn(1, 60000, "ms"))
        ->type_name("DURATION")
        ->capture_default_str();
}

void LineOptions::Check()
{
    if (tcp_opt->count() == 0) return;
    try {
        const kelvra::Address a = kelvra::ParseAddress("--tcp", tcp, {true, false, kModbusTcpPort});
        tcp = kelvra::JoinHostPort(a.host.empty() ? "127.0.0.1" : a.host, a.port);
    } catch (const kelvra::AddressError& e) {
        throw UsageError(e.what());
    }
}

void LineOptions::Apply(desk::RunOptions& run)
{
    // Set before Timing() is taken, so the short form is parsed over the parity held so far. What
    // the form yields then replaces parity, data bits and stop bits together.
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
    // 0 stands for no speed given, and then run.line.baud keeps what it had. A speed in --line
    // counts as given, since it was put into baud above.
    run.baud_given = baud != 0;
    if (baud != 0) run.line.baud = baud;
}

void LineOptions::Connect(desk::RunOptions& run) const
{
    // DashboardOptions::Start shows one of these two as the line's name, so they must be in place
    // before it runs.
    run.line.rtu = rtu;
    run.line.tcp = tcp;
}

void PollingOptions::Add(CLI::App& app, desk::RunOptions& run)
{
    interval_opt =
        app.add_option("--interval", run.interval_ms,
                       "From one poll round's start to the next, up to a day, e.g. 1s or 250ms (a bare number: ms)")
            ->transform(kelvra::DurationIn("ms", 0.001, true))
            ->check(kelvra::NumberIn(0, 86400000, "ms"))
            ->type_name("DURATION")
            ->capture_default_str();
    cycles_opt = app.add_option("--cycles", run.cycles, "Poll rounds to run; 0: until Ctrl-C")->capture_default_str();
}

void ViewOptions::Add(CLI::App& app)
{
    app.add_flag("--json", json, "One JSON object per line on standard output");
    app.add_flag("--raw", text.raw,
                 "Table and plain lines: the registers and inputs as read, and all 29 alarm points, "
                 "beside the profile's named values");
    app.add_flag("--overview", overview,
                 "One row per unit, redrawn in place each round (the default on a terminal with more than "
                 "one unit); not with --json");
}

void ViewOptions::Check() const
{
    if (json && overview) throw UsageError("--overview and --json: give one of them");
}

std::unique_ptr<desk::Observer> ViewOptions::Make(std::FILE* out, const desk::RunOptions& run,
                                                  const std::string& line) const
{
    // --overview gets the overview even when out is no terminal. Without it, two units on a
    // terminal get it too, while one unit there, two units into a pipe, or --json get the View.
    const desk::ViewMode mode = Mode(out);
    if (!overview && !(mode == desk::ViewMode::Table && run.units.size() > 1))
        return std::make_unique<desk::View>(out, mode, text);
    std::vector<desk::OverviewUnit> units;
    for (const auto& u : run.units) units.push_back({u.slave, u.data_id, u.profile.get()});
    return std::make_unique<desk::TerminalOverview>(out, std::move(units), line);
}

desk::ViewMode ViewOptions::Mode(std::FILE* out) const
{
    // out is asked, not descriptor 1: after SeparateOutput, descriptor 1 leads to the diagnostics,
    // and the stream it returned is the real output.
    return json ? desk::ViewMode::Json : isatty(fileno(out)) ? desk::ViewMode::Table : desk::ViewMode::Plain;
}

void CommandOptions::Add(CLI::App& app, desk::RunOptions& run)
{
    app.add_option("--command", given,
                   "Control command after the first completed cycle, e.g. 106:25 (repeatable; see below)")
        ->option_text("CODE[:ARG]");
    app.add_option("--command-unit", run.command_slave, "Slave id the commands go to; default: the first unit")
        ->option_text("ID");
}

void CommandOptions::Resolve(desk::RunOptions& run) const
{
    try {
        for (const std::string& g : given) run.commands.push_back(desk::ParseCommand(g));
    } catch (const desk::CommandError& e) {
        throw UsageError(e.what());
    }
    // Without commands, --command-unit is not looked at. With them, 0 stands for no unit given,
    // and front() needs a loaded, non-empty unit list, which is why HostOptions::Check calls
    // units.Load first.
    if (run.commands.empty()) return;
    if (run.command_slave == 0) run.command_slave = run.units.front().slave;
    if (!Polls(run, run.command_slave)) throw UsageError("--command-unit " + std::to_string(run.command_slave) + " is not a configured unit");
}

void DiagnosticsOptions::Add(CLI::App& app)
{
    app.add_flag("--diagnostics", show, "Show the plug-in's diagnostic lines on standard error");
    app.add_option("--diagnostics-log", log, "Append the plug-in's diagnostic lines to this file")
        ->option_text("FILE")
        ->check(kNotEmpty);
}

std::FILE* DiagnosticsOptions::SeparateOutput() const
{
    // The plug-in writes its diagnostics to standard output, where they would mix with the host's
    // own lines. So the real output moves to a new descriptor, and descriptor 1 is pointed at the
    // log, standard error or /dev/null. Once this returns, the host must print through the
    // returned stream; std::cout goes where the diagnostics go.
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
    // Text still buffered in std::cout would otherwise come out after the switch, among the
    // diagnostics.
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
    // The stream uses buffer for as long as it is open, hence static; as there is one buffer, a
    // second call would make two streams share it.
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    return out;
}

void HistoryOptions::Add(CLI::App& app)
{
    app.add_option("--history", path, "Save every record in this SQLite file and restore each unit's newest at start")
        ->option_text("FILE")
        ->check(kNotEmpty);
}

void DashboardOptions::Add(CLI::App& app)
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

void DashboardOptions::Check()
{
    if (http_opt->count() == 0) return;
    try {
        const kelvra::Address address = kelvra::ParseAddress("--http", listen, {true, true});
        // A bare port leaves http.address at its default: 8080 sets the port alone, [::1]:8080
        // sets both.
        if (!address.host.empty()) http.address = address.host;
        http.port = address.port;
    } catch (const kelvra::AddressError& e) {
        throw UsageError(e.what());
    }
}

void DashboardOptions::Configure(const desk::RunOptions& run, const std::string& history_path)
{
    if (listen.empty()) return;
#if !ORVANE_DASHBOARD
    (void)run;
    (void)history_path;
    // --http is accepted by the parser in this build as well, so the user is told why there is no
    // dashboard instead of meeting an unknown option.
    throw UsageError("--http: the dashboard was not built into this orvane-host");
#else
    http.commands = commands;
    // MiB to bytes: 64 gives 67108864. The largest value, 4096, gives 4294967296, one more than 32
    // bits hold, so trend_mib needs a wider type.
    http.trend_bytes = trend_mib << 20;
    http.history_path = history_path;
    // Both lists are filled in the order of run.units, so entry i of each belongs to the same
    // unit. They are appended to, so a second call would double them.
    for (const auto& u : run.units) http.units.emplace_back(u.slave, u.data_id);
    for (const auto& u : run.units) http.profiles.push_back(u.profile.get());
#endif
}
#if ORVANE_DASHBOARD
void DashboardOptions::Start(desk::RunOptions& run, desk::Observers& observers, std::unique_ptr<desk::HttpServer>& web)
{
    if (listen.empty()) return;
    if (!desk::IsLoopback(http.address))
        std::cerr << "orvane-host: warning: " << http.address << " is not a loopback address; the dashboard"
                  << (commands ? " and its commands are" : " is") << " open to the network\n";
    http.line = run.line.rtu.empty() ? run.line.tcp : run.line.rtu;
    http.interval_ms = run.interval_ms;
    // The server is built from http, so its fields are filled before this. Url() is asked only
    // after Start(), as port 0 leaves the choice of port open until then.
    web = std::make_unique<desk::HttpServer>(http);
    web->Start();
    std::cerr << "orvane-host: dashboard on " << web->Url() << "\n";
    observers.Add(*web);
    // The lambda holds a reference to the caller's pointer, so web must stay in place and set for
    // as long as the run may ask for commands.
    if (commands) run.arriving_commands = [&web](int slave) { return web->TakeCommands(slave); };
}
#endif

// Set before Add, which puts run.plugin into the help text of --plugin as its default.
HostOptions::HostOptions() { run.plugin = hostsim::Plugin::DefaultPath(); }

void HostOptions::Add(CLI::App& app)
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

std::unique_ptr<kelvra_sim::Replay> HostOptions::Check()
{
    // The order matters: Resolve needs the loaded units, and Configure copies the unit list, so it
    // follows Open, which is handed run and the unit options. Load only asks whether a --tcp
    // address is there, so it can come before line.Check() has completed it.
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

}  // namespace desk::host
