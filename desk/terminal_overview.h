// The terminal's view of many units: one row per unit (slave, data id,
// state, age, the profile's overview values, the alarm points on), redrawn
// in place once a round instead of scrolling a record per unit past. A row
// in alarm or on a lost line is marked with a "!" and drawn in colour. The
// host's notes, commands and missed cycles keep their last few lines below
// the rows; the run's summary is printed under them at the end.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "desk/observer.h"

namespace desk {

struct OverviewUnit {
    int slave = 0;
    std::uint32_t data_id = 0;
    const kelvra::Profile* profile = nullptr;  // may be null
};

class TerminalOverview final : public Observer {
public:
    // `units` in polling order; `line` the line's name for the title.
    TerminalOverview(std::FILE* out, std::vector<OverviewUnit> units, std::string line);

    void Record(const UnitCycle& unit, const CycleFacts& facts) override;
    void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request, const Miss& why) override;
    void Command(const CommandFacts& facts) override;
    void Summary(const UnitCycle& unit, const RunTally& tally) override;
    void Note(const UnitCycle* unit, const std::string& kind, const std::string& text) override;
    void Line(const LineFacts& facts) override;

    // The screen as it would be drawn now, `rows` by `columns`, without the
    // terminal's escapes: for tests.
    std::vector<std::string> Screen(int rows, int columns) const;

private:
    struct Row {
        OverviewUnit unit;
        bool have = false;       // a record came
        bool missed = false;     // its last cycle was missed
        kelvra::Record record;   // the last one
        std::array<bool, kelvra::kAlarmPoints.size()> on{};
        std::chrono::steady_clock::time_point at;  // when the record came
        std::uint64_t cycle = 0;                   // the last cycle told of it
    };
    // A column of the overview: a value the first profile marks for it.
    struct Column {
        std::string top, name;  // the value's name over two lines: "return_air", "temperature"
        int width = 0;
        std::vector<const kelvra::NamedValue*> of;  // per row, null where its profile has no such value
    };
    struct Drawn {
        std::string text;  // without escapes
        bool stands_out = false;
    };

    Row* Find(int slave);
    // After a unit's event: the last unit of a round redraws.
    void Told(const Row& row, std::uint64_t cycle);
    void Keep(const std::string& line);
    std::vector<Drawn> Lines(int rows, int columns) const;
    void Draw();

    std::FILE* out_;
    std::vector<Row> rows_;
    std::vector<Column> columns_;
    std::string line_;
    bool line_up_ = true;
    std::uint64_t round_ = 0;        // the latest cycle told of
    std::uint64_t drawn_round_ = 0;  // round_ at the last draw
    std::deque<std::string> notes_;  // the last few, oldest first
    bool drawn_ = false;             // the screen was cleared for the rows
    bool ended_ = false;             // the summary is being printed below
    std::string screen_;             // kept from one draw to the next
};

}  // namespace desk
