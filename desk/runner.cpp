#include "desk/runner.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "host/spmodbus.h"
#include "hostsim/plugin.h"

namespace desk {
namespace {

using Clock = std::chrono::steady_clock;

// Built once: a round lost to the line is reported for every unit.
const std::string kLineLostReason = kLineLost;
const std::string kAnswerNotTakenReason = kAnswerNotTaken;
const std::string kNoRequest;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A line that went away (the far end of the tty closed, the adapter was
// unplugged, the connection dropped): reported once, tried again at a steady
// pace, and reported again when it is back.
class LineWatch {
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
        f.reason = wire_.LostReason();
        f.since = std::time(nullptr);
        f.retry_ms = pace_ms_;
        const std::string pace =
            pace_ms_ % 1000 == 0 ? std::to_string(pace_ms_ / 1000) + " s" : std::to_string(pace_ms_) + " ms";
        f.text = "line " + f.where + " lost: " + f.reason + "; " + (f.tcp ? "reconnecting" : "reopening") +
                 " every " + pace;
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
        f.text = "line " + f.where + " back after " + std::to_string(lost_rounds_) +
                 (lost_rounds_ == 1 ? " cycle" : " cycles");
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
    hostsim::Plugin plugin(options_.plugin);
    HostWiring wiring(listener_);

    const std::size_t n = options_.units.size();
    std::vector<std::unique_ptr<SPModbus>> drivers;
    std::vector<UnitCycle*> units;
    drivers.reserve(n);
    for (const UnitConfig& u : options_.units) {
        drivers.push_back(plugin.CreateDriver());
        listener_.Add(drivers.back().get(), u.slave, u.data_id);
    }
    for (std::size_t i = 0; i < n; ++i) units.push_back(listener_.Find(drivers[i].get()));

    for (std::size_t i = 0; i < n; ++i) {
        const UnitConfig& u = options_.units[i];
        drivers[i]->Init(std::weak_ptr<SMDController>(), u.data_id, u.config);
        drivers[i]->InitSetting(u.config);
    }

    master::Line line = options_.line;
    if (!options_.baud_given && line.tcp.empty()) line.baud = drivers.front()->baud_rate;
    master::Master wire(line);
    hostsim::host().transport = &wire;
    for (std::size_t i = 0; i < n; ++i) wire.Attach(*drivers[i], options_.units[i].slave);
    const double floor_ms = line.tcp.empty() ? kelvra::PollCycleSeconds(line.Timing()) * 1000.0 : 0.0;
    const HistoryHooks history = open_history_ ? open_history_() : HistoryHooks{};

    // A record from the history goes out at once, as after a gateway
    // restart, before the unit has been polled. It is no new reading: it is
    // published, not saved a second time, so saving starts after it.
    if (history.newest) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto bytes = history.newest(*units[i]);
            if (!bytes) continue;
            if (drivers[i]->LoadFromCache(bytes->data(), static_cast<int>(bytes->size())) == 1 &&
                units[i]->have_published) {
                CycleFacts f;
                f.source = "cache";
                view_.Record(*units[i], f);
            } else {
                view_.Note(units[i], "restore", "stored record refused by the driver");
            }
        }
    }
    if (history.save) listener_.OnSave(history.save);

