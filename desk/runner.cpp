#include "desk/runner.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "host/spmodbus.h"
#include "hostsim/plugin.h"
#include "record/line_settings.h"

namespace desk {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kNoRequest;

// A unit that has never answered is given one hint after this many polls
// without an answer: by then it is no passing fault but a slip of the set-up.
constexpr std::uint64_t kHintAfterMisses = 3;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Puts the stand-in host back as the tests expect it, whatever ends the run.
struct HostWiring {
    HostWiring(hostsim::Listener& l) { hostsim::host().listener = &l; }
    ~HostWiring()
    {
        hostsim::host().transport = nullptr;
        hostsim::host().listener = &hostsim::Recorder();
    }
};

}  // namespace

// A line that went away (the far end of the tty closed, the adapter was
// unplugged, the connection dropped): reported once, tried again at a steady
// pace, and reported again when it is back.
class Runner::LineWatch {
public:
    LineWatch(master::Master& wire, Observer& view, int pace_ms)
        : wire_(wire), view_(view), pace_ms_(pace_ms > 0 ? pace_ms : 1)
    {
    }

    bool Down() const { return down_; }
    Clock::time_point NextAttempt() const { return next_attempt_; }

    void Lost()
    {
        down_ = true;
        lost_rounds_ = 0;
        next_attempt_ = Clock::now() + std::chrono::milliseconds(pace_ms_);
        LineFacts f;
        f.where = wire_.Where();
        f.tcp = !wire_.line().tcp.empty();
        f.error = wire_.LostError();
        f.since = std::time(nullptr);
        f.retry_ms = pace_ms_;
        view_.Line(f);
    }

    void RoundLost() { ++lost_rounds_; }

    // Tries the line again once its time has come; true if it is back.
    bool TryAgain()
    {
        if (!down_ || Clock::now() < next_attempt_) return false;
        if (!wire_.Reopen()) {
            next_attempt_ = Clock::now() + std::chrono::milliseconds(pace_ms_);
            return false;
        }
        down_ = false;
        LineFacts f;
        f.where = wire_.Where();
        f.tcp = !wire_.line().tcp.empty();
        f.up = true;
        f.lost_cycles = lost_rounds_;
        view_.Line(f);
        return true;
    }

private:
    master::Master& wire_;
    Observer& view_;
    int pace_ms_;
    bool down_ = false;
    std::uint64_t lost_rounds_ = 0;
    Clock::time_point next_attempt_{};
};

