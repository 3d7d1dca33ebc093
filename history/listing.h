// `orvane-host history FILE`: what a history file holds, as lines to read,
// JSON lines for jq, CSV for a spreadsheet, or the alarm changes of a run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace history {

struct ListOptions {
    enum Format { Text, Json, Csv };
    std::string path;
    std::optional<std::uint32_t> data_id;
    std::string from, to;  // ISO 8601 time or date, inclusive; "" for no bound
    Format format = Text;
    bool alarms = false;  // each alarm point going on or off, instead of the records
    std::string profile;  // names for the records' values (record/profile.h); "" for raw registers only
};

// Writes the listing to out; returns the exit status (0, 1 with one line on
// err when the file cannot be read, 2 when the profile is refused).
int ListHistory(const ListOptions& o, std::ostream& out, std::ostream& err);

// FILE, --data-id, --from, --to, --json | --csv, --alarms and --profile on a
// subcommand.
void AddListingOptions(CLI::App& sub, ListOptions& o);

}  // namespace history
