// The simulated unit on a real line: an in-process Simulator on a
// pseudo-terminal (and once on 127.0.0.1) against a libmodbus master.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using kelvra_sim::FaultKind;
using kelvra_sim::Simulator;

// Answers that do arrive get all the time a checked (valgrind) run needs;
// only a request expected to go unanswered gets the short time-out.
constexpr int kPatientMs = 3000;
// A test that expects silence waits this long in full, so the value adds directly to the running
// time.
constexpr int kImpatientMs = 300;
constexpr int kLateMs = 600;  // a delay fault just beyond the short time-out
// An upper bound that is spent in full only when a condition does not come true; otherwise the
// wait ends within about one kPollEvery of the event.
constexpr auto kPollFor = 10s;
constexpr auto kPollEvery = 20ms;

// Polls a condition that another thread or the passing of time brings about. The condition may run
// many times, so it must bear repeating; several callers send a fresh request on each try. The
// steady clock keeps the limit independent of changes to the system time.
bool Eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + kPollFor;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) return true;
        std::this_thread::sleep_for(kPollEvery);
    }
    // One last try after the deadline, for a condition that came true during the final sleep or on
    // a machine so slow that the loop ended early.
    return done();
}

// libmodbus takes seconds and microseconds apart and refuses a microsecond part of a full second
// or more, hence the split: 3000 ms becomes 3 and 0, 300 ms becomes 0 and 300000. The byte
// time-out is set as well because it governs the gaps inside an answer, which the response
// time-out does not.
void SetTimeout(modbus_t* ctx, int ms) {
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
    modbus_set_byte_timeout(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
}

// A libmodbus master on the device or port the simulator serves.
class Master {
public:
    static Master Rtu(const std::string& device, int slave) {
        return Master(modbus_new_rtu(device.c_str(), 9600, 'E', 8, 1), slave);
    }
    static Master Tcp(const std::string& where, int unit) {
        const auto colon = where.rfind(':');
        return Master(modbus_new_tcp(where.substr(0, colon).c_str(), std::stoi(where.substr(colon + 1))), unit);
    }
    // Takes over the context and leaves the other master with null, so that its destructor does
    // nothing. Without that a connection would be closed and freed twice when masters move into a
    // vector or are handed on.
    Master(Master&& other) noexcept : ctx(other.ctx) { other.ctx = nullptr; }
    ~Master() {
        // Null after a move. The close comes first because freeing a libmodbus context does not
        // close its connection.
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }

    // The values read, or empty with the errno libmodbus left.
    std::vector<uint16_t> Registers(int addr, int n, int* error = nullptr) {
        std::vector<uint16_t> v(static_cast<std::size_t>(n));
        // Cleared first, because a call that succeeds leaves errno alone and *error would then
        // report some earlier failure.
        errno = 0;
        // Anything but the full count gives an empty vector, so a caller can tell failure by the
        // size and does not mistake the zeros it was filled with for values read.
        if (modbus_read_registers(ctx, addr, n, v.data()) != n) v.clear();
        if (error) *error = errno;
        return v;
    }
    std::vector<uint8_t> Inputs(int addr, int n, int* error = nullptr) {
        std::vector<uint8_t> v(static_cast<std::size_t>(n));
        errno = 0;
        if (modbus_read_input_bits(ctx, addr, n, v.data()) != n) v.clear();
        if (error) *error = errno;
        return v;
    }

    // Open to the tests, which call libmodbus directly for writes, coils and raw frames. The
    // master still owns it, so a test must not free it.
    modbus_t* ctx;

private:
    // Connects at once, with the patient time-outs as the starting state. The checks are EXPECT
    // and not ASSERT because ASSERT returns from the function, which a constructor does not allow.
    Master(modbus_t* c, int slave) : ctx(c) {
        EXPECT_NE(ctx, nullptr);
        modbus_set_slave(ctx, slave);
        SetTimeout(ctx, kPatientMs);
        EXPECT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
    }
};

// Drops the log lines so that expected faults do not clutter the test output. A test that wants to
// see them puts its own function in log afterwards.
kelvra_sim::Options Quiet() {
    kelvra_sim::Options o;
    o.log = [](const std::string&) {};
    return o;
}

// The units differ wherever both set a value, so an answer from the wrong one is noticed: register
// 0 holds 11 and 22, register 1 holds 235 and 199. Registers left out keep their defaults, such as
// 230 in register 26 of slave 2.
constexpr const char* kTwoUnits = R"({"units": [
    {"slave": 1, "registers": {"0": 11, "1": 235, "2": 480, "19": 1900, "26": 230, "29": 250, "53": 5300},
     "inputs": {"34": 1, "60": 0, "98": 1}, "coil": 1},
    {"slave": 2, "registers": {"0": 22, "1": 199}, "inputs": {"60": 1}, "coil": 0}]})";