// One run, from the plug-in's loading to the drivers' end: what the loop's
// steps share.
struct Runner::Session {
    Session(const RunOptions& options, CycleListener& listener, Observer& view)
        : options(options),
          plugin(options.plugin),
          wiring(listener),
          drivers(StartDrivers(options, plugin, listener)),
          line(LineOf(options, *drivers.front())),
          wire(line),
          floor_ms(line.tcp.empty() ? kelvra::PollCycleSeconds(line.Timing()) * 1000.0 : 0.0),
          watch(wire, view, options.reopen_ms),
          tally(drivers.size()),
          cycle_ms_sum(drivers.size()),
          commands_sent(options.commands.empty())
    {
        hostsim::host().transport = &wire;
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            units.push_back(listener.Find(drivers[i].get()));
            wire.Attach(*drivers[i], options.units[i].slave);
        }
        NewSchedule(1);
    }
    // The drivers end while the line they wrote to is still there.
    ~Session() { drivers.clear(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Rounds keep to a schedule from `base`. After the line was gone a new
    // schedule starts, rather than the lost rounds being caught up in a
    // burst.
    void NewSchedule(std::uint64_t round)
    {
        base = Clock::now();
        base_round = round;
        step = std::chrono::milliseconds(options.interval_ms);
    }
    Clock::time_point RoundStart(std::uint64_t round) const
    {
        return base + step * static_cast<long long>(round - base_round);
    }
    // While the line is gone a round falls due as often as one would have
    // run: every interval, or every measured round where polling the units
    // takes longer than that. Each costs every unit one missed cycle, so
    // the misses count the cycles that were due, whatever the pace of
    // reopening.
    void LineLost(std::uint64_t round)
    {
        watch.Lost();
        auto due = std::max<Clock::duration>(std::chrono::milliseconds(options.interval_ms), last_round);
        // Unpaced, and lost before a whole round was measured.
        if (due <= Clock::duration::zero()) due = std::chrono::milliseconds(std::max(options.reopen_ms, 1));
        base = round_started;
        base_round = round;
        step = due;
    }

    // A unit given a number of cycles is polled no more once it has
    // completed them; the run ends when every such unit has.
    std::uint64_t Limit(std::size_t i) const { return i < options.unit_cycles.size() ? options.unit_cycles[i] : 0; }
    bool Through(std::size_t i) const { return Limit(i) != 0 && tally[i].completed >= Limit(i); }
    bool AllThrough() const
    {
        bool any = false;
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (Limit(i) == 0) continue;
            if (!Through(i)) return false;
            any = true;
        }
        return any;
    }

    // One driver per unit, each listened to and configured as the gateway
    // host does before the line opens.
    static std::vector<std::unique_ptr<SPModbus>> StartDrivers(const RunOptions& options, hostsim::Plugin& plugin,
                                                               CycleListener& listener)
    {
        std::vector<std::unique_ptr<SPModbus>> drivers;
        drivers.reserve(options.units.size());
        for (const kelvra::UnitConfig& u : options.units) {
            drivers.push_back(plugin.CreateDriver());
            listener.Add(drivers.back().get(), u.slave, u.data_id).profile = u.profile.get();
        }
        for (std::size_t i = 0; i < drivers.size(); ++i) {
            const kelvra::UnitConfig& u = options.units[i];
            drivers[i]->Init(std::weak_ptr<SMDController>(), u.data_id, u.config);
            drivers[i]->InitSetting(u.config);
        }
        return drivers;
    }
    // The line as it opens: at the driver's speed unless one was given.
    static master::Line LineOf(const RunOptions& options, const SPModbus& driver)
    {
        master::Line line = options.line;
        if (!options.baud_given && line.tcp.empty()) line.baud = driver.baud_rate;
        return line;
    }

    const RunOptions& options;
    hostsim::Plugin plugin;
    HostWiring wiring;
    std::vector<std::unique_ptr<SPModbus>> drivers;
    master::Line line;
    master::Master wire;
    double floor_ms;  // 0 over TCP
    LineWatch watch;
    std::vector<UnitCycle*> units;  // each driver's, in the same order
    HistoryHooks history;
    std::vector<RunTally> tally;
    std::vector<double> cycle_ms_sum;
    bool commands_sent;
    Clock::time_point base{};
    std::uint64_t base_round = 1;
    Clock::duration step{};
    Clock::time_point round_started{};
    Clock::duration last_round{};  // the last round run whole with the line there
};

Runner::Runner(RunOptions options, Observer& view, std::function<HistoryHooks()> history)
    : view_(view), options_(std::move(options)), open_history_(std::move(history))
{
}

std::size_t Runner::RetainedBytes() const
{
    return hostsim::host().calls.capacity() * sizeof(hostsim::Call) + listener_.RetainedBytes();
}

void Runner::SendCommands(SPModbus& driver, const UnitCycle& unit, master::Master& wire,
                          const std::vector<Command>& commands)
{
    for (const Command& cmd : commands) {
        unsigned char out[16] = {};
        int out_written = 0;
        CommandFacts facts;
        facts.slave = unit.slave;
        facts.data_id = unit.data_id;
        facts.given = cmd.given;
        facts.result = driver.DeviceIoControl(cmd.code, cmd.in.empty() ? nullptr : cmd.in.data(),
                                              static_cast<int>(cmd.in.size()), out, sizeof out, out_written);
        facts.out_written = out_written;
        if (out_written > 0 && out_written <= static_cast<int>(sizeof out)) facts.out.assign(out, out + out_written);
        // The write the command issued goes onto the wire now; its answer is
        // the unit's, not the driver's.
        while (wire.Pending()) {
            const master::Exchange ex = wire.RunOne();
            facts.wire.push_back({ex.What(), ex.ok, ex.Why(wire.line().timeout_ms)});
        }
        if (facts.wire.empty()) facts.nothing_written = WhyNothingWritten(cmd, facts.result);
        view_.Command(facts);
    }
}

