// The desk host's loop: loads the plug-in as the gateway host does, one
// driver per configured unit, and polls them in turn over one line.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk/command.h"
#include "desk/observer.h"
#include "master/modbus_master.h"
#include "record/units_file.h"

namespace desk {

struct RunOptions {
    std::string plugin;  // path of the plug-in to load
    std::vector<kelvra::UnitConfig> units;
    master::Line line;              // rtu or tcp set
    bool baud_given = false;        // else the driver's baud_rate
    int interval_ms = 1000;         // from one round's start to the next
    std::uint64_t cycles = 0;       // rounds; 0 = until stopped
    std::vector<Command> commands;  // sent after the first completed cycle
    int command_slave = 0;          // the unit they go to
    int reopen_ms = 1000;           // a line that went away: how often to try it again
    bool simulated = false;         // the unit is the built-in one: its records say so
    // Per unit, in the order of `units`: once it has completed this many
    // cycles it is polled no more, and the run ends when every unit given a
    // number has (0 or none: no end of its own). A replay in lock-step ends
    // each unit with its recording this way.
    std::vector<std::uint64_t> unit_cycles;
    // Commands that arrive during the run (from the web page), asked for
    // after each unit's cycle with that unit's slave id; they go to the
    // driver and the wire as the configured ones do.
    std::function<std::vector<Command>(int slave)> arriving_commands;
};

// Where saved records go and where the newest comes back from; both
// optional.
struct HistoryHooks {
    // Called once per unit before the first poll: the bytes to restore, or
    // nothing.
    std::function<std::optional<std::vector<unsigned char>>(const UnitCycle&)> newest;
    using SaveFn = std::function<void(const UnitCycle&, const unsigned char*, std::size_t)>;
    SaveFn save;
};

class Runner {
public:
    // `history` is called once the plug-in is loaded and the line is open,
    // so a run that cannot start leaves no history file behind.
    Runner(RunOptions options, Observer& view, std::function<HistoryHooks()> history = {});
    // Runs until the cycles are done or *stop is set (checked after each
    // unit's cycle; a cycle that a stop cut short ends the run uncounted).
    // Throws std::runtime_error for what stops it at start: a plug-in that
    // cannot be loaded, a line that cannot be opened. A line that goes away
    // later is reported once (Observer::Line) and opened again every
    // reopen_ms; each round due meanwhile (every interval, or every measured
    // round where that is longer) is a missed cycle of every unit, with the
    // fault LineLost.
    void Run(const volatile std::sig_atomic_t* stop);

    // Retained bytes of the host side, for checking that a long run stays
    // flat: the stand-in host's record plus the desk's own per-unit state.
    std::size_t RetainedBytes() const;

private:
    class LineWatch;  // a line that went away: reported once, tried again at a pace
    struct Session;   // one run: the plug-in, its drivers, the line, the schedule and the tallies

    // The newest record of each unit from the history, published before the
    // first poll.
    void RestoreNewest(Session& s);
    // Until round `next` is due, trying a lost line again meanwhile; false
    // when a stop came first.
    bool WaitForRound(Session& s, std::uint64_t next, const volatile std::sig_atomic_t* stop);
    // One unit's cycle of `round`: its requests on the wire and what came of
    // them, counted and told.
    enum class Polled { Completed, Missed, LineLost, CutShort };
    Polled PollUnit(Session& s, std::size_t unit, std::uint64_t round, const volatile std::sig_atomic_t* stop);
    // A cycle counted with its reason and told to the view.
    void CountMissed(Session& s, std::size_t unit, std::uint64_t round, const std::string& request,
                     const Miss& why, bool lost_to_line);
    // One note after the first few misses of a unit that never answered:
    // what to check, and the line's settings as they are now.
    void HintIfNeverAnswered(Session& s, std::size_t i);
    // The configured commands after the unit's first completed cycle, and
    // those that arrived since its last.
    void TakeCommands(Session& s, std::size_t unit, Polled polled);
    // Sends commands to one unit and puts their writes on the wire.
    void SendCommands(SPModbus& driver, const UnitCycle& unit, master::Master& wire,
                      const std::vector<Command>& commands);
    // What each unit's run came to, once it ends.
    void Tally(Session& s);

    Observer& view_;
    RunOptions options_;
    std::function<HistoryHooks()> open_history_;
    CycleListener listener_;
};

}  // namespace desk
