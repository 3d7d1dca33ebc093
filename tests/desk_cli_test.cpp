// orvane-host as an integrator runs it: a bad start costs one line on
// standard error and a non-zero exit, and --json output is nothing but JSON
// however chatty the plug-in is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <fstream>

#include "child_process.h"
#include "desk_fixture.h"
#include "temp_dir.h"

namespace orvane_test {
namespace {

using std::chrono::seconds;

// Runs the built orvane-host binary as a child process and judges it from outside, by exit code,
// standard output and standard error. The fixture's helpers write input files into a temporary
// folder and start the host with a time limit; the tests pass those paths as arguments and compare
// the ChildResult that comes back. Two tests need more than a finished run: one holds a lock on a
// simulator's pseudo-terminal while the host tries to open it, the other keeps the child running
// so that a signal can reach it midway.
class DeskCliTest : public ::testing::Test {
protected:
    // The stream is a temporary, closed at the end of its statement, so the text is in the file
    // before a child process is given the path. A second call with the same name replaces the
    // file.
    std::string File(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    // Takes the arguments by value because the program's own path is put in front of them.
    static ChildResult Host(std::vector<std::string> args)
    {
        args.insert(args.begin(), ORVANE_HOST_PATH);
        return RunChild(args, seconds(30));
    }

    // A loopback port nobody listens on: bound, then released.
    static int ClosedPort()
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the zeroed struct, so the kernel picks a free port, which
        // getsockname then reads back. As listen is not called, a connection to that port is
        // refused.
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        close(s);
        return ntohs(a.sin_port);
    }

