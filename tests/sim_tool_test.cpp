// The kelvra-sim tool as a child process: its readiness line, a master over
// the pty and over TCP, a clean stop on SIGTERM, and its usage and open
// errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <modbus/modbus.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

// kelvra-sim with its stdout and stderr on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> args) : child_(WithPath(std::move(args))) {}

    // The first line on stdout, or "" when none comes in time.
    std::string ReadyLine()
    {
        child_.ReadUntil("\n", kPatience);
        const std::string& out = child_.out();
        const auto end = out.find('\n');
        ready_ = end == std::string::npos ? 0 : end + 1;
        return out.substr(0, end == std::string::npos ? 0 : end);
    }

    // Exit status once it has ended (bounded), -1 if it does not.
    int Wait()
    {
        result_ = child_.Finish(kPatience);
        return result_.exit_code >= 0 ? result_.exit_code : result_.signal != 0 ? 128 + result_.signal : -1;
    }
    // What it wrote after the readiness line, and to stderr (after Wait).
    std::string Stdout() const { return result_.out.substr(ready_); }
    std::string Stderr() const { return result_.err; }

    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> WithPath(std::vector<std::string> args)
    {
        args.insert(args.begin(), KELVRA_SIM_PATH);
        return args;
    }

    orvane_test::RunningChild child_;
    orvane_test::ChildResult result_;
    std::size_t ready_ = 0;
};

std::string LastWord(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

std::vector<uint16_t> ReadRegisters(modbus_t* ctx, int addr, int n) {
    std::vector<uint16_t> v(static_cast<std::size_t>(n));
    modbus_set_response_timeout(ctx, 3, 0);
    if (modbus_connect(ctx) != 0 || modbus_read_registers(ctx, addr, n, v.data()) != n) v.clear();
    modbus_close(ctx);
    modbus_free(ctx);
    return v;
}

TEST(SimTool, ServesThePtyUntilSigterm) {
    Child sim({"--scenario", KELVRA_SIM_SCENARIOS "/alarm-demo.json", "--fault", "no-answer:every=1000"});
    const std::string ready = sim.ReadyLine();
    ASSERT_EQ(ready.rfind("kelvra-sim: serving slaves 1,2 on /dev/", 0), 0u) << ready;

    modbus_t* one = modbus_new_rtu(LastWord(ready).c_str(), 9600, 'E', 8, 1);
    modbus_set_slave(one, 1);
    const auto regs = ReadRegisters(one, 26, 4);
    EXPECT_EQ(regs, (std::vector<uint16_t>{230, 0, 0, 250}));

    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(sim.Stdout(), "") << "only the readiness line goes to stdout";
}

TEST(SimTool, ServesTcpOnLoopback) {
    Child sim({"--tcp", "127.0.0.1:0", "--slave", "4", "--slave", "2"});
    const std::string ready = sim.ReadyLine();
    ASSERT_EQ(ready.rfind("kelvra-sim: serving slaves 2,4 on 127.0.0.1:", 0), 0u) << ready;
    const std::string where = LastWord(ready);
    modbus_t* tcp = modbus_new_tcp("127.0.0.1", std::stoi(where.substr(where.rfind(':') + 1)));
    modbus_set_slave(tcp, 4);
    EXPECT_EQ(ReadRegisters(tcp, 1, 1), std::vector<uint16_t>{235});
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.Wait(), 0);
}

// Whether this machine has an IPv6 loopback to serve on.
bool HaveLoopback6() {
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A bare port serves both loopbacks, so that a client given localhost or
// [::1] finds the unit whichever address it tries; an address given is the
// only one served.
TEST(SimTool, ServesTheLoopbacksItIsGiven) {
    if (!HaveLoopback6()) GTEST_SKIP() << "no ::1 on this machine";
    struct Case {
        const char* tcp;
        const char* ready;  // the readiness line up to the first port
        bool v4, v6;        // which loopbacks answer
    };
    const Case cases[] = {
        {"0", "kelvra-sim: serving slaves 1 on 127.0.0.1:", true, true},
        {"localhost:0", "kelvra-sim: serving slaves 1 on 127.0.0.1:", true, true},
        {"[::1]:0", "kelvra-sim: serving slaves 1 on [::1]:", false, true},
        {"127.0.0.1:0", "kelvra-sim: serving slaves 1 on 127.0.0.1:", true, false},
    };
    const std::vector<uint16_t> answer{235};  // register 1 of a unit at its defaults
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tcp);
        Child sim({"--tcp", c.tcp});
        const std::string ready = sim.ReadyLine();
        ASSERT_EQ(ready.rfind(c.ready, 0), 0u) << ready;
        const std::string port = LastWord(ready).substr(LastWord(ready).rfind(':') + 1);
        if (c.v4 && c.v6) {
            EXPECT_EQ(ready, c.ready + port + " and [::1]:" + port);
        }
        for (const auto& [address, served] : {std::pair{"127.0.0.1", c.v4}, std::pair{"::1", c.v6}}) {
            modbus_t* tcp = modbus_new_tcp_pi(address, port.c_str());
            modbus_set_slave(tcp, 1);
            EXPECT_EQ(ReadRegisters(tcp, 1, 1), served ? answer : std::vector<uint16_t>{}) << address;
        }
        ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
        EXPECT_EQ(sim.Wait(), 0);
    }
}

