// orvane-host scan: finds the units on a line whose slave ids and line
// settings nobody wrote down. Each probe is one read of holding registers
// 0..19, the driver's first; the scan never writes and never broadcasts.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "record/line_timing.h"

namespace CLI {
class App;
}

namespace desk::scan {

// A serial line's settings, as a probe runs at them.
struct Setting {
    int baud = 9600;
    char parity = 'E';
    int data_bits = 8;
    int stop_bits = 1;

    kelvra::LineTiming Timing() const { return {baud, parity, data_bits, stop_bits}; }
    // "19200 8N1".
    std::string Name() const;
};

struct Options {
    std::string rtu, tcp;
    std::vector<int> bauds;             // narrows the default speeds
    std::vector<std::string> parities;  // narrows E, N, O
    std::vector<int> stop_bits;         // narrows 1 (and 2 with N)
    std::string slaves;                 // "1-20,100"; default all a line's kind allows
    int probe_timeout_ms = 0;           // 0: from each setting
    bool quick = false;
    bool first = false;
    bool json = false;
};

// The subcommand's options; `speeds` are the ones libmodbus can set.
void AddOptions(CLI::App& sub, Options& o, const std::vector<int>& speeds);

// Runs the scan; the stop flag ends it after the probe under way, with what
// was found so far reported. Exit status: 0 when a unit answered, 1 when none
// did or the line failed, 2 for a usage error.
int Run(const Options& o, std::FILE* out, std::FILE* err, const volatile std::sig_atomic_t* stop);

// ---- the parts Run is made of (scan.cpp, scan_line.cpp, scan_report.cpp) ----

// The ids "1-20,100" names, in order, each once; throws std::invalid_argument
// with the reason for an id outside [least, most] or a malformed list.
std::vector<int> ParseIds(const std::string& text, int least, int most);
// The default sweep narrowed by the options, most usual settings first.
std::vector<Setting> Settings(const Options& o);

// The time-out per probe at a setting: a request and the probe's answer
// with the silence between them at the setting's character time, plus the
// unit's turnaround allowance.
int ProbeTimeoutMs(const Setting& s);
constexpr int kTurnaroundMs = 25;
// Over TCP the answer comes from a unit or a gateway with a serial line
// behind it.
constexpr int kTcpProbeTimeoutMs = 250;
// --quick gives up a setting at which this many ids in a row from its start
// brought nothing back.
constexpr int kQuickIds = 10;

enum class Outcome { Registers, Exception, Garbled, Silent };

// What the unit says through function 43/14 (read device identification).
struct Identity {
    bool given = false;
    std::string vendor, product, revision;
    std::string why_not;  // "exception 1 (Illegal function)", "no answer"
};

// One probe's answer that was not silence.
struct Find {
    int slave = 0;
    bool serial = true;  // false over TCP: no setting
    Setting setting;
    Outcome outcome = Outcome::Silent;
    int exception = 0;                     // Exception: the code
    std::string error;                     // Garbled, Exception: libmodbus's words
    std::vector<std::uint16_t> registers;  // Registers: 0..19
    bool like_unit = false;                // all four of the driver's reads answered
    std::string unlike;                    // the first of them that did not: "read of inputs 34..98: ..."
    Identity identity;
};

}  // namespace desk::scan