    TempDir dir_;
};

TEST_F(DeskCliTest, BadStartsSayWhatFailedInOneLine)
{
    const std::string not_json = File("broken.json", "{\"units\": [\n  {\"slave\": 1 \"data_id\": 2}\n]}");
    const std::string no_unit = File("empty.json", R"({"units": []})");
    const std::string not_elf = File("plugin.so", "not a shared library");
    const std::string bad_scenario = File("scenario.json", "{\"units\": [{\"slave\": 1}");
    // The data id is 2^63, one more than a signed 64-bit integer holds, yet the message has to
    // quote it digit for digit.
    const std::string big_id = File("big-id.json", R"({"units": [{"slave": 1, "data_id": 9223372036854775808}]})");
    const std::string folder = dir_.path().string();
    const std::string tcp = "127.0.0.1:" + std::to_string(ClosedPort());
    // 100 * 1024 gives the 102400 bytes that the last cases expect to see named after the first 80
    // characters.
    const std::string huge(100 * 1024, '7');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    // Exit code 2 stands for arguments that are wrong in themselves, 1 for well-formed ones whose
    // file, device, address or plug-in then fails. Some rows also fix which error wins: --slave
    // beside empty.json expects 2, though that file alone gives 1, and a plug-in that cannot be
    // loaded is reported instead of the refused TCP address given with it.
    const Case cases[] = {
        {"unknown option", {"--frobnicate"}, 2, "--frobnicate"},
        {"malformed command", {"--command", "106:abc"}, 2, "command 106 needs a number from 0 to 65535"},
        {"command missing its JSON", {"--command", "310"}, 2, "command 310 needs a JSON argument"},
        {"command with broken JSON", {"--command", "320:{\"signal_id\":"}, 2, "command 320: line 1, column"},
        {"command to an unknown unit", {"--command", "100", "--command-unit", "9"}, 2, "--command-unit 9"},
        {"the overview as JSON lines", {"--overview", "--json"}, 2, "--overview and --json: give one of them"},
        {"configuration not JSON", {"--config", not_json}, 1, not_json + ": line 2, column"},
        {"configuration naming no unit", {"--config", no_unit}, 1, no_unit + ": names no unit"},
        {"configuration with a data id beyond 32 bits", {"--config", big_id}, 1,
         big_id + ": unit 1: data_id 9223372036854775808 outside 0..4294967295"},
        {"configuration that is a folder", {"--config", folder}, 1, folder + ": is a folder, not a file"},
        {"configuration that never ends", {"--config", "/dev/zero"}, 1, "/dev/zero: not a regular file"},
        {"configuration missing", {"--config", folder + "/none.json"}, 1, "none.json: No such file or directory"},
        {"serial device missing", {"--rtu", "/dev/no-such-tty"}, 1, "open /dev/no-such-tty: No such file or directory"},
        {"TCP address refusing", {"--tcp", tcp}, 1, "connect " + tcp + ": Connection refused"},
        // libmodbus would set these as 9600 and say nothing.
        {"a line speed libmodbus cannot set", {"--baud", "14400"}, 2, "--baud: 14400 not in {110,300,"},
        {"a line speed below libmodbus's", {"--baud", "50"}, 2, "--baud: 50 not in {110,300,"},
        {"TCP address with a scheme", {"--tcp", "tcp://127.0.0.1:502"}, 2,
         "--tcp tcp://127.0.0.1:502: takes no scheme; write HOST:PORT, as in 127.0.0.1:502"},
        {"TCP address of IPv6 without brackets", {"--tcp", "::1:5020"}, 2, "an IPv6 address goes in brackets"},
        {"TCP address empty", {"--tcp", ""}, 2, "--tcp: empty address; expected HOST[:PORT] or PORT"},
        {"TCP port with leading zeros", {"--tcp", "localhost:0040877"}, 2,
         "--tcp localhost:0040877: port 0040877 has a leading zero"},
        {"TCP address without a host", {"--tcp", ":502"}, 2, "--tcp :502: no host before the colon"},
        {"serial device empty", {"--rtu", ""}, 2, "--rtu: empty; give a path"},
        {"dashboard address empty", {"--http", ""}, 2, "--http: empty address; expected [ADDR:]PORT"},
        {"dashboard address empty, with commands", {"--http", "", "--http-commands"}, 2,
         "--http: empty address; expected [ADDR:]PORT"},
        {"dashboard port beyond 16 bits", {"--http", "[::1]:65536"}, 2,
         "--http [::1]:65536: port 65536 outside 0..65535"},
        {"history path empty", {"--history", ""}, 2, "--history: empty; give a path"},
        {"configuration path empty", {"--config", ""}, 2, "--config: empty; give a path"},
        {"plug-in not loadable", {"--plugin", not_elf, "--tcp", tcp}, 1, "dlopen " + not_elf},
        {"plug-in without get_providers", {"--plugin", HOSTSIM_LIBRARY_PATH, "--tcp", tcp}, 1,
         "dlsym get_providers in "},
        {"simulator options with a real line", {"--tcp", tcp, "--pace"}, 2, "built-in simulated unit"},
        {"scenario not JSON", {"--scenario", bad_scenario}, 1, bad_scenario + ": line 1, column"},
        {"unknown fault", {"--fault", "gremlins:every=2"}, 2, "--fault "},
        {"a slave id twice", {"--slave", "2", "--slave", "2"}, 2, "slave 2 appears twice"},
        {"slave ids beside a configuration", {"--slave", "2", "--config", no_unit}, 2, "excludes"},
        // A page pasted as an argument is quoted by its start and its length.
        {"a number of 100 KB", {"--interval", huge}, 2, "--interval: " + huge.substr(0, 80) + "... (102400 bytes): not a duration"},
        {"a file name of 100 KB", {"--config", huge}, 1, huge.substr(0, 80) + "... (102400 bytes): "},
        {"an argument of 100 KB", {huge}, 2, "not expected: " + huge.substr(0, 80) + "... (102400 bytes) (see --help)"},
        {"a fault of 100 KB", {"--fault", huge}, 2, "unknown fault '" + huge.substr(0, 80) + "... (102400 bytes)' ("},
    };
    for (const Case& c : cases) {
        // The checks in this loop are non-fatal, so one wrong message does not hide the cases
        // after it.
        const ChildResult r = Host(c.args);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(c.exit_code, r.exit_code) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
        // Exactly one newline: a second diagnostic, or a message without its line end, fails here.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.name << ": " << r.err;
        // The bound catches a 102400-byte argument echoed in full, which the search for the
        // expected text would let through.
        EXPECT_LT(r.err.size(), 500u) << c.name;
        EXPECT_EQ("", r.out) << c.name;
    }
}

TEST_F(DeskCliTest, HelpSaysWhatRunsWithoutALineAndListsCommandsAndFaults)
{
    const ChildResult r = Host({"--help"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err);
    const std::string& help = r.out;
    // The expected text spans a line break, so wrapping the help differently fails this check even
    // with the same words.
    EXPECT_NE(std::string::npos, help.find("with neither, a\nsimulated unit built into this program")) << help;
    // The leading newline and two blanks tie an entry to the start of an indented line; a mention
    // inside another option's text does not count.
    const char* listed[] = {
        "Examples:\n  orvane-host ",
        "\n  100 ", "\n  102 ", "\n  106:N, 110:N ", "\n  310:{\"signal_id\"", "\n  320:{\"signal_id\"",
        "no-answer", "exception:every=N,code=C", "delay:every=N,ms=M", "bad-crc", "short", "wrong-slave",
        // Where an address is taken, its form and IPv6's brackets.
        "\n  --http [ADDR:]PORT ", "[::1]:502",
    };
    for (const char* text : listed) EXPECT_NE(std::string::npos, help.find(text)) << text;
    std::size_t examples = 0;
    // Counts the lines that begin with an indented orvane-host. Searching again from at + 1 steps
    // past the newline just matched, so no line is counted twice.
    for (std::size_t at = help.find("\n  orvane-host "); at != std::string::npos;
         at = help.find("\n  orvane-host ", at + 1))
        ++examples;
    EXPECT_GE(examples, 3u);
    // Exclusions are in the options' own text, not CLI11's column.
    EXPECT_EQ(std::string::npos, help.find("Excludes")) << help;
    // The other half of the check above: the exclusion must still be told, in the option's own
    // words.
    EXPECT_NE(std::string::npos, help.find("not with --tcp"));
    EXPECT_EQ(std::string::npos, help.find(" \n")) << "a line ends in a blank";

    // The subcommand prints a help text of its own, so the same layout rules are checked on it
    // again.
    const ChildResult listing = Host({"history", "--help"});
    ASSERT_EQ(0, listing.exit_code) << listing.err;
    EXPECT_EQ(std::string::npos, listing.out.find("Excludes")) << listing.out;
    EXPECT_NE(std::string::npos, listing.out.find("not with --csv")) << listing.out;
    // What it writes when asked for no format, and a few runs.
    EXPECT_NE(std::string::npos, listing.out.find("Without --json or --csv, one line per record")) << listing.out;
    EXPECT_NE(std::string::npos, listing.out.find("Examples:\n  orvane-host history ")) << listing.out;
    EXPECT_EQ(std::string::npos, listing.out.find(" \n")) << "a line ends in a blank";
}

TEST_F(DeskCliTest, BusyPortIsRefused)
{
    kelvra_sim::Simulator sim(kelvra_sim::DefaultScenario({1}), kelvra_sim::Options{});
    const std::string device = sim.OpenPty();
    sim.Start();
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // An flock belongs to the open file, so the child's separate open of the device conflicts with
    // it. LOCK_NB makes this call fail at once instead of waiting if the lock is already taken.
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));  // another master holds the line
    const ChildResult r = Host({"--rtu", device, "--cycles", "1"});
    // Closing the descriptor gives up the lock, so it has to stay open until the host has
    // finished.
    close(fd);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ("orvane-host: open " + device + ": port is in use by another program\n", r.err);
}

TEST_F(DeskCliTest, JsonOutputIsOnlyJsonAndDiagnosticsGoWhereAsked)
{
    // The data id 258 and the b_mode of 0 come back in the log line searched for below; change
    // them together.
    const std::string config =
        File("units.json", R"({"units":[{"slave":1,"data_id":258,"config":{"appSetting":{"b_mode":"0"}}}]})");
    const std::string log = dir_ / "plugin.log";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool diagnostics_on_stderr;
        bool diagnostics_in_log;
    };
    const Case cases[] = {
        {"hidden", {}, false, false},
        {"on standard error", {"--diagnostics"}, true, false},
        {"in a log file", {"--diagnostics-log", log}, false, true},
    };
    // The log case has to stay last. All cases look at the same path, and until that one runs
    // there is no file, so the stream reads as empty; a log left by an earlier case would make the
    // others find its text.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--config", config, "--json", "--cycles", "3", "--interval", "0",
                                         "--command", "106:25"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ChildResult r = Host(args);
        ASSERT_EQ(0, r.exit_code) << c.name << ": " << r.err;
        const auto lines = JsonLines(r.out);
        EXPECT_EQ(3u, Only(lines, "registers").size()) << c.name;
        ASSERT_EQ(1u, Only(lines, "command").size()) << c.name;
        // Command 106 with 25 shows up as 250 in register 26. The last of the three records is
        // read, which leaves the earlier cycles for the command to take effect.
        EXPECT_EQ(250, Only(lines, "registers").back()["registers"]["26"].asInt()) << c.name;
        // Comparing two booleans checks absence as well as presence: diagnostics showing up where
        // they were not asked for fail too.
        EXPECT_EQ(c.diagnostics_on_stderr, r.err.find("rvSize is 0") != std::string::npos) << c.name;
        std::ifstream in(log);
        const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(c.diagnostics_in_log, logged.find("InitSetting 258 b_mode_:0") != std::string::npos) << c.name;
    }
}

