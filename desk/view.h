// The desk host's own output: one published record, a missed cycle or a
// command's outcome at a time, as a compact table on a terminal, plain lines
// on a pipe, or one JSON object per line.
#pragma once

#include <cstdio>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "desk/json_lines.h"
#include "desk/observer.h"

namespace desk {

enum class ViewMode { Table, Plain, Json };

// What the table and the plain lines show of a record beyond its named
// values and its alarm points.
struct TextOptions {
    // The registers and inputs as the wire carries them, and in a table all
    // 29 alarm points; without a profile they are shown anyway.
    bool raw = false;
};

class View final : public Observer {
public:
    View(std::FILE* out, ViewMode mode, TextOptions text = {});

    void Record(const UnitCycle& unit, const CycleFacts& facts) override;
    void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request,
                const Miss& why) override;
    void Command(const CommandFacts& facts) override;
    void Summary(const UnitCycle& unit, const RunTally& tally) override;
    // JSON mode wraps the host's own lines too.
    void Note(const UnitCycle* unit, const std::string& kind, const std::string& text) override;
    void Line(const LineFacts& facts) override;

    // What the view keeps of one unit: the text that is the same on every
    // cycle, made at its first record, and what its last record showed.
    struct UnitText {
        std::string unit;  // "unit 1"
        // Per named value, the text before and after its number: plain
        // "unit 1 return_air_temperature " and " °C"; in a table the name
        // padded to the longest.
        std::vector<std::pair<std::string, std::string>> values;
        kelvra::Record previous;
        std::array<bool, kelvra::kAlarmPoints.size()> alarms{};  // their states in the last record
        bool seen = false;                                       // a record came before
    };

private:
    void Put(const std::string& text);
    void PutLine(const std::string& json);
    UnitText& TextOf(const UnitCycle& u);

    std::FILE* out_;
    ViewMode mode_;
    TextOptions options_;
    JsonLines json_;
    std::string text_;  // a record's text lines, kept for the next
    std::map<int, UnitText> units_;  // by slave
};

// Terminal columns a UTF-8 text takes (CJK characters take two).
int DisplayWidth(const std::string& utf8);

}  // namespace desk
