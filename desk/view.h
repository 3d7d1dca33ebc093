// The desk host's own output: one published record, a missed cycle or a
// command's outcome at a time, as a compact table on a terminal, plain lines
// on a pipe, or one JSON object per line.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desk/json_lines.h"
#include "desk/observer.h"

namespace desk {

enum class ViewMode { Table, Plain, Json };

class View final : public Observer {
public:
    View(std::FILE* out, ViewMode mode) : out_(out), mode_(mode) {}

    void Record(const UnitCycle& unit, const CycleFacts& facts) override;
    void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request,
                const Miss& why) override;
    void Command(const CommandFacts& facts) override;
    void Summary(const UnitCycle& unit, const RunTally& tally) override;
    // JSON mode wraps the host's own lines too.
    void Note(const UnitCycle* unit, const std::string& kind, const std::string& text) override;
    void Line(const LineFacts& facts) override;

private:
    void Put(const std::string& text);
    void PutLine(const std::string& json);

    std::FILE* out_;
    ViewMode mode_;
    JsonLines json_;
    std::string text_;  // a record's text lines, kept for the next
    std::map<int, kelvra::Record> previous_;  // per slave, for marking changes
};

// Terminal columns a UTF-8 text takes (CJK characters take two).
int DisplayWidth(const std::string& utf8);

}  // namespace desk