TEST(SimTool, DurationEndsTheRun) {
    Child sim({"--duration", "0.2"});
    EXPECT_EQ(LastWord(sim.ReadyLine()).rfind("/dev/", 0), 0u);
    EXPECT_EQ(sim.Wait(), 0);
}

// A FIFO would hold the reader until a writer came, deaf to SIGTERM.
TEST(SimTool, FifoAsScenarioIsRefusedAtOnce) {
    orvane_test::TempDir dir;
    const std::string fifo = dir / "s.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child sim({"--scenario", fifo});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_EQ(sim.Stderr(), "kelvra-sim: " + fifo + ": not a regular file\n");
}

// An answer held back for a minute by a delay fault: SIGTERM still ends the
// run at once, not after the delay.
TEST(SimTool, SigtermEndsAWaitForADelayedAnswer) {
    Child sim({"--fault", "delay:every=1,ms=60000"});
    const std::string ready = sim.ReadyLine();
    modbus_t* m = modbus_new_rtu(LastWord(ready).c_str(), 9600, 'E', 8, 1);
    ASSERT_NE(m, nullptr);
    modbus_set_slave(m, 1);
    ASSERT_EQ(modbus_connect(m), 0);
    // The master gives up as a host would; the simulator is then well into
    // its minute.
    modbus_set_response_timeout(m, 0, 500000);
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(m, 0, 1, &value), -1);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kPatience);
    EXPECT_NE(sim.Stderr().find("answer delayed 60000 ms (fault)"), std::string::npos) << sim.Stderr();
    modbus_close(m);
    modbus_free(m);
}

TEST(SimTool, HelpSaysWhatRunsByDefaultAndGivesExamples) {
    Child sim({"--help"});
    ASSERT_EQ(sim.Wait(), 0) << sim.Stderr();
    const std::string help = sim.Stdout();
    const char* said[] = {
        // Without --duration it serves until stopped, and says where when ready.
        "serves until Ctrl-C or SIGTERM, or\nfor --duration seconds",
        "\"kelvra-sim: serving slaves 1 on /dev/pts/3\"",
        "Examples:\n  kelvra-sim ",
        // The fault notation as the parser takes it, in orvane-host's words.
        "a kind alone is refused", "exception:every=N,code=C", "delay:every=N,ms=M",
        "Show this help and exit",
    };
    for (const char* text : said) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    std::size_t examples = 0;
    for (auto at = help.find("\n  kelvra-sim "); at != std::string::npos; at = help.find("\n  kelvra-sim ", at + 1))
        ++examples;
    EXPECT_GE(examples, 3u);
    EXPECT_EQ(help.find("exception[,code"), std::string::npos) << help;
    EXPECT_EQ(help.find(" \n"), std::string::npos) << "a line ends in a blank";
}

// The same line settings and durations as orvane-host takes, from the same
// place: the usual notation, parity in words, a duration with its unit and a
// bare number in the option's old unit (seconds here).
TEST(SimTool, LineSettingsAndDurationsInOrvaneHostsForms) {
    struct Taken {
        const char* name;
        std::vector<std::string> args;
    };
    const Taken taken[] = {
        {"the usual notation", {"--line", "19200,8N1"}},
        {"parity as a word", {"--parity", "odd"}},
        {"a speed only orvane-host took before", {"--baud", "460800"}},
        {"a duration in ms", {"--tcp-idle", "1min"}},
        {"a bare duration in seconds, as before", {"--tcp-idle", "30"}},
    };
    for (const Taken& c : taken) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // Ends at once: a --duration read in seconds would outlast the wait.
        args.insert(args.end(), {"--duration", "20ms"});
        Child sim(args);
        EXPECT_EQ(0u, sim.ReadyLine().find("kelvra-sim: serving slaves 1 on "));
        EXPECT_EQ(sim.Wait(), 0);
        EXPECT_EQ(sim.Stderr(), "");
    }

    struct Refused {
        std::vector<std::string> args;
        std::string message;  // all of stderr, without the newline
    };
    const Refused refused[] = {
        {{"--line", "9600,5N1"},
         "kelvra-sim: --line 9600,5N1: data bits 5; expected SPEED,8N1 as in 19200,8N1 or 9600,8E1 (data bits 7 or 8, "
         "parity N, E or O, stop bits 1 or 2) (see --help)"},
        {{"--data-bits", "6"}, "kelvra-sim: --data-bits: 6 not in {7,8} (see --help)"},
        {{"--line", "9600,8N1", "--parity", "E"}, "kelvra-sim: --parity excludes --line (see --help)"},
        {{"--duration", "0.5ms"}, "kelvra-sim: --duration: 0.0005 s outside 0.001..31536000 s (see --help)"},
        {{"--duration", "soon"},
         "kelvra-sim: --duration: soon: not a duration; write e.g. 500ms, 2s, 5min or 1h (see --help)"},
        {{"--slave", "abc"}, "kelvra-sim: --slave: abc: not a number (see --help)"},
        {{"one", "two"}, "kelvra-sim: The following arguments were not expected: one two (see --help)"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Child sim(c.args);
        EXPECT_EQ(sim.Wait(), 2);
        EXPECT_EQ(sim.Stderr(), c.message + "\n");
    }

    Child help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_EQ(help.Stdout().find("Needs:"), std::string::npos) << help.Stdout();
}

