// The kelvra-sim tool as a child process: its readiness line, a master over
// the pty and over TCP, a clean stop on SIGTERM, and its usage and open
// errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;

// kelvra-sim with its stdout and stderr on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        args.insert(args.begin(), KELVRA_SIM_PATH);
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line on stdout, or "" when none comes in time.
    std::string ReadyLine() {
        std::string line;
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    // Exit status once it has ended (bounded), -1 if it does not.
    int Wait() {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        while (std::chrono::steady_clock::now() < give_up) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Everything it wrote to fd (call after Wait).
    static std::string Drain(int fd) {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    std::string Stdout() const { return Drain(out_); }
    std::string Stderr() const { return Drain(err_); }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int out_ = -1, err_ = -1;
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

TEST(SimTool, DurationEndsTheRun) {
    Child sim({"--duration", "0.2"});
    EXPECT_EQ(LastWord(sim.ReadyLine()).rfind("/dev/", 0), 0u);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimTool, BadOptionsAndOpenFailuresSayWhyInOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // all of stderr, without the newline
    };
    const Case cases[] = {
        {{"--baud", "9601"}, 2, "kelvra-sim: --baud: 9601 not in {1200,2400,4800,9600,19200,38400,57600,115200,230400}"},
        {{"--parity", "X"}, 2, "kelvra-sim: --parity: X not in {N,E,O}"},
        {{"--slave", "0"}, 2, "kelvra-sim: --slave: Value 0 not in range 1 to 247"},
        {{"--slave", "3", "--slave", "3"}, 2, "kelvra-sim: --slave 3 given twice"},
        {{"--pty", "--tcp", "5020"}, 2, "kelvra-sim: --pty excludes --tcp"},
        {{"--tcp", "10.0.0.1:502"}, 2, "kelvra-sim: --tcp 10.0.0.1:502: expected PORT or 127.0.0.1:PORT (loopback only)"},
        {{"--fault", "delay:every=0"}, 2, "kelvra-sim: --fault delay:every=0: delay: every must be 1 or more"},
        {{"--bogus"}, 2, "kelvra-sim: The following argument was not expected: --bogus"},
        {{"--rtu", "/dev/ttyUSB9"}, 1, "kelvra-sim: open /dev/ttyUSB9: No such file or directory"},
        {{"--scenario", "/nonexistent/s.json"}, 1, "kelvra-sim: /nonexistent/s.json: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Child sim(c.args);
        EXPECT_EQ(sim.Wait(), c.status);
        EXPECT_EQ(sim.Stderr(), c.message + "\n");
        EXPECT_EQ(sim.Stdout(), "");
    }
}

}  // namespace