    std::vector<RunTally> tally(n);
    std::vector<double> cycle_ms_sum(n);
    bool commands_sent = options_.commands.empty();
    LineWatch watch(wire, view_, options_.reopen_ms);
    const auto interval = std::chrono::milliseconds(options_.interval_ms);
    // Rounds keep to a schedule from `base`. After the line was gone a new
    // schedule starts, rather than the lost rounds being caught up in a
    // burst.
    Clock::time_point base = Clock::now();
    std::uint64_t base_round = 1;
    const auto round_start = [&](std::uint64_t r) { return base + interval * static_cast<long long>(r - base_round); };
    bool cut_short = false;
    auto limit = [this](std::size_t i) { return i < options_.unit_cycles.size() ? options_.unit_cycles[i] : 0; };
    auto through = [&](std::size_t i) { return limit(i) != 0 && tally[i].completed >= limit(i); };
    auto all_through = [&] {
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (limit(i) == 0) continue;
            if (!through(i)) return false;
            any = true;
        }
        return any;
    };
    for (std::uint64_t round = 1; options_.cycles == 0 || round <= options_.cycles; ++round) {
        if (watch.TryAgain()) {
            base = Clock::now();
            base_round = round;
        }
        for (std::size_t i = 0; i < n && !*stop; ++i) {
            if (through(i)) continue;
            if (watch.Down()) {
                // No request goes out while the line is gone; the round is
                // the unit's all the same, missed like any other.
                ++tally[i].missed;
                ++tally[i].lost_to_line;
                view_.Missed(*units[i], round, kNoRequest, kLineLostReason);
                continue;
            }
            SPModbus& d = *drivers[i];
            UnitCycle& u = *units[i];
            const auto t0 = Clock::now();
            d.RefreshStatus();
            bool done = false;
            master::Exchange failed;
            master::Exchange last;
            while (wire.Pending()) {
                const master::Exchange ex = wire.RunOne();
                last = ex;
                if (!ex.ok) failed = ex;
                if (ex.payload_result == 0) done = true;
            }
            const double cycle_ms = Ms(Clock::now() - t0);
            if (wire.Lost()) {
                // Reported once for the line, not once a cycle for each unit.
                watch.Lost();
                ++tally[i].missed;
                ++tally[i].lost_to_line;
                view_.Missed(u, round, failed.device != nullptr ? failed.What() : kNoRequest, kLineLostReason);
                continue;
            }
            if (!done && *stop) {
                // Ctrl-C inside an exchange (a tty write returns EINTR): the
                // unit is not at fault, and the run ends here.
                cut_short = true;
                break;
            }
            if (done) {
                ++tally[i].completed;
                cycle_ms_sum[i] += cycle_ms;
                CycleFacts f;
                f.cycle = round;
                f.cycle_ms = cycle_ms;
                f.wire_floor_ms = floor_ms;
                view_.Record(u, f);
            } else {
                ++tally[i].missed;
                if (!failed.ok && failed.device != nullptr)
                    view_.Missed(u, round, failed.What(), failed.Why(line.timeout_ms));
                else
                    view_.Missed(u, round, last.What(), kAnswerNotTakenReason);
            }

            if (!commands_sent && done && u.slave == options_.command_slave) {
                commands_sent = true;
                SendCommands(d, u, wire, options_.commands);
            }
            // The page's commands wait in their queue while the line is gone.
            if (options_.arriving_commands && !wire.Lost())
                SendCommands(d, u, wire, options_.arriving_commands(u.slave));
            if (wire.Lost()) watch.Lost();
        }
        if (watch.Down()) watch.RoundLost();
        if (*stop || cut_short || all_through()) break;
        if (options_.cycles != 0 && round == options_.cycles) break;
        // Until the next round; while the line is gone, rounds come no faster
        // than the attempts to open it, and a long interval still tries it
        // at the steady pace.
        Clock::time_point next = round_start(round + 1);
        if (watch.Down()) next = std::max(next, watch.NextAttempt());
        while (!*stop) {
            const auto now = Clock::now();
            if (now >= next) break;
            if (watch.Down() && now >= watch.NextAttempt()) {
                watch.TryAgain();
                continue;
            }
            auto until = next;
            if (watch.Down()) until = std::min(until, watch.NextAttempt());
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
        }
        if (*stop) break;
    }
    if (!commands_sent)
        view_.Note(nullptr, "command",
                   "commands not sent: unit " + std::to_string(options_.command_slave) + " completed no cycle");
    for (std::size_t i = 0; i < n; ++i) {
        RunTally& t = tally[i];
        t.mean_cycle_ms = t.completed > 0 ? cycle_ms_sum[i] / static_cast<double>(t.completed) : 0.0;
        t.wire_floor_ms = floor_ms;
        view_.Summary(*units[i], t);
    }
    drivers.clear();
}

}  // namespace desk