// A running simulator on a pseudo-terminal. The device is opened before Start, and its name is
// what a master connects to. The options are taken by value, so a test can go on using its own
// copy.
struct OnPty {
    explicit OnPty(const char* scenario, kelvra_sim::Options o = Quiet())
        : sim(kelvra_sim::ParseScenario(scenario, "test.json"), std::move(o)) {
        device = sim.OpenPty();
        sim.Start();
    }
    Simulator sim;
    std::string device;
};

// Reads the first and last element of the register and input ranges, where a shift by one in the
// address mapping would show. The two register reads, the inputs and the coil make the four
// requests counted at the end.
TEST(SimLine, ReadsGiveTheScenarioValues) {
    OnPty line(kTwoUnits);
    auto m = Master::Rtu(line.device, 1);
    const auto regs = m.Registers(0, 20);
    ASSERT_EQ(regs.size(), 20u);
    EXPECT_EQ(regs[0], 11);
    EXPECT_EQ(regs[1], 235);
    EXPECT_EQ(regs[2], 480);
    EXPECT_EQ(regs[19], 1900);
    // The block starts at 47, so index 6 is register 53, the last one. With at() a failed, empty
    // read throws and fails the test, where [] would read outside the vector.
    EXPECT_EQ(m.Registers(47, 7).at(6), 5300);
    const auto ins = m.Inputs(34, 65);
    ASSERT_EQ(ins.size(), 65u);
    EXPECT_EQ(ins[0], 1);
    EXPECT_EQ(ins[60 - 34], 0);
    EXPECT_EQ(ins[64], 1);
    uint8_t coil = 0;
    EXPECT_EQ(modbus_read_bits(m.ctx, 41, 1, &coil), 1);
    EXPECT_EQ(coil, 1);
    // Counted once the answer is on the line, which the master may read
    // before the simulator's thread gets to count it.
    EXPECT_TRUE(Eventually([&] { return line.sim.Requests(1) == 4; })) << line.sim.Requests(1);
}

// Covers the three kinds of write: one register, a block of registers and the coil. libmodbus
// returns the number of items written. The values are then checked twice, read back over the line
// and through the simulator's own views.
TEST(SimLine, WritesAreKept) {
    OnPty line(kTwoUnits);
    auto m = Master::Rtu(line.device, 1);
    ASSERT_EQ(modbus_write_register(m.ctx, 26, 210), 1) << modbus_strerror(errno);
    const uint16_t block[] = {470, 471, 472};
    ASSERT_EQ(modbus_write_registers(m.ctx, 47, 3, block), 3) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_bit(m.ctx, 41, 0), 1) << modbus_strerror(errno);
    EXPECT_EQ(m.Registers(26, 1), std::vector<uint16_t>{210});
    EXPECT_EQ(m.Registers(47, 3), (std::vector<uint16_t>{470, 471, 472}));
    uint8_t coil = 1;
    EXPECT_EQ(modbus_read_bits(m.ctx, 41, 1, &coil), 1);
    EXPECT_EQ(coil, 0);
    EXPECT_EQ(line.sim.Register(1, 26), 210);
    EXPECT_FALSE(line.sim.Coil(1));
    EXPECT_EQ(line.sim.Register(2, 26), 230) << "the other unit keeps its own";
}

