// The host's line as it is opened, lost and taken up again: a host that was
// killed must leave the line to the next one, a second host must be refused
// without disturbing the first, a line that goes away is reported once and
// polled again when it is back, and a stop or an odd answer reads as what it
// is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <modbus/modbus.h>

#include "child_process.h"
#include "desk_fixture.h"
#include "temp_dir.h"

namespace orvane_test {
namespace {

using std::chrono::seconds;

constexpr const char* kOneUnit = R"({"units":[{"slave":1,"data_id":258,"config":{"appSetting":{"b_mode":"0"}}}]})";
constexpr const char* kDefaultUnit = R"({"units":[{"slave":1}]})";

// A unit on libmodbus's own server side, on a loopback address: for what the
// simulator does not do (listen on ::1, answer an exception code it refuses
// to send). Serves one connection, each request answered from the unit's map
// or with an exception of the given code.
class LoopbackUnit {
public:
    LoopbackUnit(const char* address, int exception_code = -1) : exception_code_(exception_code)
    {
        ctx_ = modbus_new_tcp_pi(address, "0");
        map_ = modbus_mapping_new_start_address(kelvra_sim::kCoil, 1, kelvra_sim::kFirstInput, kelvra_sim::kInputCount,
                                                0, kelvra_sim::kRegisterCount, 0, 0);
        if (ctx_ == nullptr || map_ == nullptr) return;
        listen_ = modbus_tcp_pi_listen(ctx_, 1);
        if (listen_ < 0) return;
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackUnit()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        if (map_ != nullptr) modbus_mapping_free(map_);
        if (ctx_ != nullptr) modbus_free(ctx_);
    }
    LoopbackUnit(const LoopbackUnit&) = delete;
    LoopbackUnit& operator=(const LoopbackUnit&) = delete;

    int port() const { return port_; }  // 0: the address could not be bound

private:
    // Waits for fd to be readable, looking at the stop flag in between.
    bool Readable(int fd) const
    {
        for (int i = 0; i < 3000 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) return true;
        }
        return false;
    }

    void Serve()
    {
        if (!Readable(listen_)) return;
        int s = listen_;
        if (modbus_tcp_pi_accept(ctx_, &s) < 0) return;
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (Readable(modbus_get_socket(ctx_))) {
            const int n = modbus_receive(ctx_, request);
            if (n < 0) break;
            if (n == 0) continue;
            if (exception_code_ >= 0)
                modbus_reply_exception(ctx_, request, static_cast<unsigned>(exception_code_));
            else
                modbus_reply(ctx_, request, n, map_);
        }
        modbus_close(ctx_);
    }

    int exception_code_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the runner told, in order, with hooks that act on the line as events
// come: the run is driven from its own events, not from the clock.
struct Events final : desk::Observer {
    std::vector<std::string> told;  // "record 1", "missed 2: ...", and the line notes' texts
    std::vector<desk::RunTally> summaries;
    std::function<void(std::uint64_t cycle)> on_record;
    std::function<void(const std::string& text)> on_line_note;

    void Record(const desk::UnitCycle&, const desk::CycleFacts& f) override
    {
        told.push_back("record " + std::to_string(f.cycle));
        if (on_record) on_record(f.cycle);
    }
    void Missed(const desk::UnitCycle&, std::uint64_t cycle, const std::string&, const desk::Miss& why) override
    {
        told.push_back("missed " + std::to_string(cycle) + ": " + master::Words(why));
    }
    void Command(const desk::CommandFacts&) override {}
    void Summary(const desk::UnitCycle&, const desk::RunTally& t) override { summaries.push_back(t); }
    void Note(const desk::UnitCycle*, const std::string& kind, const std::string& text) override
    {
        if (kind != "line") return;
        told.push_back(text);
        if (on_line_note) on_line_note(text);
    }
};

class MasterLineTest : public DeskTest {
protected:
    void RunTold(desk::RunOptions o, Events& events, const volatile std::sig_atomic_t* stop = nullptr)
    {
        static volatile std::sig_atomic_t never = 0;
        desk::Runner runner(std::move(o), events);
        testing::internal::CaptureStdout();
        try {
            runner.Run(stop != nullptr ? stop : &never);
        } catch (...) {
            diagnostics_ = testing::internal::GetCapturedStdout();
            throw;
        }
        diagnostics_ = testing::internal::GetCapturedStdout();
    }