void Runner::Run(const volatile std::sig_atomic_t* stop)
{
    Session s(options_, listener_, view_);
    s.history = open_history_ ? open_history_() : HistoryHooks{};
    RestoreNewest(s);
    if (s.history.save) listener_.OnSave(s.history.save);

    for (std::uint64_t round = 1; options_.cycles == 0 || round <= options_.cycles; ++round) {
        // A line that is back starts a schedule of its own.
        if (s.watch.TryAgain()) s.NewSchedule(round);
        s.round_started = Clock::now();
        const bool down_at_start = s.watch.Down();
        bool cut_short = false;
        for (std::size_t i = 0; i < s.units.size() && !*stop; ++i) {
            if (s.Through(i)) continue;
            const Polled polled = PollUnit(s, i, round, stop);
            if (polled == Polled::LineLost) continue;
            if (polled == Polled::CutShort) {
                cut_short = true;
                break;
            }
            TakeCommands(s, i, polled);
            // A command's write can be what finds the line gone.
            if (s.wire.Lost()) s.LineLost(round);
        }
        if (!down_at_start && !s.watch.Down() && !cut_short && !*stop) {
            s.last_round = Clock::now() - s.round_started;
            view_.Round({round, std::chrono::duration<double>(s.last_round).count()});
        }
        if (s.watch.Down()) s.watch.RoundLost();
        if (*stop || cut_short || s.AllThrough()) break;
        if (options_.cycles != 0 && round == options_.cycles) break;
        if (!WaitForRound(s, round + 1, stop)) break;
    }
    Tally(s);
}

void Runner::RestoreNewest(Session& s)
{
    // A record from the history goes out at once, as after a gateway
    // restart, before the unit has been polled. It is no new reading: it is
    // published, not saved a second time, so saving starts after it.
    if (!s.history.newest) return;
    for (std::size_t i = 0; i < s.units.size(); ++i) {
        UnitCycle& u = *s.units[i];
        const auto bytes = s.history.newest(u);
        if (!bytes) continue;
        if (s.drivers[i]->LoadFromCache(bytes->data(), static_cast<int>(bytes->size())) == 1 && u.have_published) {
            CycleFacts f;
            f.source = "cache";
            view_.Record(u, f);
        } else {
            view_.Note(&u, "restore", "stored record refused by the driver");
        }
    }
}

