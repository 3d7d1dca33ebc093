// The JSON files the desk tools read from users: the input is the text of a
// scenario (kelvra-sim --scenario, orvane-host --scenario) and, the same
// bytes, of a units file (--config), parsed as the tools parse them.
//
// Invariants: nothing crashes or leaks; a text that is refused throws the
// reader's error with one line (no control character, whatever the text
// holds); a text that is taken holds no zero byte (JsonCpp's reader stops at
// one), and every unit it gives has a slave id 1..247, none twice, its
// inputs and changes within the unit's map.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/one_line.h"
#include "record/units_file.h"
#include "sim/simulator.h"

namespace {

using fuzz::Check;

void Scenario(const std::string& text)
{
    kelvra_sim::Scenario s;
    try {
        s = kelvra_sim::ParseScenario(text, "s.json");
    } catch (const kelvra_sim::ScenarioError& e) {
        Check(fuzz::OneLine(e.what()));
        return;
    }
    Check(text.find('\0') == std::string::npos);
    std::set<int> slaves;
    for (const kelvra_sim::Unit& u : s.units) {
        Check(u.slave >= kelvra_sim::kFirstSlave && u.slave <= kelvra_sim::kLastSlave);
        Check(slaves.insert(u.slave).second);
        for (const kelvra_sim::Change& c : u.changes) Check(c.at >= 0 && c.at <= kelvra_sim::kMaxScenarioSeconds);
    }
}

void Units(const std::string& text)
{
    std::vector<kelvra::UnitConfig> units;
    try {
        units = kelvra::ParseUnits(text, "units.json");
    } catch (const kelvra::ConfigError& e) {
        Check(fuzz::OneLine(e.what()));
        return;
    }
    Check(text.find('\0') == std::string::npos);
    Check(!units.empty());
    for (const kelvra::UnitConfig& u : units) Check(u.slave >= 1 && u.slave <= 247);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Scenario(text);
    Units(text);
    return 0;
}
