// orvane-host scan end to end: the real orvane-host against kelvra-sim on a
// pty and over loopback TCP, and against pymodbus's serial server on a socat
// pty pair; and the host at the wrong line settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using orvane_test::ChildResult;
using orvane_test::RunningChild;

constexpr auto kPatience = 20s;
// Long enough for any answer of the simulated or the Python unit on a busy
// machine; the default per-setting time-outs are the benchmark's to judge.
const std::string kRoomyProbe = "150";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Json::Value Parse(const std::string& line)
{
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(line, v, false)) << "not JSON: " << line;
    return v;
}

// kelvra-sim as a child, stopped by its pid; its log is what it wrote on
// standard error up to the stop.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) : child_(With(std::move(args)))
    {
        EXPECT_TRUE(child_.ReadUntil("\n", kPatience)) << "kelvra-sim never said where it serves";
        const std::string first = child_.out().substr(0, child_.out().find('\n'));
        where_ = first.substr(first.rfind(' ') + 1);
    }
    // The serving line's last word: the pty, or over TCP "127.0.0.1:PORT".
    const std::string& Where() const { return where_; }
    std::string Log()
    {
        kill(child_.pid(), SIGTERM);
        return child_.Finish(kPatience).err;
    }

private:
    static std::vector<std::string> With(std::vector<std::string> args)
    {
        args.insert(args.begin(), KELVRA_SIM_PATH);
        return args;
    }
    RunningChild child_;
    std::string where_;
};

ChildResult Host(std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_HOST_PATH);
    return orvane_test::RunChild(args, kPatience);
}

std::vector<std::string> Scan(std::vector<std::string> args)
{
    args.insert(args.begin(), "scan");
    return args;
}

// A scan's finds and summary from its JSON lines.
struct JsonScan {
    std::vector<Json::Value> finds;
    Json::Value summary;
};
JsonScan ReadJson(const std::string& out)
{
    JsonScan s;
    for (const std::string& line : Lines(out)) {
        Json::Value v = Parse(line);
        if (v.isMember("summary"))
            s.summary = v["summary"];
        else
            s.finds.push_back(v);
    }
    return s;
}

std::string Setting(const Json::Value& f)
{
    return f["baud"].asString() + " " + f["data_bits"].asString() + f["parity"].asString() + f["stop_bits"].asString();
}