TEST(SimTool, BadOptionsAndOpenFailuresSayWhyInOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // all of stderr, without the newline
    };
    const Case cases[] = {
        {{"--baud", "9601"}, 2,
         "kelvra-sim: --baud: 9601 not in {110,300,600,1200,2400,4800,9600,19200,38400,57600,115200,230400,460800,"
         "500000,576000,921600,1000000,1152000,1500000,2500000,3000000,3500000,4000000} (see --help)"},
        {{"--parity", "X"}, 2, "kelvra-sim: --parity: X: expected N, E or O (none, even, odd) (see --help)"},
        {{"--slave", "0"}, 2, "kelvra-sim: --slave: 0 outside 1..247 (see --help)"},
        {{"--slave", "3", "--slave", "3"}, 2, "kelvra-sim: --slave 3 given twice (see --help)"},
        {{"--pty", "--tcp", "5020"}, 2, "kelvra-sim: --pty excludes --tcp (see --help)"},
        {{"--tcp", "10.0.0.1:502"}, 2, "kelvra-sim: --tcp 10.0.0.1:502: expected PORT or 127.0.0.1:PORT (loopback only) (see --help)"},
        {{"--tcp", ""}, 2, "kelvra-sim: --tcp: empty address; expected [ADDR:]PORT (see --help)"},
        {{"--tcp", "05020"}, 2, "kelvra-sim: --tcp 05020: port 05020 has a leading zero (see --help)"},
        {{"--tcp", "[::2]:5020"}, 2, "kelvra-sim: --tcp [::2]:5020: expected PORT or 127.0.0.1:PORT (loopback only) (see --help)"},
        {{"--tcp", "::1:5020"}, 2, "kelvra-sim: --tcp ::1:5020: an IPv6 address goes in brackets, as in [::1]:502 (see --help)"},
        {{"--rtu", ""}, 2, "kelvra-sim: --rtu: empty; give a path (see --help)"},
        {{"--scenario", ""}, 2, "kelvra-sim: --scenario: empty; give a path (see --help)"},
        {{"--fault", "delay:every=0"}, 2, "kelvra-sim: --fault delay:every=0: delay: every must be 1 or more (see --help)"},
        {{"--bogus"}, 2, "kelvra-sim: The following argument was not expected: --bogus (see --help)"},
        {{"--rtu", "/dev/ttyUSB9"}, 1, "kelvra-sim: open /dev/ttyUSB9: No such file or directory"},
        {{"--scenario", "/nonexistent/s.json"}, 1, "kelvra-sim: /nonexistent/s.json: No such file or directory"},
        {{"--scenario", "/dev/zero"}, 1, "kelvra-sim: /dev/zero: not a regular file"},
        {{"--scenario", "/"}, 1, "kelvra-sim: /: is a folder, not a file"},
        {{"--duration", "1e300"}, 2,
         "kelvra-sim: --duration: 1e300: not a duration; write e.g. 500ms, 2s, 5min or 1h (see --help)"},
        // A page pasted as an argument is quoted by its start and its length.
        {{"--slave", std::string(100 * 1024, '7')}, 2,
         "kelvra-sim: --slave: " + std::string(80, '7') + "... (102400 bytes) outside 1..247 (see --help)"},
        {{"--scenario", std::string(100 * 1024, 'x')}, 1,
         "kelvra-sim: " + std::string(80, 'x') + "... (102400 bytes): File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 40) : ""));
        Child sim(c.args);
        EXPECT_EQ(sim.Wait(), c.status);
        EXPECT_EQ(sim.Stderr(), c.message + "\n");
        EXPECT_EQ(sim.Stdout(), "");
    }
}

}  // namespace