TEST(SimLine, RequestsOutsideTheMapGetIllegalDataAddress) {
    OnPty line(kTwoUnits);
    auto m = Master::Rtu(line.device, 1);
    struct Case {
        const char* name;
        std::function<int(modbus_t*)> request;
    };
    // Room for the largest request in the table, even if the simulator should wrongly answer it.
    // The cases capture these buffers by reference, and their content is not looked at.
    uint16_t regs[20];
    uint8_t bits[70];
    // The ranges fail in different ways: 50..59 begins inside the map and runs out of it, 33..34
    // begins one before the first input, and 99 is one past the last. Input registers have no
    // addresses at all here, so they get the same exception and not ILLEGAL FUNCTION.
    const Case cases[] = {
        {"registers past 53", [&](modbus_t* c) { return modbus_read_registers(c, 50, 10, regs); }},
        {"input 33", [&](modbus_t* c) { return modbus_read_input_bits(c, 33, 2, bits); }},
        {"input 99", [&](modbus_t* c) { return modbus_read_input_bits(c, 99, 1, bits); }},
        {"coil 40", [&](modbus_t* c) { return modbus_read_bits(c, 40, 1, bits); }},
        {"input registers", [&](modbus_t* c) { return modbus_read_input_registers(c, 0, 1, regs); }},
        {"write register 54", [&](modbus_t* c) { return modbus_write_register(c, 54, 1); }},
        {"write coil 42", [&](modbus_t* c) { return modbus_write_bit(c, 42, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.request(m.ctx), -1);
        EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
    }
    EXPECT_EQ(m.Registers(53, 1).size(), 1u) << "the unit still answers";
}

TEST(SimLine, EachSlaveIdAnswersItsOwnAndAnAbsentOneIsSilent) {
    OnPty line(kTwoUnits);
    {
        // The inner scope closes this master before the next opens the device, so there are never
        // two readers on the line to take each other's answers.
        auto one = Master::Rtu(line.device, 1);
        EXPECT_EQ(one.Registers(0, 2), (std::vector<uint16_t>{11, 235}));
    }
    // A second master after the first has gone: the line stays usable.
    auto m = Master::Rtu(line.device, 2);
    EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{22, 199}));
    EXPECT_EQ(m.Inputs(60, 1), std::vector<uint8_t>{1});

    modbus_set_slave(m.ctx, 3);
    SetTimeout(m.ctx, kImpatientMs);
    int error = 0;
    // Slave 3 is not in the scenario. On a shared line an absent slave is known only by its
    // silence, so the master must see a time-out and not an exception.
    EXPECT_TRUE(m.Registers(0, 2, &error).empty());
    EXPECT_EQ(error, ETIMEDOUT) << modbus_strerror(error);

    modbus_set_slave(m.ctx, 1);
    SetTimeout(m.ctx, kPatientMs);
    EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{11});
    // One read by the first master and one just now. The request to slave 3 is counted for neither
    // unit, which the count of 2 for slave 2 on the next line confirms as well.
    EXPECT_TRUE(Eventually([&] { return line.sim.Requests(1) == 2; })) << line.sim.Requests(1);
    EXPECT_EQ(line.sim.Requests(2), 2u);
}

TEST(SimLine, BadCrcIsSilenceAndUnknownFunctionsEndBySilence) {
    OnPty line(kTwoUnits);
    auto m = Master::Rtu(line.device, 1);
    // Read registers 0..1 of slave 1 with its CRC spoilt: a real slave
    // drops it without a word.
    const uint8_t spoilt[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
    const int fd = modbus_get_socket(m.ctx);
    // Written straight to the descriptor, because modbus_send_raw_request would append a correct
    // CRC of its own.
    ASSERT_EQ(write(fd, spoilt, sizeof spoilt), static_cast<ssize_t>(sizeof spoilt));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kImpatientMs), 0) << "no answer to a bad CRC";
    // A frame with a bad CRC does not count as a request, so it would not move the trigger of an
    // every=N fault either.
    EXPECT_EQ(line.sim.Requests(1), 0u);

    // Function 0x41 has no length rule; the frame ends with the line's
    // silence and is answered with ILLEGAL FUNCTION.
    const uint8_t unknown[] = {0x01, 0x41};
    // The result includes the two CRC bytes that libmodbus adds to the raw request.
    ASSERT_EQ(modbus_send_raw_request(m.ctx, unknown, sizeof unknown), static_cast<int>(sizeof unknown) + 2);
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    // An exception answer over RTU has five bytes: slave, function with the top bit set, exception
    // code and two of CRC. Function 0x41 comes back as 0xC1.
    ASSERT_EQ(modbus_receive_confirmation(m.ctx, rsp), 5) << modbus_strerror(errno);
    EXPECT_EQ(rsp[1], 0x41 | 0x80);
    EXPECT_EQ(rsp[2], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{11, 235}));
}