bool Runner::WaitForRound(Session& s, std::uint64_t next_round, const volatile std::sig_atomic_t* stop)
{
    // While the line is gone it is tried at its steady pace between the
    // rounds that fall due; once it is back, the next round starts at once.
    LineWatch& watch = s.watch;
    const Clock::time_point next = s.RoundStart(next_round);
    while (!*stop) {
        const auto now = Clock::now();
        if (now >= next) break;
        if (watch.Down() && now >= watch.NextAttempt()) {
            if (watch.TryAgain()) {
                s.NewSchedule(next_round);
                return true;
            }
            continue;
        }
        auto until = next;
        if (watch.Down()) until = std::min(until, watch.NextAttempt());
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    return !*stop;
}

Runner::Polled Runner::PollUnit(Session& s, std::size_t i, std::uint64_t round, const volatile std::sig_atomic_t* stop)
{
    UnitCycle& u = *s.units[i];
    if (s.watch.Down()) {
        // No request goes out while the line is gone; the round is the
        // unit's all the same, missed like any other.
        CountMissed(s, i, round, kNoRequest, {master::Fault::LineLost, s.wire.LostError(), 0}, true);
        return Polled::LineLost;
    }
    const auto t0 = Clock::now();
    s.drivers[i]->RefreshStatus();
    bool done = false;
    master::Exchange failed;
    master::Exchange last;
    while (s.wire.Pending()) {
        const master::Exchange ex = s.wire.RunOne();
        last = ex;
        if (!ex.ok) failed = ex;
        if (ex.payload_result == 0) done = true;
    }
    const double cycle_ms = Ms(Clock::now() - t0);
    if (s.wire.Lost()) {
        // Reported once for the line, not once a cycle for each unit.
        s.LineLost(round);
        CountMissed(s, i, round, failed.device != nullptr ? failed.What() : kNoRequest,
                    {master::Fault::LineLost, s.wire.LostError(), 0}, true);
        return Polled::LineLost;
    }
    // Ctrl-C inside an exchange (a tty write returns EINTR): the unit is not
    // at fault, and the run ends here.
    if (!done && *stop) return Polled::CutShort;
    if (!done) {
        if (!failed.ok && failed.device != nullptr) {
            CountMissed(s, i, round, failed.What(), failed.Failed(s.line.timeout_ms), false);
            if (failed.error == ETIMEDOUT) HintIfNeverAnswered(s, i);
        } else
            CountMissed(s, i, round, last.What(), {master::Fault::AnswerNotTaken, 0, 0}, false);
        return Polled::Missed;
    }
    ++s.tally[i].completed;
    s.cycle_ms_sum[i] += cycle_ms;
    CycleFacts f;
    if (options_.simulated) f.source = "simulated";
    f.cycle = round;
    f.cycle_ms = cycle_ms;
    f.wire_floor_ms = s.floor_ms;
    view_.Record(u, f);
    return Polled::Completed;
}

void Runner::CountMissed(Session& s, std::size_t i, std::uint64_t round, const std::string& request,
                         const Miss& why, bool lost_to_line)
{
    ++s.tally[i].missed;
    if (lost_to_line) ++s.tally[i].lost_to_line;
    view_.Missed(*s.units[i], round, request, why);
}

void Runner::HintIfNeverAnswered(Session& s, std::size_t i)
{
    const RunTally& t = s.tally[i];
    if (t.completed != 0 || t.missed - t.lost_to_line != kHintAfterMisses) return;
    const std::string tries = "no answer in " + std::to_string(kHintAfterMisses) + " polls: ";
    if (!s.line.tcp.empty())
        view_.Note(s.units[i], "hint",
                   tries + "check its unit id (many TCP devices answer only 255, some only 0) and the address " +
                       s.line.tcp);
    else
        view_.Note(s.units[i], "hint",
                   tries + "check its slave id, and that the line's speed and parity are the unit's (now " +
                       kelvra::LineText(s.line.Timing()) + "); orvane-host scan tries the usual ones");
}

void Runner::TakeCommands(Session& s, std::size_t i, Polled polled)
{
    SPModbus& d = *s.drivers[i];
    const UnitCycle& u = *s.units[i];
    if (!s.commands_sent && polled == Polled::Completed && u.slave == options_.command_slave) {
        s.commands_sent = true;
        SendCommands(d, u, s.wire, options_.commands);
    }
    // The page's commands wait in their queue while the line is gone.
    if (options_.arriving_commands && !s.wire.Lost()) SendCommands(d, u, s.wire, options_.arriving_commands(u.slave));
}

void Runner::Tally(Session& s)
{
    if (!s.commands_sent)
        view_.Note(nullptr, "command",
                   "commands not sent: unit " + std::to_string(options_.command_slave) + " completed no cycle");
    for (std::size_t i = 0; i < s.units.size(); ++i) {
        RunTally& t = s.tally[i];
        t.mean_cycle_ms = t.completed > 0 ? s.cycle_ms_sum[i] / static_cast<double>(t.completed) : 0.0;
        t.wire_floor_ms = s.floor_ms;
        view_.Summary(*s.units[i], t);
    }
}

}  // namespace desk
