// The scenario's timed changes as the units' first feed: values set once at
// a time, and registers drifting by a step at regular times.
#include <algorithm>
#include <cmath>

#include "sim/simulator.h"

namespace kelvra_sim {

namespace {

// A wake-up lands on the nanosecond the change falls due, which as seconds
// in a double may read a hair early; a microsecond of slack keeps the change
// (and a drift's step on `until`) from waiting for the next wake-up.
constexpr double kTimeSlack = 1e-6;

void SetValue(UnitMap& u, const Change& c, int value)
{
    switch (c.target) {
    case Change::Target::Register:
        u.SetRegister(c.address, static_cast<std::uint16_t>(value));
        break;
    case Change::Target::Input:
        u.SetInput(c.address, value != 0);
        break;
    case Change::Target::Coil:
        u.SetCoil(value != 0);
        break;
    }
}

bool Within(double seconds) { return seconds >= 0 && seconds <= kMaxScenarioSeconds; }

// A scenario built in code skips the file's checks; its times still must
// not take the clock arithmetic out of range.
void Check(int slave, const Change& c)
{
    const bool drift = c.every != 0;
    if (!Within(c.at) || (drift && (!Within(c.every) || c.every < kLeastEverySeconds || !Within(c.until))))
        throw ScenarioError("slave " + std::to_string(slave) + ": a change's times must lie in 0.." +
                            std::to_string(static_cast<long>(kMaxScenarioSeconds)) +
                            " seconds, \"every\" 0.001 or more");
}

struct ChangeState {
    Change change;
    bool finished = false;
    std::int64_t steps = 0;  // drift steps applied so far
    std::int64_t base = 0;   // the register's value before the first step
    std::int64_t last = 0;   // steps due by `until`

    // How many steps are due by `seconds`; both operands are bounded by a
    // year and a millisecond, so the count stays far inside 64 bits.
    std::int64_t DueSteps(double seconds) const
    {
        const double upto = std::min(seconds, change.until) + kTimeSlack;
        if (upto < change.at) return 0;
        return std::min(last, Steps(upto));
    }
    std::int64_t Steps(double upto) const
    {
        return static_cast<std::int64_t>(std::floor((upto - change.at) / change.every)) + 1;
    }
};

class ScenarioFeed : public UnitFeed {
public:
    explicit ScenarioFeed(const Scenario& scenario)
    {
        for (const Unit& unit : scenario.units) {
            if (unit.changes.empty()) continue;
            UnitChanges u{unit.slave, {}};
            for (const Change& c : unit.changes) {
                Check(unit.slave, c);
                ChangeState s{c};
                if (c.every > 0) s.last = s.Steps(c.until + kTimeSlack);
                u.changes.push_back(s);
            }
            units_.push_back(std::move(u));
        }
    }

    double Apply(double seconds, UnitMaps& maps) override
    {
        double next = kNever;
        for (auto& u : units_) {
            UnitMap* map = maps.Find(u.slave);
            if (!map) continue;
            for (auto& s : u.changes) {
                if (s.finished) continue;
                const Change& c = s.change;
                if (c.every <= 0) {
                    if (seconds + kTimeSlack < c.at) {
                        next = std::min(next, c.at);
                        continue;
                    }
                    SetValue(*map, c, c.value);
                    s.finished = true;
                    continue;
                }
                const std::int64_t due = s.DueSteps(seconds);
                if (due > s.steps) {
                    if (s.steps == 0) s.base = map->Register(c.address);
                    s.steps = due;
                    // Wraps to 16 bits as the register does.
                    map->SetRegister(c.address, static_cast<std::uint16_t>(s.base + c.step * s.steps));
                }
                if (s.steps >= s.last)
                    s.finished = true;
                else
                    next = std::min(next, c.at + static_cast<double>(s.steps) * c.every);
            }
        }
        return next;
    }

private:
    struct UnitChanges {
        int slave;
        std::vector<ChangeState> changes;
    };
    std::vector<UnitChanges> units_;
};

}  // namespace

std::unique_ptr<UnitFeed> MakeScenarioFeed(const Scenario& scenario)
{
    return std::make_unique<ScenarioFeed>(scenario);
}

}  // namespace kelvra_sim
