// The scenario's timed changes as the units' first feed: values set once at
// a time, and registers drifting by a step at regular times.
#include <algorithm>
#include <cmath>

#include "sim/simulator.h"

namespace kelvra_sim {

namespace {

// Drift times are sums of fractions; a hair of slack keeps the last step.
constexpr double kTimeSlack = 1e-9;

struct ChangeState {
    Change change;
    std::uint64_t done = 0;  // times applied
    bool finished = false;
    double Due() const { return change.at + static_cast<double>(done) * change.every; }
};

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

class ScenarioFeed : public UnitFeed {
public:
    explicit ScenarioFeed(const Scenario& scenario)
    {
        for (const Unit& unit : scenario.units) {
            if (unit.changes.empty()) continue;
            UnitChanges u{unit.slave, {}};
            for (const Change& c : unit.changes) u.changes.push_back({c});
            units_.push_back(std::move(u));
        }
    }

    double Apply(double seconds, UnitMaps& maps) override
    {
        const double t = seconds + kTimeSlack;
        double next = kNever;
        for (auto& u : units_) {
            UnitMap* map = maps.Find(u.slave);
            if (!map) continue;
            for (auto& s : u.changes) {
                while (!s.finished && s.Due() <= t) {
                    const Change& c = s.change;
                    if (c.every > 0) {
                        SetValue(*map, c, map->Register(c.address) + c.step);
                        ++s.done;
                        s.finished = s.Due() > c.until + kTimeSlack;
                    } else {
                        SetValue(*map, c, c.value);
                        s.finished = true;
                    }
                }
                if (!s.finished) next = std::min(next, s.Due());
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
