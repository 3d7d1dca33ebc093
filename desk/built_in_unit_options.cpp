// The options of the simulated unit built into orvane-host: its scenario,
// pace and faults, and a recording it plays.
#include <filesystem>
#include <iostream>

#include "desk/host_options.h"

namespace desk::host {

// Parsing only fills the members; Check tests how they combine and Start uses them. An empty
// scenario_path stands for an option not given, and Check, Start and ReplayOptions::Open all read
// it so.
void BuiltInUnitOptions::Add(CLI::App& app)
{
    app.add_option("--scenario", scenario_path, "Built-in simulated unit: its scenario file")
        ->option_text("FILE")
        ->check(kNotEmpty);
    app.add_flag("--pace", pace, "Built-in simulated unit: answer at the line's real speed");
    app.add_option("--fault", faults, "Built-in simulated unit: inject a fault, e.g. no-answer:every=5 (see below)")
        ->option_text("KIND:KEY=VALUE,...");
}

// Runs once, after parsing and before Start: each call appends to fault_specs, so a second one
// would list the faults twice.
void BuiltInUnitOptions::Check(bool built_in)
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

// Takes over the player, if there is one, and hands the caller the running simulator. The host's
// line is turned to the new pseudo-terminal through run.line, so this comes before that line is
// opened.
std::unique_ptr<kelvra_sim::Simulator> BuiltInUnitOptions::Start(desk::RunOptions& run, int baud,
                                                                 std::unique_ptr<kelvra_sim::Replay> player) const
{
    std::vector<int> slaves;
    for (const auto& u : run.units) slaves.push_back(u.slave);
    kelvra_sim::Scenario scenario =
        scenario_path.empty() ? kelvra_sim::DefaultScenario(slaves) : kelvra_sim::LoadScenario(scenario_path);
    kelvra_sim::Options sim_options;
    sim_options.pace = pace;
    // A baud of 0 becomes 9600; other values are passed on unchanged.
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

// Returns null without --replay, which Start takes as no feed. Start is given the player
// afterwards, so the units settled here must match what it will simulate.
std::unique_ptr<kelvra_sim::Replay> ReplayOptions::Open(desk::RunOptions& run, bool built_in, const UnitOptions& units,
                                                        const BuiltInUnitOptions& unit, const std::string& history_path,
                                                        const PollingOptions& polling) const
{
    if (!replay.given()) return nullptr;
    if (!built_in) throw UsageError("--replay is for the built-in simulated unit; give it to kelvra-sim instead");
    // Saving into the file being played would play the saved records
    // back again.
    std::error_code ignored;
    // The files are compared, not the spelling of their paths, so a link to the recording is
    // caught too. With the error code passed in, a history file that does not exist yet yields
    // false instead of throwing.
    if (!history_path.empty() && std::filesystem::equivalent(history_path, replay.path, ignored))
        throw UsageError("--history " + history_path + " is the file --replay plays");
    std::unique_ptr<kelvra_sim::Replay> player;
    try {
        kelvra_sim::ReplayOptions ro = kelvra_sim::ToOptions(replay);
        ro.log = [](const std::string& line) { std::cerr << "orvane-host: built-in unit: " << line << "\n"; };
        // Without a map the unit file supplies one; with a map and no unit file, the map goes to
        // FromMap. That comes before run.units.front(), which needs a unit to be there.
        if (ro.map.empty() && !units.config_path.empty()) {
            ro.map_source = units.config_path;
            for (const auto& u : run.units) ro.map.emplace_back(u.data_id, u.slave);
        }
        if (!ro.map.empty() && units.config_path.empty()) units.FromMap(run, ro.map);
        ro.default_slave = run.units.front().slave;
        // These must be the slaves Start will simulate, so the choice between scenario file and
        // run.units is the same as there.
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
    // One count per unit, in the order of run.units: with units 1 and 2 and a 40-record track for
    // slave 2 alone, this gives 0 and 40.
    if (replay.step && !replay.loop && polling.cycles_opt->count() == 0)
        for (const auto& u : run.units) {
            run.unit_cycles.push_back(0);
            for (const auto& t : player->Tracks())
                if (t.slave == u.slave) run.unit_cycles.back() = t.records;
        }
    return player;
}

}  // namespace desk::host