// What comes back on the master's line within `ms`, up to `want` bytes.
std::vector<uint8_t> RawAnswer(int fd, std::size_t want, int ms) {
    std::vector<uint8_t> got;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        // Measured anew in each round, so the limit holds for the whole answer and not for each
        // piece of it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The test for left <= 0 has to come first: poll takes a negative time-out to mean waiting
        // without end.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t b[MODBUS_TCP_MAX_ADU_LENGTH];
        // Never reads past want, so the bytes of a following answer stay on the line for the next
        // call. An end of stream or an error ends the loop, and the caller gets what had arrived,
        // which may be nothing.
        const ssize_t n = read(fd, b, std::min(sizeof b, want - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

// These functions are sent as raw frames and the answers read as plain bytes, since libmodbus
// offers no call for most of them. The expected function is the request's with its top bit set:
// 0x08 gives 0x88, 0x64 gives 0xE4, and 0x83, which has it already, stays as it is.
TEST(SimLine, UnimplementedFunctionsGetIllegalFunctionOverRtu) {
    struct Case {
        const char* name;
        std::vector<uint8_t> request;  // without the CRC
        uint8_t answered_function;
    };
    const Case cases[] = {
        {"read exception status", {0x01, 0x07}, 0x87},
        // libmodbus alone would answer with its own name and version.
        {"report slave id", {0x01, 0x11}, 0x91},
        {"diagnostics with data", {0x01, 0x08, 0x00, 0x00, 0x12, 0x34}, 0x88},
        {"read device identification", {0x01, 0x2B, 0x0E, 0x01, 0x00}, 0xAB},
        {"top bit set, no data", {0x01, 0x83}, 0x83},
        {"top bit set, with data", {0x01, 0x83, 0x00, 0x00, 0x00, 0x01}, 0x83},
        {"second unit, function 100", {0x02, 0x64, 0x01}, 0xE4},
    };
    // One line serves the whole table, so a frame whose end was misjudged would upset the case
    // after it as well.
    OnPty line(kTwoUnits);
    auto m = Master::Rtu(line.device, 1);
    const int fd = modbus_get_socket(m.ctx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(modbus_send_raw_request(m.ctx, c.request.data(), static_cast<int>(c.request.size())),
                  static_cast<int>(c.request.size()) + 2);
        const auto answer = RawAnswer(fd, 5, kPatientMs);
        ASSERT_EQ(answer.size(), 5u);
        EXPECT_EQ(answer[0], c.request[0]);
        EXPECT_EQ(answer[1], c.answered_function);
        EXPECT_EQ(answer[2], MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // A request counts once its answer is on the line, which may be just
    // after the master has it.
    EXPECT_TRUE(Eventually([&] { return line.sim.Requests(1) + line.sim.Requests(2) == std::size(cases); }))
        << line.sim.Requests(1) + line.sim.Requests(2);
    // The same with its CRC spoilt is silence, as for any request.
    const uint8_t spoilt[] = {0x01, 0x08, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00};
    // Bypasses libmodbus so that the wrong CRC stays as written. The read that follows shows that
    // the dropped frame left nothing behind on the line.
    ASSERT_EQ(write(fd, spoilt, sizeof spoilt), static_cast<ssize_t>(sizeof spoilt));
    EXPECT_TRUE(RawAnswer(fd, 5, kImpatientMs).empty());
    EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{11, 235}));
}

TEST(SimLine, TruncatedBroadcastLeavesEveryUnitListening) {
    std::vector<int> all;
    // Puts a unit on each of the 247 valid ids, so that a wait served by one unit after another
    // would add up to something the master notices.
    for (int id = kelvra_sim::kFirstSlave; id <= kelvra_sim::kLastSlave; ++id) all.push_back(id);
    Simulator sim(kelvra_sim::DefaultScenario(all), Quiet());
    const std::string device = sim.OpenPty();
    sim.Start();
    auto m = Master::Rtu(device, 247);
    // Write-and-read registers to everyone, stopping after its first
    // address: each unit would wait for the missing bytes.
    const uint8_t cut[] = {0x00, MODBUS_FC_WRITE_AND_READ_REGISTERS, 0x00, 0x00};
    // Address 0 is a broadcast, which no slave answers. libmodbus adds a valid CRC, so the frame
    // is sound in itself and merely too short for its function.
    ASSERT_GT(modbus_send_raw_request(m.ctx, cut, sizeof cut), 0);
    // A master leaves a turnaround delay after a broadcast; well past the
    // line's 3.5 characters.
    std::this_thread::sleep_for(50ms);
    SetTimeout(m.ctx, 1000);
    // Asks the last unit of the list, with a shorter time-out than usual, so that units still
    // waiting for the rest of the broadcast make the read fail. 235 is the default of register 1.
    EXPECT_EQ(m.Registers(1, 1), std::vector<uint16_t>{235});
}

TEST(SimLine, ScenarioChangesShowUpOnTime) {
    // Register 1 rises by 2 at 0.1, 0.2 ... 0.5 s; input 61 marks 0.8 s,
    // well after the last step.
    OnPty line(R"({"units": [{"slave": 1, "registers": {"1": 235}, "changes": [
        {"at": 0.2, "input": 60, "value": 1},
        {"at": 0.1, "register": 1, "step": 2, "every": 0.1, "until": 0.5},
        {"at": 0.3, "coil": 41, "value": 0},
        {"at": 0.8, "input": 61, "value": 1}]}]})");
    auto m = Master::Rtu(line.device, 1);
    ASSERT_TRUE(Eventually([&] { return m.Inputs(60, 1) == std::vector<uint8_t>{1}; }));
    // Input 61 serves as a clock: once it is on, 0.8 s have passed and the other changes are due.
    // The register can then be checked without sleeping, at 235 + 5 x 2 = 245.
    ASSERT_TRUE(Eventually([&] { return m.Inputs(61, 1) == std::vector<uint8_t>{1}; }));
    EXPECT_EQ(m.Registers(1, 1), std::vector<uint16_t>{245});
    uint8_t coil = 1;
    EXPECT_EQ(modbus_read_bits(m.ctx, 41, 1, &coil), 1);
    EXPECT_EQ(coil, 0);
}

