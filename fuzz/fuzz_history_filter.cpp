// The history's query parameters as a user gives them: the input is up to
// three lines, the --data-id, --from and --to texts, behind one byte whose
// low bits say which of the three are given (bit 0, 1, 2) and whose bit 3
// also reads the first line as replay --map pairs (comma-separated). They go
// through the listing's own options (history::AddListingOptions, CLI11) and,
// once taken, query a small history made at start.
//
// Invariants: nothing crashes or leaks; what the options refuse is a
// CLI11 error, never another exception; what they take queries without an
// error, and the rows the query gives are exactly those of the whole history
// that Filter::Admits takes, in order (the SQL and the CSV reader's test
// agree); a backwards window is refused; --map pairs are refused or hold a
// slave 1..247.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "fuzz/one_line.h"
#include "history/history_store.h"
#include "history/listing.h"
#include "sim/replay_cli.h"

namespace {

using fuzz::Check;

// Rows around the edges the bounds meet: midnight, a day's end, a leap
// second, the year's turn; the smallest, a common and the largest data id.
struct Fixture {
    fuzz::InputPath file{"history.db"};
    std::vector<history::Stored> all;
    history::Store store;

    Fixture() : store(Make(file.path()))
    {
        all = store.Query(history::Filter{});
        Check(all.size() == 10);
    }

    static history::Store Make(const std::string& path)
    {
        {
            history::Store w = history::Store::Open(path);
            const unsigned char record[150] = {};
            const struct {
                const char* time;
                std::uint32_t data_id;
            } rows[] = {
                {"2026-12-17T23:59:59", 258}, {"2026-12-18T00:00:00", 258},        {"2026-12-18T12:00:00", 0},
                {"2026-12-18T12:00:00", 259}, {"2026-12-18T23:59:59", 4294967295}, {"2026-12-18T23:59:60", 258},
                {"2026-12-19T00:00:00", 258}, {"2026-12-31T23:59:59", 259},        {"2027-01-01T00:00:00", 258},
                {"2024-02-29T12:00:00", 0},
            };
            for (const auto& r : rows) w.Save(r.data_id, record, sizeof record, r.time);
        }
        return history::Store::OpenForReading(path);
    }
};

std::vector<std::string> Lines(const std::string& text, std::size_t most)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (lines.size() + 1 < most) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    lines.push_back(text.substr(at));
    return lines;
}

void Maps(const std::string& text)
{
    std::vector<std::string> pairs;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        pairs.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    try {
        for (const auto& [data_id, slave] : kelvra_sim::ParseMaps(pairs)) {
            (void)data_id;
            Check(slave >= kelvra_sim::kFirstSlave && slave <= kelvra_sim::kLastSlave);
        }
    } catch (const kelvra_sim::ReplayUsageError& e) {
        Check(std::string(e.what()).compare(0, 6, "--map ") == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    if (size == 0) return 0;
    const unsigned given = data[0];
    const std::vector<std::string> fields = Lines(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 3);
    auto field = [&fields](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    if (given & 8) Maps(field(0));

    CLI::App app;
    history::ListOptions o;
    history::AddListingOptions(app, o);
    std::vector<std::string> args = {fixture.file.path()};
    const char* names[] = {"--data-id", "--from", "--to"};
    for (std::size_t i = 0; i < 3; ++i)
        if (given & (1u << i)) {
            args.push_back(names[i]);
            args.push_back(field(i));
        }
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError&) {
        return 0;
    }
    const history::Filter filter{o.data_id, o.from, o.to};
    Check(filter.BadBound().empty() && !filter.Backwards());
    const std::vector<history::Stored> got = fixture.store.Query(filter);
    std::size_t next = 0;
    for (const history::Stored& row : fixture.all) {
        if (!filter.Admits(row.data_id, row.time)) continue;
        Check(next < got.size() && got[next].id == row.id);
        ++next;
    }
    Check(next == got.size());
    return 0;
}