    static std::unique_ptr<kelvra_sim::Simulator> NewSim()
    {
        return std::make_unique<kelvra_sim::Simulator>(kelvra_sim::ParseScenario(kDefaultUnit, "test scenario"),
                                                       kelvra_sim::Options{});
    }

    // A unit served over loopback TCP, or on a pty behind `link`, and
    // started; where a host finds it.
    static std::string Serve(kelvra_sim::Simulator& sim, bool tcp, const std::string& link)
    {
        std::string where = link;
        if (tcp)
            where = sim.ListenTcp(0);
        else
            Link(sim.OpenPty(), link);
        sim.Start();
        return where;
    }

    // Points the link at a device as udev's /dev/serial/by-id links do, in
    // one step.
    static void Link(const std::string& device, const std::string& link)
    {
        const std::string fresh = link + ".new";
        ASSERT_EQ(0, symlink(device.c_str(), fresh.c_str()));
        ASSERT_EQ(0, std::rename(fresh.c_str(), link.c_str()));
    }
};

TEST_F(MasterLineTest, AHostThatWentAwayLeavesThePtyToTheNextOne)
{
    struct Case {
        const char* name;
        int signal;
    };
    // A killed host cannot put the line back; one interrupted does.
    const Case cases[] = {{"killed", SIGKILL}, {"interrupted", SIGINT}};
    for (const Case& c : cases) {
        StartSim(kDefaultUnit);
        {
            RunningChild first({ORVANE_HOST_PATH, "--rtu", device_, "--json", "--interval", "100"});
            ASSERT_TRUE(first.ReadUntil("\"registers\"", seconds(30))) << c.name << ": " << first.out();
            ASSERT_EQ(0, kill(first.pid(), c.signal));
            first.Finish(seconds(30));
        }
        const ChildResult next = RunChild({ORVANE_HOST_PATH, "--rtu", device_, "--json", "--cycles", "1"}, seconds(30));
        EXPECT_EQ(0, next.exit_code) << c.name << ": " << next.err;
        EXPECT_EQ(1u, Only(JsonLines(next.out), "registers").size()) << c.name;
        // Nor is the pty left in exclusive mode, which refuses every later
        // host but root's.
        const int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.name;
        int exclusive = -1;
        EXPECT_EQ(0, ioctl(fd, TIOCGEXCL, &exclusive)) << c.name;
        EXPECT_EQ(0, exclusive) << c.name;
        close(fd);
        sim_->Stop();
    }
}

// A host killed in the middle of an exchange leaves its request with the
// unit; the answer comes late, after the next host has opened the line. The
// unit here delays every answer, and the dead host's request is the very one
// the next host sends first, so a host that took the late answer for its own
// would read every later answer one request behind.
TEST_F(MasterLineTest, TheAnswerToADeadHostsRequestIsNotTakenByTheNext)
{
    kelvra_sim::Options options;
    options.faults.push_back(kelvra_sim::ParseFault("delay:every=1,ms=150"));
    StartSim(kDefaultUnit, options);
    constexpr int kTries = 3;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        // The dead host: its request of registers 0..19 goes out, and its end
        // of the line closes before any answer.
        modbus_t* dead = modbus_new_rtu(device_.c_str(), 9600, 'E', 8, 1);
        ASSERT_NE(nullptr, dead);
        ASSERT_EQ(0, modbus_connect(dead));
        const uint8_t read_registers[] = {1, 3, 0, 0, 0, 20};
        ASSERT_EQ(8, modbus_send_raw_request(dead, read_registers, sizeof read_registers));
        modbus_close(dead);
        modbus_free(dead);

        Events told;
        RunTold(Options(kOneUnit), told);
        EXPECT_EQ((std::vector<std::string>{"record 1"}), told.told) << "attempt " << attempt;
    }
}

TEST_F(MasterLineTest, ASecondHostIsRefusedAndTheFirstPollsOn)
{
    StartSim(kDefaultUnit);
    RunningChild first({ORVANE_HOST_PATH, "--rtu", device_, "--json", "--interval", "50"});
    ASSERT_TRUE(first.ReadUntil("\"registers\"", seconds(30))) << first.out();
    const ChildResult second = RunChild({ORVANE_HOST_PATH, "--rtu", device_, "--cycles", "1"}, seconds(30));
    EXPECT_EQ(1, second.exit_code);
    EXPECT_EQ("orvane-host: open " + device_ + ": port is in use by another program\n", second.err);
    EXPECT_EQ("", second.out);
    // The refused host never set the line up under the first one.
    const auto seen = Only(JsonLines(first.out().substr(0, first.out().rfind('\n') + 1)), "registers").size();
    // Cycles count up from 1, so the first mention of this one is its own.
    ASSERT_TRUE(first.ReadUntil("\"cycle\":" + std::to_string(seen + 3), seconds(30))) << first.out();
    EXPECT_EQ(std::string::npos, first.out().find("missed")) << first.out();
}

TEST_F(MasterLineTest, TcpTakesAHostNameOrAnAddress)
{
    sim_ = NewSim();
    const std::string where = sim_->ListenTcp(0);
    sim_->Start();
    const std::string port = where.substr(where.rfind(':') + 1);
    for (const std::string& tcp : {"localhost:" + port, "127.0.0.1:" + port}) {
        desk::RunOptions o = Options(kOneUnit);
        o.line.rtu.clear();
        o.line.tcp = tcp;
        Events told;
        EXPECT_NO_THROW(RunTold(o, told)) << tcp;
        EXPECT_EQ((std::vector<std::string>{"record 1"}), told.told) << tcp;
    }
}

TEST_F(MasterLineTest, TcpTakesTheIPv6LoopbackInBrackets)
{
    LoopbackUnit unit("::1");
    if (unit.port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
    desk::RunOptions o = Options(kOneUnit);
    o.line.rtu.clear();
    o.line.tcp = "[::1]:" + std::to_string(unit.port());
    Events told;
    EXPECT_NO_THROW(RunTold(o, told));
    EXPECT_EQ((std::vector<std::string>{"record 1"}), told.told);
}

TEST_F(MasterLineTest, TcpAddressesThatCannotBeMeantSaySo)
{
    struct Case {
        const char* tcp;
        const char* says;
    };
    const Case cases[] = {
        {"::1:502", "tcp ::1:502: an IPv6 address goes in brackets, as in [::1]:502"},
        {"[::1]", "tcp [::1]: expected [IPV6]:PORT"},
        {"[::1]502", "tcp [::1]502: expected [IPV6]:PORT"},
        {"localhost:", "tcp localhost:: no port after the colon; expected HOST:PORT"},
        {"localhost:0", "tcp localhost:0: port 0 outside 1..65535"},
        {"localhost:5o2", "tcp localhost:5o2: port 5o2 is not a number"},
    };
    for (const Case& c : cases) {
        desk::RunOptions o = Options(kOneUnit);
        o.line.rtu.clear();
        o.line.tcp = c.tcp;
        Events told;
        try {
            RunTold(o, told);
            ADD_FAILURE() << c.tcp << " was taken";
        } catch (const master::Error& e) {
            EXPECT_EQ(c.says, std::string(e.what()));
        }
    }
}

TEST_F(MasterLineTest, AnExceptionAnswerNamesItsCode)
{
    struct Case {
        int code;
        const char* reason;
    };
    const Case cases[] = {
        {0, "exception answer (code 0)"},
        {9, "exception answer (code 9)"},
        {MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "exception answer (Illegal data address)"},
        {MODBUS_EXCEPTION_GATEWAY_TARGET, "exception answer (Target device failed to respond)"},
    };
    for (const Case& c : cases) {
        LoopbackUnit unit("127.0.0.1", c.code);
        ASSERT_NE(0, unit.port());
        desk::RunOptions o = Options(kOneUnit);
        o.line.rtu.clear();
        o.line.tcp = "127.0.0.1:" + std::to_string(unit.port());
        o.line.timeout_ms = 100;
        Events told;
        RunTold(o, told);
        EXPECT_EQ((std::vector<std::string>{std::string("missed 1: ") + c.reason}), told.told) << c.code;
    }
}

TEST_F(MasterLineTest, AStopInsideAnExchangeEndsTheRunWithoutAMissedCycle)
{
    // The cycle's second request goes unanswered; the stop comes while the
    // host waits for it, as a Ctrl-C comes inside a tty write.
    kelvra_sim::Options options;
    options.faults.push_back(kelvra_sim::ParseFault("no-answer:every=2"));
    StartSim(kDefaultUnit, options);
    desk::RunOptions o = Options(kOneUnit);
    o.line.timeout_ms = 1000;
    o.cycles = 0;
    volatile std::sig_atomic_t stop = 0;
    std::thread stopper([&] {
        for (int i = 0; i < 30000 && sim_->Faults(kelvra_sim::FaultKind::NoAnswer) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = 1;
    });
    Events told;
    RunTold(o, told, &stop);
    stopper.join();
    EXPECT_EQ(1u, sim_->Faults(kelvra_sim::FaultKind::NoAnswer));
    EXPECT_TRUE(told.told.empty()) << told.told.front();
    ASSERT_EQ(1u, told.summaries.size());
    EXPECT_EQ(0u, told.summaries[0].completed);
    EXPECT_EQ(0u, told.summaries[0].missed);
}

// Ctrl-C while the host waits for an answer that will not come: the host
// ends at once, not after the response time-out, and the cycle it cut short
// is not counted. The time-out is three times the bound on the host's exit,
// so a stop that waited it out would run the child out of time.
TEST_F(MasterLineTest, AStopEndsTheWaitForAnAnswerWhateverTheTimeOut)
{
    for (const bool tcp : {false, true}) {
        const char* name = tcp ? "tcp" : "tty";
        TempDir dir;
        kelvra_sim::Options options;
        options.faults.push_back(kelvra_sim::ParseFault("no-answer:every=2"));
        auto sim = std::make_unique<kelvra_sim::Simulator>(kelvra_sim::ParseScenario(kDefaultUnit, "test scenario"),
                                                           options);
        const std::string where = Serve(*sim, tcp, dir / "ttyKELVRA");
        RunningChild host({ORVANE_HOST_PATH, tcp ? "--tcp" : "--rtu", where, "--json", "--timeout", "60000"});
        ASSERT_GT(host.pid(), 0);
        // The unit has let the cycle's second request go unanswered: the
        // host is waiting for it now.
        for (int i = 0; i < 3000 && sim->Faults(kelvra_sim::FaultKind::NoAnswer) == 0; ++i) poll(nullptr, 0, 10);
        ASSERT_EQ(1u, sim->Faults(kelvra_sim::FaultKind::NoAnswer)) << name;
        ASSERT_EQ(0, kill(host.pid(), SIGINT));
        const ChildResult r = host.Finish(seconds(20));
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(0, r.exit_code) << name << ": " << r.err;
        EXPECT_EQ("", r.err) << name;
        const auto lines = JsonLines(r.out);
        EXPECT_TRUE(Only(lines, "missed").empty()) << name << ": " << r.out;
        const auto summary = Only(lines, "summary");
        ASSERT_EQ(1u, summary.size()) << name << ": " << r.out;
        EXPECT_EQ(0u, summary[0]["summary"]["completed"].asUInt()) << name;
        EXPECT_EQ(0u, summary[0]["summary"]["missed"].asUInt()) << name;
        EXPECT_EQ(1u, sim->Faults(kelvra_sim::FaultKind::NoAnswer)) << name;
    }
}

TEST_F(MasterLineTest, ALineThatGoesAwayIsReportedOnceAndPolledAgainWhenItIsBack)
{
    for (const bool tcp : {false, true}) {
        const char* name = tcp ? "tcp" : "tty";
        TempDir dir;
        const std::string link = dir / "ttyKELVRA";
        std::unique_ptr<kelvra_sim::Simulator> sim = NewSim();
        const std::string where = Serve(*sim, tcp, link);
        desk::RunOptions o = Options(kOneUnit);
        (tcp ? o.line.tcp : o.line.rtu) = where;
        (tcp ? o.line.rtu : o.line.tcp).clear();
        o.cycles = 5;
        o.reopen_ms = 50;
        // The unit is back before the next round falls due, so the round
        // the line went in is the one lost.
        o.interval_ms = 300;
        Events told;
        // The unit goes away after the first cycle and is back, on the same
        // port or behind the same link, once the host has said it lost it.
        told.on_record = [&](std::uint64_t cycle) {
            if (cycle == 1) sim.reset();
        };
        told.on_line_note = [&](const std::string& text) {
            if (text.find(" lost: ") == std::string::npos) return;
            sim = NewSim();
            if (tcp)
                sim->ListenTcp(std::stoi(where.substr(where.rfind(':') + 1)));
            else
                Link(sim->OpenPty(), link);
            sim->Start();
        };
        RunTold(o, told);
        ASSERT_EQ(7u, told.told.size()) << name;
        EXPECT_EQ("record 1", told.told[0]) << name;
        if (tcp) {
            // Whether the reset or the end of the stream is seen first.
            EXPECT_EQ(0u, told.told[1].find("line " + where + " lost: ")) << told.told[1];
            EXPECT_NE(std::string::npos, told.told[1].find("; reconnecting every 50 ms")) << told.told[1];
        } else {
            EXPECT_EQ("line " + where + " lost: Input/output error; reopening every 50 ms", told.told[1]);
        }
        // The round the line was lost in is the unit's missed cycle, told
        // after the line's note that explains it.
        EXPECT_EQ("missed 2: line lost", told.told[2]) << name;
        EXPECT_EQ("line " + where + " back after 1 cycle", told.told[3]) << name;
        EXPECT_EQ((std::vector<std::string>{"record 3", "record 4", "record 5"}),
                  std::vector<std::string>(told.told.begin() + 4, told.told.end()))
            << name;
        ASSERT_EQ(1u, told.summaries.size()) << name;
        EXPECT_EQ(4u, told.summaries[0].completed) << name;
        EXPECT_EQ(1u, told.summaries[0].missed) << name;
        EXPECT_EQ(1u, told.summaries[0].lost_to_line) << name;
    }
}

TEST_F(MasterLineTest, ALineThatStaysAwayIsReportedOnceAndItsCyclesCounted)
{
    for (const bool tcp : {false, true}) {
        const char* name = tcp ? "tcp" : "tty";
        TempDir dir;
        const std::string link = dir / "ttyKELVRA";
        std::unique_ptr<kelvra_sim::Simulator> sim = NewSim();
        const std::string where = Serve(*sim, tcp, link);
        desk::RunOptions o = Options(kOneUnit);
        (tcp ? o.line.tcp : o.line.rtu) = where;
        (tcp ? o.line.rtu : o.line.tcp).clear();
        o.cycles = 20;
        o.reopen_ms = 20;
        Events told;
        // As an adapter that is unplugged: the device and its link go.
        told.on_record = [&](std::uint64_t cycle) {
            if (cycle != 1) return;
            sim.reset();
            if (!tcp) unlink(link.c_str());
        };
        RunTold(o, told);
        ASSERT_EQ(21u, told.told.size()) << name << ": " << told.told.back();
        EXPECT_EQ(0u, told.told[1].find("line " + where + " lost: ")) << told.told[1];
        // Every round after it a missed cycle of its own, for the same reason.
        for (std::uint64_t cycle = 2; cycle <= 20; ++cycle)
            EXPECT_EQ("missed " + std::to_string(cycle) + ": line lost", told.told[cycle]) << name;
        ASSERT_EQ(1u, told.summaries.size()) << name;
        EXPECT_EQ(1u, told.summaries[0].completed) << name;
        EXPECT_EQ(19u, told.summaries[0].missed) << name;
        EXPECT_EQ(19u, told.summaries[0].lost_to_line) << name;
    }
}

TEST_F(MasterLineTest, AHostWhoseLineVanishedStopsCleanlyOnCtrlC)
{
    for (const bool tcp : {false, true}) {
        const char* name = tcp ? "tcp" : "tty";
        TempDir dir;
        const std::string link = dir / "ttyKELVRA";
        std::unique_ptr<kelvra_sim::Simulator> sim = NewSim();
        const std::string where = Serve(*sim, tcp, link);
        RunningChild host({ORVANE_HOST_PATH, tcp ? "--tcp" : "--rtu", where, "--json", "--interval", "0"});
        ASSERT_TRUE(host.ReadUntil("\"registers\"", seconds(30))) << name << ": " << host.out();
        // The far end vanishes mid-run, and with it the link.
        sim.reset();
        if (!tcp) unlink(link.c_str());
        ASSERT_TRUE(host.ReadUntil(" lost: ", seconds(30))) << name << ": " << host.out();
        ASSERT_EQ(0, kill(host.pid(), SIGINT));
        const ChildResult r = host.Finish(seconds(30));
        EXPECT_EQ(0, r.signal) << name;
        EXPECT_EQ(0, r.exit_code) << name << ": " << r.err;
        const auto lines = JsonLines(r.out);
        EXPECT_EQ(1u, Only(lines, "note").size()) << name << ": " << r.out;
        const auto missed = Only(lines, "missed");
        for (const Json::Value& m : missed) EXPECT_EQ("line lost", m["reason"].asString()) << name << ": " << m;
        const auto summary = Only(lines, "summary");
        ASSERT_EQ(1u, summary.size()) << name << ": " << r.out;
        EXPECT_GE(summary[0]["summary"]["lost_to_line"].asUInt(), 1u) << name;
        EXPECT_EQ(summary[0]["summary"]["missed"].asUInt(), summary[0]["summary"]["lost_to_line"].asUInt()) << name;
        EXPECT_EQ(summary[0]["summary"]["missed"].asUInt(), missed.size()) << name;
    }
}

}  // namespace
}  // namespace orvane_test