// A feed paced by the master: register 0 holds how many register reads the
// unit has answered, which a lock-step replay depends on (it must see each
// answer before the next request is served, never a cycle late).
class CountingFeed : public kelvra_sim::UnitFeed {
public:
    // The vector belongs to the test and must outlive the simulator that owns this feed.
    explicit CountingFeed(std::vector<kelvra_sim::Request>* told) : told_(told) {}
    // Writes the count so far into register 0 and asks for no wake-up by returning kNever. The
    // value is therefore current only if the simulator calls Apply before it serves a request,
    // which is what the test checks. Unit 1 must exist, as the result of Find is used unchecked.
    double Apply(double, kelvra_sim::UnitMaps& units) override {
        units.Find(1)->SetRegister(0, reads_);
        return kNever;
    }
    void Answered(const kelvra_sim::Request& r, double) override {
        told_->push_back(r);
        // An exception is recorded in the list but not counted, so a refused read does not advance
        // the replay.
        if (r.function == MODBUS_FC_READ_HOLDING_REGISTERS && !r.exception) ++reads_;
    }

private:
    std::vector<kelvra_sim::Request>* told_;
    std::uint16_t reads_ = 0;
};

TEST(SimLine, FeedIsToldEachAnswerBeforeTheNextRequest) {
    std::vector<kelvra_sim::Request> told;
    Simulator sim(kelvra_sim::ParseScenario(kTwoUnits, "test.json"), Quiet());
    const std::string device = sim.OpenPty();
    // Feeds have to be added before Start; the same call once the simulator is running throws a
    // logic_error, as checked below.
    sim.AddFeed(std::make_unique<CountingFeed>(&told));
    sim.Start();
    EXPECT_THROW(sim.AddFeed(std::make_unique<CountingFeed>(&told)), std::logic_error);
    auto m = Master::Rtu(device, 1);
    // The first read gives 0 and not the scenario's 11, because the feed has already written the
    // register. Each later read gives the number of good reads before it.
    EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{0});
    const auto block = m.Registers(0, 20);
    ASSERT_EQ(block.size(), 20u);
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{2});
    int error = 0;
    EXPECT_TRUE(m.Registers(50, 10, &error).empty());
    EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{3});  // the exception moved nothing
    // The list is filled while the simulator runs, so the test stops it before reading. That also
    // makes sure that the last answer has been reported.
    sim.Stop();
    ASSERT_EQ(told.size(), 5u);
    EXPECT_EQ(told[1].function, MODBUS_FC_READ_HOLDING_REGISTERS);
    EXPECT_EQ(told[1].slave, 1);
    EXPECT_EQ(told[1].address, 0);
    EXPECT_EQ(told[1].count, 20);
    EXPECT_TRUE(told[1].delivered);
    EXPECT_FALSE(told[1].exception);
    EXPECT_EQ(told[3].address, 50);
    EXPECT_EQ(told[3].count, 10);
    EXPECT_TRUE(told[3].exception);
}

// Runs three requests on a fresh simulator for each fault. The first must be good, the second hit,
// and the third good again, which every=2 allows because it next strikes at request 4.
TEST(SimLine, EachFaultAsTheMasterSeesItAndTheNextRequestIsAnswered) {
    struct Case {
        const char* fault;  // hits request 2 of 3
        FaultKind kind;
        int error;          // errno of the master's read
        bool late_answer;   // the answer still arrives, after the time-out
    };
    // Code 4, the default, reaches the master as EMBXSFAIL and code 6 as EMBXSBUSY. A short answer
    // looks like silence, as libmodbus waits for the rest until its time-out. The 600 ms in the
    // delay row are kLateMs, which the static_assert holds above the short time-out.
    const Case cases[] = {
        {"no-answer:every=2", FaultKind::NoAnswer, ETIMEDOUT, false},
        {"exception:every=2", FaultKind::Exception, EMBXSFAIL, false},
        {"exception:every=2,code=6", FaultKind::Exception, EMBXSBUSY, false},
        {"delay:every=2,ms=600", FaultKind::Delay, ETIMEDOUT, true},
        {"bad-crc:every=2", FaultKind::BadCrc, EMBBADCRC, false},
        {"short:every=2", FaultKind::Short, ETIMEDOUT, false},
        {"wrong-slave:every=2", FaultKind::WrongSlave, EMBBADSLAVE, false},
    };
    static_assert(kLateMs > kImpatientMs, "the late answer comes after the master gave up");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        auto options = Quiet();
        std::vector<std::string> logged;
        // Captures logged by reference, so the vector is declared before the simulator and
        // outlives it.
        options.log = [&](const std::string& line) { logged.push_back(line); };
        options.faults.push_back(kelvra_sim::ParseFault(c.fault));
        OnPty line(kTwoUnits, options);
        auto m = Master::Rtu(line.device, 1);
        EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{11, 235}));

        SetTimeout(m.ctx, kImpatientMs);
        int error = 0;
        EXPECT_TRUE(m.Registers(0, 20, &error).empty());
        EXPECT_EQ(error, c.error) << modbus_strerror(error);
        SetTimeout(m.ctx, kPatientMs);
        if (c.late_answer) {
            uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
            // Takes the late answer off the line, 5 bytes and 20 registers of two bytes each, 45
            // in all. Left there, it would be read as the answer to the third request.
            EXPECT_EQ(modbus_receive_confirmation(m.ctx, rsp), 5 + 2 * 20) << modbus_strerror(errno);
        }
        // Waits until the second request is counted and done with before the third goes out, so
        // that the two cannot overlap on the line.
        ASSERT_TRUE(Eventually([&] { return line.sim.Requests(1) == 2; }));

        EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{11, 235}));
        EXPECT_EQ(line.sim.Faults(c.kind), 1u);
        ASSERT_EQ(logged.size(), 1u);
        // Looking from the end with a limit of 0 tests for a prefix. The text after it differs
        // from fault to fault and is left open.
        EXPECT_EQ(logged[0].rfind("slave 1: request 2 (read registers 0..19): ", 0), 0u) << logged[0];
    }
}