TEST(Scan, FindsExactlyTheSimulatedUnitsAndOnlyReads)
{
    Sim sim({"--baud", "19200", "--parity", "N", "--slave", "17", "--slave", "201", "--pace", "--log-requests"});
    const ChildResult r = Host(Scan({"--rtu", sim.Where(), "--baud", "19200", "--parity", "N", "--slaves",
                                     "1-3,15-19,199-203,247", "--probe-timeout", kRoomyProbe, "--json"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const JsonScan s = ReadJson(r.out);

    // Whole answers at 8N1 only, from exactly the two units, each looking
    // like the driver's unit; at 8N2 the unit's answers fail their CRC.
    std::set<std::pair<int, std::string>> answered, garbled;
    for (const Json::Value& f : s.finds) {
        const auto where = std::make_pair(f["slave"].asInt(), Setting(f));
        if (f["answer"] == "registers") {
            answered.insert(where);
            EXPECT_TRUE(f["like_unit"].asBool()) << f;
            EXPECT_EQ(f["registers"][1].asInt(), 235) << f;
            EXPECT_EQ(f["identification"]["why_not"], "exception 1 (Illegal function)") << f;
        } else {
            EXPECT_EQ(f["answer"], "garbled") << f;
            EXPECT_EQ(f["error"], "Invalid CRC") << f;
            garbled.insert(where);
        }
    }
    const std::set<std::pair<int, std::string>> at_8n1{{17, "19200 8N1"}, {201, "19200 8N1"}};
    const std::set<std::pair<int, std::string>> at_8n2{{17, "19200 8N2"}, {201, "19200 8N2"}};
    EXPECT_EQ(answered, at_8n1);
    EXPECT_EQ(garbled, at_8n2);
    EXPECT_EQ(s.summary["probes"].asInt(), 2 * 14);
    EXPECT_EQ(s.summary["found"].asInt(), 2);
    ASSERT_EQ(s.summary["commands"].size(), 1u) << s.summary;
    EXPECT_EQ(s.summary["commands"][0].asString(),
              "orvane-host --rtu " + sim.Where() + " --baud 19200 --parity N --slave 17 --slave 201");

    // Every request the line carried was a read (or the identification's),
    // none a write, none a broadcast.
    const std::string log = sim.Log();
    int requests = 0;
    for (const std::string& line : Lines(log)) {
        if (line.find("request to slave") == std::string::npos) continue;
        ++requests;
        EXPECT_TRUE(line.find(": read registers ") != std::string::npos ||
                    line.find(": read inputs ") != std::string::npos || line.find(": function 43") != std::string::npos)
            << line;
        EXPECT_EQ(line.find("broadcast"), std::string::npos) << line;
    }
    // Per setting a probe per id, and the driver's three other reads and the
    // identification for each of the two units.
    EXPECT_EQ(requests, 2 * 14 + 4 * 2) << log;
    EXPECT_NE(log.find("14 requests at 19200 8N2 heard misframed"), std::string::npos) << log;
}

TEST(Scan, FindsAnIndependentUnitAndItsIdentification)
{
    orvane_test::TempDir dir;
    const std::string unit_end = dir / "unit", host_end = dir / "host";
    RunningChild socat({SOCAT_PATH, "pty,raw,echo=0,link=" + unit_end, "pty,raw,echo=0,link=" + host_end});
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!(std::filesystem::exists(unit_end) && std::filesystem::exists(host_end)) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(host_end)) << "socat made no pty pair";
    RunningChild unit({"/usr/bin/python3", PYMODBUS_UNIT, unit_end, "42"});
    ASSERT_TRUE(unit.ReadUntil("serving", kPatience)) << "pymodbus's unit did not start";

    const ChildResult r = Host(Scan({"--rtu", host_end, "--baud", "9600", "--parity", "N", "--stop-bits", "1",
                                     "--slaves", "40-44", "--probe-timeout", "400"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    // Twenty registers and no more: it answers, but it is not the driver's
    // unit; it tells who it is.
    EXPECT_EQ(lines[0],
              "slave 42 at 9600 8N1: answered, but not like this unit (read of registers 20..29: exception 2 "
              "(Illegal data address)); identification: vendor Testbench, product TB-20, revision 3.0");
    EXPECT_EQ(lines[1].rfind("5 probes (1 line setting × 5 ids) in ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(": 1 unit answered"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[3], "  orvane-host --rtu " + host_end + " --baud 9600 --parity N --slave 42");
    kill(unit.pid(), SIGTERM);
    kill(socat.pid(), SIGTERM);
}

// Units over TCP by unit id, a unit that answers with an exception, and one
// slower than the default turnaround: found within --probe-timeout only.
TEST(Scan, WhatEachUnitSays)
{
    struct Case {
        const char* name;
        std::vector<std::string> sim;
        std::vector<std::string> scan;  // beside the line
        int exit_code;
        std::vector<std::string> lines;  // the finds, in order
        std::string command;             // the line to copy, with WHERE for the line
    };
    const Case cases[] = {
        {"units over TCP by unit id",
         {"--tcp", "127.0.0.1:0", "--slave", "3", "--slave", "9"},
         {"--slaves", "1-10,255", "--probe-timeout", "100"},
         0,
         {"unit 3 at WHERE: answered; looks like this unit (all 4 of the driver's reads answered); "
          "no identification: exception 1 (Illegal function)",
          "unit 9 at WHERE: answered; looks like this unit (all 4 of the driver's reads answered); "
          "no identification: exception 1 (Illegal function)"},
         "orvane-host --tcp WHERE --slave 3 --slave 9"},
        {"a unit that answers every request with an exception",
         {"--slave", "5", "--fault", "exception:every=1,code=2"},
         {"--baud", "9600", "--parity", "E", "--stop-bits", "1", "--slaves", "4-6", "--probe-timeout", kRoomyProbe},
         0,
         {"slave 5 at 9600 8E1: exception 2 (Illegal data address) to the read of registers 0..19; "
          "no identification: exception 2 (Illegal data address)"},
         ""},
        {"a slow unit past the default time-out",
         {"--slave", "5", "--pace", "--fault", "delay:every=1,ms=300"},
         {"--baud", "9600", "--parity", "E", "--stop-bits", "1", "--slaves", "5"},
         1,
         {},
         ""},
        {"the slow unit within --probe-timeout",
         {"--slave", "5", "--pace", "--fault", "delay:every=1,ms=300"},
         {"--baud", "9600", "--parity", "E", "--stop-bits", "1", "--slaves", "5", "--probe-timeout", "900"},
         0,
         {"slave 5 at 9600 8E1: answered; looks like this unit (all 4 of the driver's reads answered); "
          "no identification: exception 1 (Illegal function)"},
         "orvane-host --rtu WHERE --baud 9600 --parity E --slave 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.sim);
        const bool tcp = c.sim.front() == "--tcp";
        std::vector<std::string> args{tcp ? "--tcp" : "--rtu", sim.Where()};
        args.insert(args.end(), c.scan.begin(), c.scan.end());
        const ChildResult r = Host(Scan(args));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        const auto lines = Lines(r.out);
        const auto fill = [&](std::string text) {
            for (auto at = text.find("WHERE"); at != std::string::npos; at = text.find("WHERE"))
                text.replace(at, 5, sim.Where());
            return text;
        };
        ASSERT_GT(lines.size(), c.lines.size()) << r.out;
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], fill(c.lines[i]));
        EXPECT_NE(lines[c.lines.size()].find(c.lines.empty() ? "nothing answered" : "answered"), std::string::npos)
            << lines[c.lines.size()];
        if (c.command.empty()) {
            EXPECT_EQ(r.out.find("  orvane-host "), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("  " + fill(c.command) + "\n"), std::string::npos) << r.out;
        }
        if (c.lines.empty()) {
            EXPECT_NE(r.out.find("check: the wiring (A and B swapped?)"), std::string::npos) << r.out;
        }
    }
}

// The host polling at settings other than the unit's: at another speed the
// unit hears nothing, at other framing its answers fail their CRC; the
// simulator counts the requests it could not take as sent.
TEST(Scan, HostAtTheWrongLineSettingsMissesEveryCycle)
{
    struct Case {
        const char* name;
        std::vector<std::string> host;
        std::string missed;   // why each cycle is missed; "" for none
        std::string counted;  // the simulator's count of them
    };
    const Case cases[] = {
        {"the unit's own settings", {"--baud", "9600", "--parity", "E"}, "", ""},
        {"twice the speed",
         {"--baud", "19200", "--parity", "E"},
         "no answer (timeout 150 ms)",
         "3 requests at 19200 8E1 unheard"},
        {"no parity",
         {"--baud", "9600", "--parity", "N"},
         "broken answer (Invalid CRC)",
         "3 requests at 9600 8N1 heard misframed"},
        {"two stop bits",
         {"--baud", "9600", "--parity", "E", "--stop-bits", "2"},
         "broken answer (Invalid CRC)",
         "3 requests at 9600 8E2 heard misframed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--baud", "9600", "--parity", "E", "--slave", "1"});
        std::vector<std::string> args{"--rtu", sim.Where(), "--cycles", "3", "--interval", "0", "--timeout", "150"};
        args.insert(args.end(), c.host.begin(), c.host.end());
        const ChildResult r = Host(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.missed.empty()) {
            EXPECT_NE(r.out.find("unit 1: 3 cycles completed, 0 missed"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("unit 1: 0 cycles completed, 3 missed"), std::string::npos) << r.out;
            for (int cycle = 1; cycle <= 3; ++cycle)
                EXPECT_NE(r.out.find("unit 1: cycle " + std::to_string(cycle) +
                                     " missed: read of registers 0..19: " + c.missed),
                          std::string::npos)
                    << r.out;
        }
        const std::string log = sim.Log();
        if (c.counted.empty())
            EXPECT_EQ(log.find("requests at"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.counted + " (this line at 9600 8E1)"), std::string::npos) << log;
    }
}

// --quick gives up a setting whose first ids brought nothing back; --first
// stops at the first unit.
TEST(Scan, CutsShortWhenAsked)
{
    struct Case {
        const char* name;
        std::string option;
        int probes;
        std::vector<int> found;
    };
    const Case cases[] = {
        // 9600 8E1 in full, as slave 2 answered there; 19200 8E1 after its
        // first 10 ids.
        {"--quick", "--quick", 30 + 10, {2, 25}},
        {"--first", "--first", 2, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--slave", "2", "--slave", "25"});
        const ChildResult r = Host(Scan({"--rtu", sim.Where(), "--baud", "9600,19200", "--parity", "E", "--slaves",
                                         "1-30", "--probe-timeout", "40", c.option, "--json"}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const JsonScan s = ReadJson(r.out);
        EXPECT_EQ(s.summary["probes"].asInt(), c.probes) << s.summary;
        std::vector<int> found;
        for (const Json::Value& f : s.finds) found.push_back(f["slave"].asInt());
        EXPECT_EQ(found, c.found);
    }
}

TEST(Scan, CtrlCStopsAndSaysWhatWasFound)
{
    Sim sim({"--slave", "1", "--pace"});
    // The line's settings before the scan, which a stopped scan leaves as
    // it found them.
    const int fd = open(sim.Where().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);

    // The whole default sweep would take minutes.
    RunningChild scan({ORVANE_HOST_PATH, "scan", "--rtu", sim.Where()});
    ASSERT_TRUE(scan.ReadUntil("slave 1 at 9600 8E1: answered", kPatience)) << scan.out();
    kill(scan.pid(), SIGINT);
    const ChildResult r = scan.Finish(kPatience);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("stopped by Ctrl-C after "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of 5928 probes (24 line settings × 247 ids)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  orvane-host --rtu " + sim.Where() + " --baud 9600 --parity E --slave 1\n"),
              std::string::npos)
        << r.out;
    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag & (PARODD | CSTOPB), before.c_cflag & (PARODD | CSTOPB));
    close(fd);
}

TEST(Scan, RefusesWhatItCannotScan)
{
    Sim sim({"--slave", "1"});
    // Another host holds the line.
    const int held = open(sim.Where().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {"a line in use",
         {"--rtu", sim.Where()},
         1,
         "orvane-host: open " + sim.Where() + ": port is in use by another program\n"},
        {"no line", {}, 2, "orvane-host scan: give the line: --rtu DEV or --tcp HOST:PORT (see scan --help)\n"},
        {"broadcast id",
         {"--rtu", sim.Where(), "--slaves", "0-3"},
         2,
         "orvane-host scan: --slaves 0-3: id 0 outside 1..247\n"},
        {"a reserved id on a serial line",
         {"--rtu", sim.Where(), "--slaves", "255"},
         2,
         "orvane-host scan: --slaves 255: id 255 outside 1..247\n"},
        {"a range backwards",
         {"--tcp", "127.0.0.1:1", "--slaves", "9-3"},
         2,
         "orvane-host scan: --slaves 9-3: range 9-3 runs backwards\n"},
        {"line settings over TCP",
         {"--tcp", "127.0.0.1:1", "--baud", "9600"},
         2,
         "orvane-host scan: --baud, --parity and --stop-bits are for a serial line, not --tcp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = Host(Scan(c.args));
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    close(held);
}

}  // namespace
