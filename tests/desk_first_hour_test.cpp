// orvane-host as a newcomer first runs it: the forms of a line and an
// address they would type, the slave ids a TCP device answers to, durations
// with their unit, what a unit that never answers gets told, and how the
// built-in simulated unit says it is one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "desk_fixture.h"
#include "temp_dir.h"
#include "record/line_timing.h"
#include "sim/simulator.h"

namespace orvane_test {
namespace {

using std::chrono::seconds;

ChildResult Host(std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_HOST_PATH);
    return RunChild(args, seconds(30));
}

std::vector<Json::Value> Notes(const std::vector<Json::Value>& lines, const char* kind)
{
    std::vector<Json::Value> out;
    for (const Json::Value& v : lines)
        if (v["note"].asString() == kind) out.push_back(v);
    return out;
}

// A simulated unit on loopback TCP, in this process, for the host to reach.
class TcpUnit {
public:
    explicit TcpUnit(const char* scenario = R"({"units":[{"slave":1}]})")
        : sim_(kelvra_sim::ParseScenario(scenario, "test scenario"), {})
    {
        const std::string where = sim_.ListenTcp(0);
        port_ = where.substr(where.rfind(':') + 1);
        sim_.Start();
    }
    ~TcpUnit() { sim_.Stop(); }
    const std::string& port() const { return port_; }

private:
    kelvra_sim::Simulator sim_;
    std::string port_;
};

// A loopback listener that takes one connection and keeps the unit id of
// the first Modbus TCP request on it (byte 6 of the MBAP header), as a
// device that answers only one unit id sees what it is asked for.
class UnitIdProbe {
public:
    UnitIdProbe()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { Serve(); });
    }
    ~UnitIdProbe()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    const std::string& port() const { return port_; }
    int unit_id() const { return unit_id_; }

private:
    void Serve()
    {
        // Bounded: a host that never connects leaves the test, not this thread, waiting.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        unsigned char header[7];
        std::size_t got = 0;
        while (got < sizeof header) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 20000) <= 0) break;
            const ssize_t n = read(c, header + got, sizeof header - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == sizeof header) unit_id_ = header[6];
        close(c);
    }

    int fd_ = -1;
    std::string port_;
    std::thread thread_;
    std::atomic<int> unit_id_{-1};
};