// The span runs from 0 up to but not including 1 s, so the first read falls into it. Exceptions
// come back at once, so Eventually can keep asking until the span is over and register 0 of slave
// 2 reads 22.
TEST(SimLine, FaultSpanEndsOnTime) {
    auto options = Quiet();
    options.faults.push_back(kelvra_sim::ParseFault("exception:from=0,to=1"));
    OnPty line(kTwoUnits, options);
    auto m = Master::Rtu(line.device, 2);
    int error = 0;
    EXPECT_TRUE(m.Registers(0, 1, &error).empty());
    EXPECT_EQ(error, EMBXSFAIL);
    EXPECT_TRUE(Eventually([&] { return m.Registers(0, 1) == std::vector<uint16_t>{22}; }));
}

TEST(SimLine, PacedLineStillAnswers) {
    auto options = Quiet();
    // With pace on, answers are held to the time they would take on the line. The test asks only
    // that they still arrive whole, and leaves the timing itself to the tests of the formulas.
    options.pace = true;
    OnPty line(kTwoUnits, options);
    auto m = Master::Rtu(line.device, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Registers(0, 20).size(), 20u);
}

TEST(SimLine, TcpRoutesByUnitId) {
    Simulator sim(kelvra_sim::ParseScenario(kTwoUnits, "test.json"), Quiet());
    // Port 0 lets the system choose a free one, so tests can run side by side. The returned text
    // carries the port actually chosen.
    const std::string where = sim.ListenTcp(0);
    EXPECT_EQ(where.rfind("127.0.0.1:", 0), 0u);
    sim.Start();
    auto m = Master::Tcp(where, 2);
    EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{22, 199}));
    ASSERT_EQ(modbus_write_register(m.ctx, 29, 260), 1);
    EXPECT_EQ(sim.Register(2, 29), 260);

    modbus_set_slave(m.ctx, 7);
    SetTimeout(m.ctx, kImpatientMs);
    int error = 0;
    EXPECT_TRUE(m.Registers(0, 1, &error).empty());
    EXPECT_EQ(error, ETIMEDOUT);
    SetTimeout(m.ctx, kPatientMs);
    // Throws away anything that may still have come in for the unanswered request, before the same
    // connection is used for unit 1.
    modbus_flush(m.ctx);
    modbus_set_slave(m.ctx, 1);
    EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{11});

    // A client gone leaves the next one served.
    {
        // The move hands the connection to a master that dies at the closing brace, which closes
        // it. What remains in m holds null and does nothing when it is destroyed.
        Master gone = std::move(m);
    }
    auto next = Master::Tcp(where, 1);
    EXPECT_EQ(next.Registers(0, 1), std::vector<uint16_t>{11});
}

