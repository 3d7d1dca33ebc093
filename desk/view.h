// The desk host's own output: one published record, a missed cycle or a
// command's outcome at a time, as a compact table on a terminal, plain lines
// on a pipe, or one JSON object per line.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desk/cycle_listener.h"

namespace desk {

enum class ViewMode { Table, Plain, Json };

struct CycleFacts {
    std::uint64_t cycle = 0;      // the host's poll round, from 1
    const char* source = "poll";  // "poll" or "cache"
    double cycle_ms = 0;          // RefreshStatus to the last answer
    double wire_floor_ms = 0;     // the least a cycle takes at the line's speed; 0 over TCP
};

struct WireWrite {
    std::string what;  // "write of register 26 := 250"
    bool ok = false;
    std::string why;   // "ok" or the failure
};

struct CommandFacts {
    int slave = 0;
    std::uint32_t data_id = 0;
    std::string given;  // as given, e.g. 106:25
    int result = 0;
    int out_written = 0;
    std::vector<unsigned char> out;  // the first out_written bytes of out
    std::vector<WireWrite> wire;
};

class View {
public:
    View(std::FILE* out, ViewMode mode) : out_(out), mode_(mode) {}

    void Record(const UnitCycle& unit, const CycleFacts& facts);
    void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request, const std::string& reason);
    void Command(const CommandFacts& facts);
    // What a unit's run came to, once it ends.
    void Summary(const UnitCycle& unit, std::uint64_t completed, std::uint64_t missed, double mean_cycle_ms,
                 double wire_floor_ms);
    // A line of the host's own, e.g. a history note; JSON mode wraps it.
    void Note(const UnitCycle* unit, const std::string& kind, const std::string& text);

private:
    void Put(const std::string& text);

    std::FILE* out_;
    ViewMode mode_;
    std::map<int, std::vector<unsigned char>> previous_;  // per slave, for marking changes
};

// Terminal columns a UTF-8 text takes (CJK characters take two).
int DisplayWidth(const std::string& utf8);

}  // namespace desk