TEST_F(DeskCliTest, InterruptEndsCleanlyAfterTheCurrentCycle)
{
    // No --cycles is given, so the signal is what is meant to end this run; the interval of 0
    // leaves no pause between cycles.
    RunningChild host({ORVANE_HOST_PATH, "--json", "--interval", "0"});
    // Must stop the test here: kill with a pid of 0 or -1 would signal the test's own process
    // group or every process it may reach.
    ASSERT_GT(host.pid(), 0);
    // Waiting for the first record makes the signal arrive during polling and not during start-up.
    ASSERT_TRUE(host.ReadUntil("\"registers\"", std::chrono::seconds(30))) << host.out();
    ASSERT_EQ(0, kill(host.pid(), SIGINT));
    const ChildResult r = host.Finish(std::chrono::seconds(30));
    EXPECT_EQ(0, r.exit_code) << r.err;
    // Nothing cut off: every line is whole JSON and the run's summary is last.
    const auto lines = JsonLines(r.out);
    // Fatal, because back() on an empty vector or string is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().isMember("summary")) << r.out;
    // A cycle counted but not written, or written but not counted, makes the two numbers differ.
    EXPECT_EQ(Only(lines, "registers").size(), lines.back()["summary"]["completed"].asUInt());
    EXPECT_EQ('\n', r.out.back());
}

}  // namespace
}  // namespace orvane_test