// A bare TCP client, for what a libmodbus master never does.
class RawClient {
public:
    explicit RawClient(const std::string& where) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~RawClient() { Close(); }
    int fd() const { return fd_; }
    void Send(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE would end the whole test program. The bytes are expected to go out in one call.
        EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // May be called twice: the descriptor is set to -1, so the destructor does not close a number
    // that may by then belong to something else.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // True once the server has closed the connection (bounded wait).
    bool ClosedByServer() {
        return Eventually([&] {
            uint8_t b[64];
            // Only an orderly close by the server gives 0. With nothing to read the call returns
            // -1 at once, and bytes that did arrive are read and dropped, so a test must fetch its
            // answers first.
            return recv(fd_, b, sizeof b, MSG_DONTWAIT) == 0;
        });
    }

private:
    int fd_ = -1;
};

// A read of register 0 for `unit`, as an MBAP frame.
std::vector<uint8_t> TcpRead(uint16_t transaction, uint8_t unit) {
    // Transaction number, protocol 0, and a length of 6 for what follows it: unit, function 3, a
    // two-byte address and a two-byte count. TcpRead(0x0200, 1) begins 02 00 00 00 00 06 01 03.
    return {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6, unit, 3, 0, 0, 0, 1};
}

// The TCP counterpart of OnPty, with the two units. The port is opened before the simulator
// starts, so a client can connect as soon as the constructor is done.
struct OnTcp {
    explicit OnTcp(kelvra_sim::Options o = Quiet()) : sim(kelvra_sim::ParseScenario(kTwoUnits, "test.json"), std::move(o)) {
        where = sim.ListenTcp(0);
        sim.Start();
    }
    Simulator sim;
    std::string where;
};

TEST(SimLine, TcpClientThatLeavesWithoutReadingCostsOnlyItsConnection) {
    OnTcp tcp;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            // Sends 20 requests of 12 bytes and closes the connection at the end of the block with
            // the answers unread. The simulator may then be writing to a client that has gone, and
            // that must not end its service to others.
            RawClient rude(tcp.where);
            std::vector<uint8_t> burst;
            for (uint16_t t = 0; t < 20; ++t) {
                const auto one = TcpRead(t, 1);
                burst.insert(burst.end(), one.begin(), one.end());
            }
            rude.Send(burst);
        }
        // Its requests were read before this client's, so the answers to the
        // client that left have been written (or given up) by now.
        auto m = Master::Tcp(tcp.where, 1);
        EXPECT_EQ(m.Registers(0, 1), std::vector<uint16_t>{11});
    }
    // An empty text means that the simulator has met no failure of its own; an answer that could
    // not be delivered does not count as one.
    EXPECT_EQ(tcp.sim.Failure(), "");
}

TEST(SimLine, TcpClientWithHalfAHeaderHoldsUpNoOneAndIsDroppedWhenIdle) {
    auto options = Quiet();
    options.tcp_idle_seconds = 1;
    OnTcp tcp(options);
    RawClient half(tcp.where);
    // Three of the seven bytes of an MBAP header, so the simulator cannot yet know how long the
    // request will be. The other client sends nothing at all, and both must run into the idle
    // limit of 1 s.
    half.Send({0, 1, 0});
    RawClient silent(tcp.where);
    auto m = Master::Tcp(tcp.where, 2);
    // Answered while both idle clients are connected, which shows that the simulator does not
    // block on one connection. Only then does the test wait for the two to be closed.
    EXPECT_EQ(m.Registers(0, 2), (std::vector<uint16_t>{22, 199}));
    EXPECT_TRUE(half.ClosedByServer());
    EXPECT_TRUE(silent.ClosedByServer());
}

TEST(SimLine, TopBitFunctionOverTcpGetsIllegalFunction) {
    OnTcp tcp;
    RawClient c(tcp.where);
    // The top bit marks an exception in an answer, so 0x83 is no valid function in a request. In
    // the reply it stays 0x83, and the length shrinks to 3 for unit, function and code.
    c.Send({0x12, 0x34, 0, 0, 0, 6, 2, 0x83, 0, 0, 0, 1});
    EXPECT_EQ(RawAnswer(c.fd(), 9, kPatientMs),
              (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 2, 0x83, MODBUS_EXCEPTION_ILLEGAL_FUNCTION}));
}

