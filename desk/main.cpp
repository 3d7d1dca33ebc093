// orvane-host: the desk host. Loads the plug-in as the gateway host does and
// polls one or more units on one line: a real unit on a serial port, a
// simulated one over TCP, or by default a simulated unit started in this
// process behind a pseudo-terminal pair. Its options are in host_options.cpp.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "desk/history_hooks.h"
#include "desk/host_options.h"
#include "history/history_store.h"
#include "record/cli_forms.h"
#include "record/input_file.h"

namespace {

using desk::host::HostOptions;
using desk::host::UsageError;

// The one piece of state shared between the signal handler and the polling. The handler sets it,
// and Runner::Run gets its address and reads it from there. volatile sig_atomic_t is the kind of
// object a handler may portably write.
volatile std::sig_atomic_t g_stop = 0;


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
