// The scan's sweep: each line setting of the list, each id of the range,
// one probe each; its options and its run.
#include "desk/scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "desk/command.h"
#include "desk/scan_parts.h"
#include "master/modbus_master.h"
#include "record/address.h"
#include "record/line_settings.h"
#include "record/line_timing.h"
#include "record/slave_ids.h"

namespace desk::scan {

namespace {

// The speeds of the default sweep, the most usual first.
constexpr int kSweepSpeeds[] = {9600, 19200, 38400, 57600, 115200, 4800};
// At each speed: parity E, N and O with 1 stop bit, and N with 2 as well,
// as Modbus asks of a line without parity.
constexpr struct {
    char parity;
    int stop_bits;
} kSweepFramings[] = {{'E', 1}, {'N', 1}, {'N', 2}, {'O', 1}};
constexpr int kDataBits = 8;

// Over TCP the sweep also asks unit id 255, which a unit that is its own
// server answers.
constexpr int kTcpOwnUnitId = kelvra::kTcpUnitIds.last;

// The probe's request and answer: slave, function, address, count, CRC; and
// slave, function, byte count, 20 registers, CRC.
constexpr int kProbeRequestBytes = 8;
constexpr int kProbeAnswerBytes = 5 + 2 * 20;

template <typename T>
bool Wanted(const std::vector<T>& narrowed, const T& value)
{
    return narrowed.empty() || std::find(narrowed.begin(), narrowed.end(), value) != narrowed.end();
}

}  // namespace

std::string Setting::Name() const { return kelvra::LineText(Timing()); }

int ProbeTimeoutMs(const Setting& s)
{
    // FrameSeconds counts each frame's closing silence; the answer's own is
    // not waited for.
    const kelvra::LineTiming t = s.Timing();
    const double wire = kelvra::FrameSeconds(kProbeRequestBytes, t) + kProbeAnswerBytes * kelvra::CharacterSeconds(t);
    return static_cast<int>(std::ceil(wire * 1000.0)) + kTurnaroundMs;
}

std::vector<int> ParseIds(const std::string& text, int least, int most)
{
    std::vector<int> ids;
    const auto number = [&](const std::string& part) {
        if (!AllDigits(part) || part.size() > 3)
            throw std::invalid_argument("\"" + part + "\" is not an id");
        const int id = std::stoi(part);
        if (id < least || id > most)
            throw std::invalid_argument("id " + part + " outside " + std::to_string(least) + ".." +
                                        std::to_string(most));
        return id;
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string part = text.substr(start, comma - start);
        const std::size_t dash = part.find('-');
        const int from = number(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : number(part.substr(dash + 1));
        if (to < from) throw std::invalid_argument("range " + part + " runs backwards");
        for (int id = from; id <= to; ++id)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        start = comma + 1;
    }
    return ids;
}

std::vector<Setting> Settings(const Options& o)
{
    std::vector<int> speeds;
    for (int b : kSweepSpeeds)
        if (Wanted(o.bauds, b)) speeds.push_back(b);
    // A speed asked for outside the default sweep is tried too.
    for (int b : o.bauds)
        if (std::find(speeds.begin(), speeds.end(), b) == speeds.end()) speeds.push_back(b);
    std::vector<Setting> list;
    for (int b : speeds)
        for (const auto& f : kSweepFramings)
            if (Wanted(o.parities, std::string(1, f.parity)) && Wanted(o.stop_bits, f.stop_bits))
                list.push_back({b, f.parity, kDataBits, f.stop_bits});
    // A stop-bit count asked for that the sweep does not pair with a parity
    // asked for (2 with E or O) is tried as asked.
    if (list.empty())
        for (int b : speeds)
            for (const std::string& p : o.parities.empty() ? std::vector<std::string>{"E", "N", "O"} : o.parities)
                for (int sb : o.stop_bits) list.push_back({b, p[0], kDataBits, sb});
    return list;
}

void AddOptions(CLI::App& sub, Options& o, const std::vector<int>& speeds)
{
    const CLI::Validator not_empty(
        [](const std::string& t) { return t.empty() ? std::string("empty; give a path") : std::string(); }, "");
    auto* rtu = sub.add_option("--rtu", o.rtu, "Serial device of the line, e.g. /dev/ttyUSB0; not with --tcp")
                    ->option_text("DEV")
                    ->check(not_empty);
    auto* tcp = sub.add_option("--tcp", o.tcp, "Modbus TCP unit or gateway, e.g. 127.0.0.1:502; not with --rtu")
                    ->option_text("HOST:PORT");
    rtu->excludes(tcp);
    sub.add_option("--baud", o.bauds,
                   "Only these speeds (repeatable or comma-separated); default 9600, 19200, 38400, 57600, 115200, 4800")
        ->delimiter(',')
        ->check(CLI::IsMember(speeds))
        ->option_text("B,...");
    sub.add_option("--parity", o.parities, "Only these parities, of N, E, O (default all three)")
        ->delimiter(',')
        ->check(CLI::IsMember({"N", "E", "O"}))
        ->option_text("P,...");
    sub.add_option("--stop-bits", o.stop_bits, "Only these stop bits (default 1, and 2 with parity N)")
        ->delimiter(',')
        ->check(CLI::IsMember({1, 2}))
        ->option_text("1|2");
    sub.add_option("--slaves", o.slaves,
                   "Slave ids to probe, e.g. 1-20,100; default " + kelvra::kSerialSlaveIds.Range("-") +
                       " (over TCP also " + std::to_string(kTcpOwnUnitId) + ")")
        ->option_text("IDS");
    sub.add_option("--probe-timeout", o.probe_timeout_ms,
                   "ms to wait for each probe's answer; default from the line setting: the request and the "
                   "answer at its speed plus " +
                       std::to_string(kTurnaroundMs) + " ms (over TCP " + std::to_string(kTcpProbeTimeoutMs) + " ms)")
        ->check(CLI::Range(1, 10000))
        ->option_text("MS");
    sub.add_flag(
        "--quick", o.quick,
        "Give up a line setting at which the first " + std::to_string(kQuickIds) + " ids brought nothing back");
    sub.add_flag("--first", o.first, "Stop at the first unit that answers");
    sub.add_flag("--json", o.json, "One JSON object per find and one summary on standard output");
    sub.footer(R"(Each probe is one read of holding registers 0..19, the driver's first; nothing is ever
written or broadcast. At the end: the orvane-host options for what answered.

Examples:
  orvane-host scan --rtu /dev/ttyUSB0                      the whole sweep: 24 settings, ids 1-247
  orvane-host scan --rtu /dev/ttyUSB0 --baud 9600 --slaves 1-20 --first
  orvane-host scan --rtu /dev/ttyUSB0 --quick --json       one JSON object per find
  orvane-host scan --tcp 127.0.0.1:5020 --slaves 1-10,255)");
}

namespace {

// The ids and the line settings a scan goes through; what is wrong with the
// command line, else empty.
std::string Plan(const Options& o, std::vector<int>& ids, std::vector<Setting>& settings)
{
    if (o.rtu.empty() == o.tcp.empty()) return "give the line: --rtu DEV or --tcp HOST:PORT (see scan --help)";
    const bool serial = !o.rtu.empty();
    if (!serial) {
        if (!o.bauds.empty() || !o.parities.empty() || !o.stop_bits.empty())
            return "--baud, --parity and --stop-bits are for a serial line, not --tcp";
        try {
            kelvra::ParseAddress("--tcp", o.tcp);
        } catch (const kelvra::AddressError& e) {
            return e.what();
        }
    }
    try {
        const std::string serial_ids = kelvra::kSerialSlaveIds.Range("-");
        const std::string all = serial ? serial_ids : serial_ids + "," + std::to_string(kTcpOwnUnitId);
        ids = ParseIds(o.slaves.empty() ? all : o.slaves, kelvra::kSerialSlaveIds.first,
                       serial ? kelvra::kSerialSlaveIds.last : kTcpOwnUnitId);
    } catch (const std::invalid_argument& e) {
        return std::string("--slaves ") + o.slaves + ": " + e.what();
    }
    // Over TCP there is one "setting": the connection.
    settings = serial ? Settings(o) : std::vector<Setting>{Setting{}};
    if (settings.empty()) return "--parity and --stop-bits leave no line setting to try";
    return "";
}

// One probe at each id of each setting, until the list is through, a stop,
// a failed line or, with --first, the first unit.
struct Sweep {
    const Options& o;
    const std::vector<Setting>& settings;
    const std::vector<int>& ids;
    Line& line;
    Report& report;
    const volatile std::sig_atomic_t* stop;

    Sweep(const Options& o, const std::vector<Setting>& settings, const std::vector<int>& ids, Line& line,
          Report& report, const volatile std::sig_atomic_t* stop)
        : o(o), settings(settings), ids(ids), line(line), report(report), stop(stop)
    {
    }

    const bool serial = !o.rtu.empty();
    const std::size_t total = settings.size() * ids.size();
    std::size_t probes = 0, found = 0;
    bool done = false;
    std::vector<Setting> tried;

    bool Stopped() const { return *stop != 0 || master::Interrupted(); }

    int Timeout(const Setting& s) const
    {
        return o.probe_timeout_ms > 0 ? o.probe_timeout_ms : serial ? ProbeTimeoutMs(s) : kTcpProbeTimeoutMs;
    }

    // What is left at most: each probe still to come timing out.
    double MsLeft(std::size_t si, std::size_t ii) const
    {
        double left = static_cast<double>(ids.size() - ii) * Timeout(settings[si]);
        for (std::size_t later = si + 1; later < settings.size(); ++later)
            left += static_cast<double>(ids.size()) * Timeout(settings[later]);
        return left;
    }

    // The ids at the line setting the line is set to.
    void At(std::size_t si)
    {
        const Setting& s = settings[si];
        bool heard = false;  // a byte of any answer at this setting
        for (std::size_t ii = 0; ii < ids.size(); ++ii) {
            if (Stopped() || !line.Failure().empty()) {
                done = true;
                return;
            }
            if (o.quick && !heard && ii == static_cast<std::size_t>(kQuickIds)) return;
            report.Show({si + 1, settings.size(), serial ? s.Name() : line.Where(), ii + 1, ids.size(), probes, total,
                         MsLeft(si, ii) / 1000.0});
            const Find f = line.Probe(ids[ii]);
            if (Stopped()) {
                done = true;
                return;
            }
            ++probes;
            if (f.outcome == Outcome::Silent) continue;
            heard = true;
            report.Found(f);
            if (f.outcome == Outcome::Garbled) continue;
            ++found;
            if (o.first) {
                done = true;
                return;
            }
        }
    }
};

}  // namespace

int Run(const Options& o, std::FILE* out, std::FILE* err, const volatile std::sig_atomic_t* stop)
{
    std::vector<int> ids;
    std::vector<Setting> settings;
    const std::string slip = Plan(o, ids, settings);
    if (!slip.empty()) {
        std::fprintf(err, "orvane-host scan: %s\n", slip.c_str());
        return 2;
    }
    std::unique_ptr<Line> line;
    try {
        line = std::make_unique<Line>(o);
    } catch (const master::Error& e) {
        std::fprintf(err, "orvane-host: %s\n", e.what());
        return 1;
    }
    Report report(o, out, err, line->Where());
    Sweep sweep{o, settings, ids, *line, report, stop};
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t si = 0; si < settings.size() && !sweep.done; ++si) {
        const Setting& s = settings[si];
        sweep.tried.push_back(s);
        if (sweep.serial) {
            try {
                line->Set(s, sweep.Timeout(s));
            } catch (const master::Error& e) {
                std::fprintf(err, "orvane-host: %s\n", e.what());
                return 1;
            }
        }
        sweep.At(si);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.Close(sweep.tried, ids, sweep.probes, sweep.total, seconds, sweep.Stopped(), line->Failure());
    if (!line->Failure().empty()) return 1;
    return sweep.found > 0 ? 0 : 1;
}

}  // namespace desk::scan