// Over TCP the MBAP length frames every request, so each code the unit does
// not serve is answered at once, whatever data follows it.
TEST(SimLine, UnimplementedFunctionsGetIllegalFunctionOverTcp) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pdu;  // unit id, function, data
    };
    const Case cases[] = {
        {"read exception status", {0x01, 0x07}},
        {"diagnostics with data", {0x01, 0x08, 0x00, 0x00, 0x12, 0x34}},
        {"get comm event counter", {0x01, 0x0B}},
        {"report slave id", {0x01, 0x11}},
        {"read file record", {0x01, 0x14, 0x07, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},
        {"read FIFO queue", {0x01, 0x18, 0x00, 0x00}},
        {"read device identification", {0x01, 0x2B, 0x0E, 0x01, 0x00}},
        {"function 0x41", {0x01, 0x41}},
        {"second unit, function 100", {0x02, 0x64, 0x01}},
        {"top bit set, no data", {0x01, 0x83}},
        {"function 0xFF", {0x02, 0xFF, 0x00}},
    };
    OnTcp tcp;
    RawClient c(tcp.where);
    // Starts with a high byte other than 0 and goes up by one per request, so an answer that drops
    // or swaps a byte of the number, or belongs to an earlier request, does not match.
    uint16_t transaction = 0x0100;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ++transaction;
        // The length counts the unit id along with function and data, and k.pdu holds all three,
        // so its size can be used as it is.
        std::vector<uint8_t> request = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0,
                                        0, 0, static_cast<uint8_t>(k.pdu.size())};
        request.insert(request.end(), k.pdu.begin(), k.pdu.end());
        c.Send(request);
        // Nine bytes: the seven of the header, the function with its top bit set and the exception
        // code. Read exception status, 0x07, comes back as 0x87, and 0xFF stays 0xFF.
        EXPECT_EQ(RawAnswer(c.fd(), 9, kPatientMs),
                  (std::vector<uint8_t>{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0,
                                        0, 3, k.pdu[0], static_cast<uint8_t>(k.pdu[1] | 0x80),
                                        MODBUS_EXCEPTION_ILLEGAL_FUNCTION}));
    }
    // The stream kept its framing: the next request is answered as ever.
    c.Send(TcpRead(0x0200, 1));
    // A length of 5 for unit, function, byte count and one register, whose value is the 11 that
    // unit 1 holds. Bytes left over from a refused request would have shifted this answer.
    EXPECT_EQ(RawAnswer(c.fd(), 11, kPatientMs), (std::vector<uint8_t>{0x02, 0x00, 0, 0, 0, 5, 1, 3, 2, 0, 11}));
    EXPECT_TRUE(Eventually([&] { return tcp.sim.Requests(1) + tcp.sim.Requests(2) == std::size(cases) + 1; }))
        << tcp.sim.Requests(1) + tcp.sim.Requests(2);
}

TEST(SimLine, FiftyTcpClientsAtOnceEachGetTheirAnswer) {
    OnTcp tcp;
    constexpr int kClients = 50;
    std::vector<Master> masters;
    // Even clients ask unit 1 and odd ones unit 2, so neighbouring connections expect different
    // values and a mix-up between them shows.
    for (int i = 0; i < kClients; ++i) masters.push_back(Master::Tcp(tcp.where, 1 + i % 2));
    // Every request is out before any answer is read.
    for (auto& m : masters) {
        const uint8_t read_two[] = {static_cast<uint8_t>(modbus_get_slave(m.ctx)), MODBUS_FC_READ_HOLDING_REGISTERS,
                                    0, 0, 0, 2};
        ASSERT_GT(modbus_send_raw_request(m.ctx, read_two, sizeof read_two), 0);
    }
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive_confirmation(masters[static_cast<std::size_t>(i)].ctx, rsp);
        // Seven bytes of header, function and byte count, then two registers of two bytes, 13 in
        // all.
        ASSERT_EQ(n, 7 + 2 + 4) << i << ": " << modbus_strerror(errno);
        // Index 10 is the low byte of the first register: header 0 to 6, function 7, byte count 8,
        // high byte 9. Both expected values, 11 and 22, fit into the low byte.
        EXPECT_EQ(rsp[10], i % 2 == 0 ? 11 : 22) << i;
        ++answered;
    }
    EXPECT_EQ(answered, kClients);
    // The last answer may be read before the simulator has counted it.
    EXPECT_TRUE(Eventually([&] { return tcp.sim.Requests(1) + tcp.sim.Requests(2) == std::uint64_t{kClients}; }))
        << tcp.sim.Requests(1) + tcp.sim.Requests(2);
}

// The simulator is not started here, so its state can be set and read without a line. The accepted
// calls use the last valid register and input, the refused ones an absent slave or an address one
// step outside the range.
TEST(SimLine, StateViewsCheckTheirArguments) {
    Simulator sim(kelvra_sim::DefaultScenario({1}), Quiet());
    sim.SetRegister(1, 53, 99);
    sim.SetInput(1, 98, true);
    EXPECT_EQ(sim.Register(1, 53), 99);
    EXPECT_TRUE(sim.Input(1, 98));
    EXPECT_THROW(sim.Register(2, 0), std::out_of_range);
    EXPECT_THROW(sim.Register(1, 54), std::out_of_range);
    EXPECT_THROW(sim.Input(1, 33), std::out_of_range);
    EXPECT_THROW(sim.SetInput(1, 99, true), std::out_of_range);
    EXPECT_THROW(sim.OpenSerial("/dev/nonexistent-tty"), std::runtime_error);
    try {
        // Called a second time for the text: EXPECT_THROW checks the type but does not hand over
        // the message. It names the device as well as the system's reason.
        sim.OpenSerial("/dev/nonexistent-tty");
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "open /dev/nonexistent-tty: No such file or directory");
    }
}

}  // namespace