// The line's settings as the host runs them, read back from the wire floor
// each record carries (it is computed from speed, parity, data and stop bits).
TEST(DeskFirstHour, LineSettingsInTheUsualNotationAndParityInWords)
{
    struct Taken {
        const char* name;
        std::vector<std::string> args;
        kelvra::LineTiming line;
    };
    const Taken taken[] = {
        {"parity as a lower-case letter", {"--parity", "n"}, {9600, 'N', 8, 1}},
        {"parity as a word", {"--parity", "none"}, {9600, 'N', 8, 1}},
        {"parity as a capitalised word", {"--parity", "Odd"}, {9600, 'O', 8, 1}},
        {"parity even", {"--parity", "even"}, {9600, 'E', 8, 1}},
        {"the usual notation", {"--line", "19200,8N1"}, {19200, 'N', 8, 1}},
        {"the notation with a space, in lower case", {"--line", "4800 7e2"}, {4800, 'E', 7, 2}},
        {"a frame alone keeps the speed", {"--line", "8O1"}, {9600, 'O', 8, 1}},
        {"a speed alone keeps the frame", {"--line", "38400"}, {38400, 'E', 8, 1}},
        {"the options one by one, as before", {"--baud", "19200", "--stop-bits", "2"}, {19200, 'E', 8, 2}},
    };
    for (const Taken& c : taken) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--cycles", "1", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = Host(args);
        ASSERT_EQ(0, r.exit_code) << r.err;
        const auto records = Only(JsonLines(r.out), "registers");
        ASSERT_EQ(1u, records.size()) << r.out;
        EXPECT_NEAR(kelvra::PollCycleSeconds(c.line) * 1000.0, records[0]["wire_floor_ms"].asDouble(), 0.001);
    }

    struct Refused {
        const char* name;
        std::vector<std::string> args;
        std::string says;  // all of stderr
    };
    const std::string expected = "; expected SPEED,8N1 as in 19200,8N1 or 9600,8E1 "
                                 "(data bits 7 or 8, parity N, E or O, stop bits 1 or 2)";
    const Refused refused[] = {
        {"a parity letter that is none", {"--parity", "x"},
         "orvane-host: --parity: x: expected N, E or O (none, even, odd) (see --help)"},
        {"nine data bits", {"--line", "19200,9N1"}, "orvane-host: --line 19200,9N1: data bits 9" + expected},
        {"a speed a serial line has not", {"--line", "14400,8N1"},
         "orvane-host: --line 14400,8N1: speed 14400 is not one a serial line can be set to" + expected},
        {"a parity letter in the notation", {"--line", "9600,8X1"}, "orvane-host: --line 9600,8X1: parity X" + expected},
        {"three stop bits", {"--line", "9600,8N3"}, "orvane-host: --line 9600,8N3: stop bits 3" + expected},
        {"a frame of words", {"--line", "9600,eight"}, "orvane-host: --line 9600,eight: no frame like 8N1" + expected},
        {"the notation beside an option it sets", {"--line", "19200,8N1", "--baud", "9600"},
         "orvane-host: --baud excludes --line (see --help)"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const ChildResult r = Host(c.args);
        EXPECT_EQ(2, r.exit_code);
        EXPECT_EQ(c.says + "\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

TEST(DeskFirstHour, TcpAddressesAsTheyAreTyped)
{
    const TcpUnit unit;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string says;  // on stderr; "" for nothing
    };
    const Case cases[] = {
        // As kelvra-sim --tcp 5020 serves it.
        {"a port alone is this machine's", {"--tcp", unit.port()}, 0, ""},
        {"a host and port as before", {"--tcp", "127.0.0.1:" + unit.port()}, 0, ""},
        // Nothing serves Modbus's own port here: the refusal shows the port taken.
        {"a host alone is Modbus's port", {"--tcp", "127.0.0.1"}, 1,
         "orvane-host: connect 127.0.0.1:502: Connection refused\n"},
        {"a scheme", {"--tcp", "tcp://127.0.0.1:" + unit.port()}, 2,
         "orvane-host: --tcp tcp://127.0.0.1:" + unit.port() + ": takes no scheme; write HOST:PORT, as in 127.0.0.1:502\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--cycles", "1", "--json", "--timeout", "2s"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = Host(args);
        EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
        EXPECT_EQ(c.says, r.err);
        if (c.exit_code == 0) {
            const auto records = Only(JsonLines(r.out), "registers");
            ASSERT_EQ(1u, records.size()) << r.out;
            // A real line's records say they were polled.
            EXPECT_EQ("poll", records[0]["source"].asString());
        }
    }
}

// Many Modbus TCP devices answer only unit id 255 (some only 0); a serial
// line keeps 1..247, 0 being its broadcast.
TEST(DeskFirstHour, UnitIdsOverTcpAndSlaveIdsOnASerialLine)
{
    for (const char* id : {"255", "0", "247"}) {
        SCOPED_TRACE(id);
        UnitIdProbe device;
        const ChildResult r = Host({"--tcp", device.port(), "--slave", id, "--cycles", "1", "--timeout", "100ms"});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(std::atoi(id), device.unit_id()) << r.err;
    }

    TempDir dir;
    const std::string unit_255 = dir / "units.json";
    std::ofstream(unit_255) << R"({"units":[{"slave":255,"data_id":258}]})";
    struct Refused {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    const Refused refused[] = {
        {"255 on the built-in unit's serial line", {"--slave", "255"},
         "orvane-host: --slave 255: a serial line's slave ids are 1 to 247 (0 and 255 are unit ids for --tcp)"},
        {"0 on a serial device", {"--rtu", "/dev/null", "--slave", "0"},
         "orvane-host: --slave 0: a serial line's slave ids are 1 to 247 (0 and 255 are unit ids for --tcp)"},
        {"256 over TCP", {"--tcp", "5020", "--slave", "256"}, "orvane-host: --slave: 256 outside 0..255 (see --help)"},
        {"a word", {"--slave", "abc"}, "orvane-host: --slave: abc: not a number (see --help)"},
        {"255 from a units file on a serial line", {"--config", unit_255},
         "orvane-host: " + unit_255 + ": unit 1: slave 255 outside 1..247"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const ChildResult r = Host(c.args);
        EXPECT_NE(0, r.exit_code);
        EXPECT_EQ(c.says, r.err.substr(0, r.err.find('\n'))) << r.err;
    }
}

TEST(DeskFirstHour, DurationsWithTheirUnitAndBareNumbersAsBefore)
{
    struct Taken {
        const char* name;
        const char* timeout;
        const char* reason;
    };
    const Taken taken[] = {
        {"milliseconds", "40ms", "no answer (timeout 40 ms)"},
        {"seconds with a fraction", "0.04s", "no answer (timeout 40 ms)"},
        {"a bare number in ms, as before", "40", "no answer (timeout 40 ms)"},
    };
    for (const Taken& c : taken) {
        SCOPED_TRACE(c.name);
        const ChildResult r = Host({"--fault", "no-answer:every=1", "--timeout", c.timeout, "--cycles", "1",
                                    "--interval", "0s", "--json"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        const auto missed = Only(JsonLines(r.out), "missed");
        ASSERT_EQ(1u, missed.size()) << r.out;
        EXPECT_EQ(c.reason, missed[0]["reason"].asString());
    }

    struct Refused {
        std::vector<std::string> args;
        std::string says;
    };
    const Refused refused[] = {
        {{"--timeout", "2.5ms"}, "orvane-host: --timeout: 2.5ms: not a whole number of ms (see --help)"},
        {{"--timeout", "61s"}, "orvane-host: --timeout: 61000 ms outside 1..60000 ms (see --help)"},
        {{"--interval", "soon"},
         "orvane-host: --interval: soon: not a duration; write e.g. 500ms, 2s, 5min or 1h (see --help)"},
        {{"--interval", "2 weeks"},
         "orvane-host: --interval: 2 weeks: not a duration; write e.g. 500ms, 2s, 5min or 1h (see --help)"},
        {{"--interval", "25h"}, "orvane-host: --interval: 90000000 ms outside 0..86400000 ms (see --help)"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ChildResult r = Host(c.args);
        EXPECT_EQ(2, r.exit_code);
        EXPECT_EQ(c.says + "\n", r.err);
    }
}

// After the first few misses of a unit that never answered, one note says
// what to check, with the line's settings as they are.
TEST(DeskFirstHour, AUnitThatNeverAnsweredGetsOneHint)
{
    const TcpUnit tcp;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string hint;  // "" for none
    };
    const std::string serial = "no answer in 3 polls: check its slave id, and that the line's speed and parity are "
                               "the unit's (now ";
    const Case cases[] = {
        {"on the default line", {"--fault", "no-answer:every=1"},
         serial + "9600 8E1); orvane-host scan tries the usual ones"},
        {"on a line given in the usual notation", {"--fault", "no-answer:every=1", "--line", "19200,7O2"},
         serial + "19200 7O2); orvane-host scan tries the usual ones"},
        {"over TCP, a unit id nobody answers", {"--tcp", tcp.port(), "--slave", "7"},
         "no answer in 3 polls: check its unit id (many TCP devices answer only 255, some only 0) and the address "
         "127.0.0.1:" + tcp.port()},
        // Every fifth request goes unanswered: the first cycle completes.
        {"a unit that answered once", {"--fault", "no-answer:every=5"}, ""},
        // Wrong answers are answers: the unit is there.
        {"a unit that answers with exceptions", {"--fault", "exception:every=1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--cycles", "6", "--interval", "0", "--timeout", "20ms", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = Host(args);
        ASSERT_EQ(0, r.exit_code) << r.err;
        const auto lines = JsonLines(r.out);
        const auto hints = Notes(lines, "hint");
        if (c.hint.empty()) {
            EXPECT_TRUE(hints.empty()) << r.out;
            continue;
        }
        ASSERT_EQ(1u, hints.size()) << r.out;
        EXPECT_EQ(c.hint, hints[0]["text"].asString());
        // Right after the third miss, about that unit.
        std::size_t misses_before = 0;
        for (const Json::Value& v : lines) {
            if (v["note"].asString() == "hint") break;
            if (v.isMember("missed")) ++misses_before;
        }
        EXPECT_EQ(3u, misses_before);
        EXPECT_EQ(Only(lines, "missed")[0]["unit"], hints[0]["unit"]);
    }
}

// Runs the host with standard error on a terminal (a pseudo-terminal pair)
// and standard output to a pipe; returns what the terminal showed.
std::string StderrOnATerminal(std::vector<std::string> args)
{
    args.insert(args.begin(), ORVANE_HOST_PATH);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
    const std::string tty = ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, tty.c_str(), O_WRONLY | O_NOCTTY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    // Until the child has gone and the terminal is drained (EIO once no
    // one holds its other end).
    while (started && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<std::size_t>(n));
        } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(master);
    return shown;
}

TEST(DeskFirstHour, TheBuiltInUnitSaysItIsSimulated)
{
    const ChildResult json = Host({"--cycles", "1", "--json"});
    ASSERT_EQ(0, json.exit_code) << json.err;
    const auto records = Only(JsonLines(json.out), "registers");
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("simulated", records[0]["source"].asString());

    const ChildResult plain = Host({"--cycles", "1"});
    ASSERT_EQ(0, plain.exit_code) << plain.err;
    EXPECT_NE(std::string::npos, plain.out.find(" cycle 1 (simulated) ")) << plain.out;

    // To a person at a terminal, first, how to poll a real unit; a script
    // reading stderr through a pipe keeps it empty.
    EXPECT_EQ("", plain.err);
    const std::string shown = StderrOnATerminal({"--cycles", "1"});
    EXPECT_EQ(0u, shown.find("orvane-host: polling the simulated unit built into this program; for a real one give "
                             "--rtu DEV or --tcp HOST[:PORT]\r\n"))
        << shown;
    const TcpUnit tcp;
    EXPECT_EQ("", StderrOnATerminal({"--cycles", "1", "--tcp", tcp.port()}));

    // The built-in unit's own lines are this program's, not kelvra-sim's.
    const ChildResult faults = Host({"--fault", "no-answer:every=1", "--timeout", "20ms", "--cycles", "1"});
    ASSERT_EQ(0, faults.exit_code) << faults.err;
    ASSERT_NE("", faults.err);
    EXPECT_EQ(std::string::npos, faults.err.find("kelvra-sim")) << faults.err;
    EXPECT_EQ(0u, faults.err.find("orvane-host: built-in unit: slave 1: request 1 ")) << faults.err;
}

TEST(DeskFirstHour, HelpAndUsageErrorsReadInOrder)
{
    const ChildResult extras = Host({"one", "two", "three"});
    EXPECT_EQ(2, extras.exit_code);
    EXPECT_EQ("orvane-host: The following arguments were not expected: one two three (see --help)\n", extras.err);

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"history", "--help"}}) {
        const ChildResult help = Host(args);
        ASSERT_EQ(0, help.exit_code);
        // Each option's text on its own line, not pushed below by CLI11's notes.
        EXPECT_EQ(std::string::npos, help.out.find("Needs:")) << help.out;
        EXPECT_EQ(std::string::npos, help.out.find("Excludes:")) << help.out;
    }
}

}  // namespace
}  // namespace orvane_test
