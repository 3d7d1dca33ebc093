// What the runner tells its views: a published record, a missed cycle, a
// command's outcome, a unit's summary and the host's own notes. The terminal
// view, the JSON lines and the web page are all observers of the same
// cycles; none of them polls.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "desk/cycle_listener.h"
#include "master/modbus_master.h"

namespace desk {

struct CycleFacts {
    std::uint64_t cycle = 0;      // the host's poll round, from 1
    const char* source = "poll";  // "poll", "simulated" (the built-in unit's poll) or "cache"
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
    std::string nothing_written;  // with no wire: why, from the driver's command table; may be empty
};

// Why a cycle missed: the master's fault as a value (master::Fault), with
// what its words need; master::Words makes the words where a person reads
// them.
using Miss = master::Failure;

// What a unit's run came to, once it ends.
struct RunTally {
    std::uint64_t completed = 0;
    std::uint64_t missed = 0;        // every cycle that did not complete
    std::uint64_t lost_to_line = 0;  // of those, cycles while the line was gone
    double mean_cycle_ms = 0;        // over the completed cycles
    double wire_floor_ms = 0;        // 0 over TCP
};

// The line went away or came back, as values; LineWords makes the
// sentence the host prints for it.
struct LineFacts {
    std::string where;              // "/dev/ttyUSB0", "127.0.0.1:5020"
    bool up = false;
    bool tcp = false;               // reconnecting rather than reopening
    int error = 0;                  // lost: the errno that found it gone
    std::time_t since = 0;          // lost: when, by the wall clock
    int retry_ms = 0;               // lost: how often it is tried again
    std::uint64_t lost_cycles = 0;  // back: the rounds due while it was gone
};

// "line X lost: Input/output error; reopening every 1 s", "line X back
// after 3 cycles".
std::string LineWords(const LineFacts& facts);
// "reopening every 1 s", "reconnecting every 500 ms".
std::string RetryWords(const LineFacts& facts);

// A round of every unit came to its end with the line there the whole
// round: how long it took, from its start to its last unit's end. A round
// is due every max(interval, this).
struct RoundFacts {
    std::uint64_t round = 0;
    double seconds = 0;
};

// Called on the polling thread, one event at a time; an observer that needs
// another thread copies what it keeps.
class Observer {
public:
    virtual ~Observer() = default;
    // unit.record is the cycle's record, decoded once for every observer.
    virtual void Record(const UnitCycle& unit, const CycleFacts& facts) = 0;
    virtual void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request,
                        const Miss& why) = 0;
    virtual void Command(const CommandFacts& facts) = 0;
    virtual void Summary(const UnitCycle& unit, const RunTally& tally) = 0;
    // A line of the host's own, e.g. a history note.
    virtual void Note(const UnitCycle* unit, const std::string& kind, const std::string& text) = 0;
    // Views that show only words take the line's change as the host's note.
    virtual void Line(const LineFacts& facts) { Note(nullptr, "line", LineWords(facts)); }
    // Views that do not show the rounds' time leave it.
    virtual void Round(const RoundFacts&) {}
};

// Hands every event to each observer in turn.
class Observers final : public Observer {
public:
    void Add(Observer& o) { all_.push_back(&o); }

    void Record(const UnitCycle& u, const CycleFacts& f) override
    {
        for (Observer* o : all_) o->Record(u, f);
    }
    void Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const Miss& why) override
    {
        for (Observer* o : all_) o->Missed(u, cycle, request, why);
    }
    void Command(const CommandFacts& f) override
    {
        for (Observer* o : all_) o->Command(f);
    }
    void Summary(const UnitCycle& u, const RunTally& t) override
    {
        for (Observer* o : all_) o->Summary(u, t);
    }
    void Note(const UnitCycle* u, const std::string& kind, const std::string& text) override
    {
        for (Observer* o : all_) o->Note(u, kind, text);
    }
    void Line(const LineFacts& f) override
    {
        for (Observer* o : all_) o->Line(f);
    }
    void Round(const RoundFacts& f) override
    {
        for (Observer* o : all_) o->Round(f);
    }

private:
    std::vector<Observer*> all_;
};

}  // namespace desk
