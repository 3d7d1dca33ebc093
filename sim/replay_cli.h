// The replay's options, as kelvra-sim and orvane-host's built-in unit both
// take them.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "record/data_id.h"
#include "record/iso_time.h"
#include "sim/replay.h"
#include "sim/simulator.h"

namespace kelvra_sim {

struct ReplayCli {
    std::string path;
    double speed = 1;
    std::string from, to;
    std::vector<std::string> maps;
    bool loop = false;
    bool step = false;

    bool given() const { return !path.empty(); }
};

// --replay FILE and what goes with it; `scope` leads each help text, e.g.
// "Built-in simulated unit: ". Returns --replay, for the caller's excludes.
inline CLI::Option* AddReplayOptions(CLI::App& app, ReplayCli& o, const std::string& scope = "")
{
    CLI::Validator time(
        [](std::string& text) {
            return kelvra::IsIsoTime(text) ? std::string() : "not a time like 2026-12-18 or 2026-12-18T12:00:00";
        },
        "TIME");
    // Alone, a help text begins with a capital, as the tools' others do.
    auto help = [&scope](std::string text) {
        if (scope.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return scope + text;
    };
    CLI::Option* replay = app.add_option("--replay", o.path,
                                         help("play a recording back: an orvane-host --history file or its "
                                              "CSV listing (orvane-host history --csv)"))
                              ->type_name("FILE");
    // CLI11's PositiveNumber would print its range, 300 digits of the
    // largest double.
    CLI::Validator speed(
        [](std::string& text) {
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            const bool number = !text.empty() && end == text.c_str() + text.size();
            if (number && (errno == ERANGE || std::isinf(v)) && v > 0) return text + " is not a finite number";
            if (!number || !(v > 0)) return text + " is not a number above 0 (such as 10 or 0.5)";
            return std::string();
        },
        "POSITIVE");
    app.add_option("--speed", o.speed, help("replay this many times faster than recorded"))
        ->check(speed)
        ->capture_default_str()
        ->needs(replay);
    app.add_option("--from", o.from, help("replay the records saved at or after this time (2026-12-18[T12:00:00])"))
        ->check(time)
        ->needs(replay);
    app.add_option("--to", o.to, help("replay the records saved up to this time, inclusive (a date: the whole day)"))
        ->check(time)
        ->needs(replay);
    app.add_option("--map", o.maps, help("replay this data id's records as this slave (repeatable)"))
        ->type_name("DATA_ID=SLAVE")
        ->needs(replay);
    app.add_flag("--loop", o.loop, help("replay from the start again after the last record"))->needs(replay);
    app.add_flag("--replay-step", o.step,
                 help("replay one record for each poll cycle the unit answers, whatever the time"))
        ->needs(replay);
    return replay;
}

// "258=1" pairs; throws ReplayUsageError for any other form.
inline std::vector<std::pair<std::uint32_t, int>> ParseMaps(const std::vector<std::string>& texts)
{
    std::vector<std::pair<std::uint32_t, int>> pairs;
    for (const std::string& text : texts) {
        const auto eq = text.find('=');
        const std::string id = text.substr(0, eq), slave = eq == std::string::npos ? "" : text.substr(eq + 1);
        const bool slave_digits = !slave.empty() && slave.size() <= 3 &&
                                  slave.find_first_not_of("0123456789") == std::string::npos;
        const std::optional<std::uint32_t> data_id = kelvra::ParseDataId(id);
        if (!data_id || !slave_digits || !kelvra::kSerialSlaveIds.Holds(std::stoi(slave)))
            throw ReplayUsageError("--map " + text + ": expected DATA_ID=SLAVE, a data id and a slave id " +
                                   kelvra::kSerialSlaveIds.Range() + ", as in 258=1");
        pairs.emplace_back(*data_id, std::stoi(slave));
    }
    return pairs;
}

// The options as given; the mapping from --map only (a units file is the
// caller's to add).
inline ReplayOptions ToOptions(const ReplayCli& cli)
{
    ReplayOptions o;
    o.path = cli.path;
    o.speed = cli.speed;
    o.from = cli.from;
    o.to = cli.to;
    o.map = ParseMaps(cli.maps);
    o.loop = cli.loop;
    o.step = cli.step;
    return o;
}

}  // namespace kelvra_sim
