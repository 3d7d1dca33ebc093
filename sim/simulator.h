// The simulated air-conditioning unit: one or more Modbus slaves on one RTU
// line (a serial device or a pseudo-terminal) or on a loopback TCP port.
// Each unit holds the unit's register map (holding registers 0..53, discrete
// inputs 34..98, the on/off coil 41) in a libmodbus mapping; libmodbus checks
// every request and builds every answer. The simulator only frames the line,
// routes each frame to its unit by slave id, lets the units' feeds change
// their values (the scenario's timed changes, or another source through the
// seam in sim/unit_feed.h), and mangles, delays or withholds answers where a
// fault says so.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/kelvra_record.h"
#include "record/line_settings.h"
#include "record/line_timing.h"
#include "record/slave_ids.h"
#include "sim/unit_feed.h"

namespace kelvra_sim {

// The unit's map, from the unit's register map in record/kelvra_record.h.
constexpr int kRegisterCount = kelvra::kUnitRegisterCount;  // holding registers 0..53
constexpr int kFirstInput = kelvra::kFirstInput;            // discrete inputs 34..98
constexpr int kInputCount = kelvra::kInputCount;
constexpr int kLastInput = kFirstInput + kInputCount - 1;
constexpr int kCoil = kelvra::kUnitCoil;
static_assert(kLastInput == 98, "the unit's inputs end at 98");

// Slave ids a Modbus RTU unit may carry.
constexpr int kFirstSlave = kelvra::kSerialSlaveIds.first;
constexpr int kLastSlave = kelvra::kSerialSlaveIds.last;

// ---- faults -----------------------------------------------------------------

enum class FaultKind { NoAnswer, Exception, Delay, BadCrc, Short, WrongSlave };
constexpr int kFaultKindCount = 6;

// "no-answer", "exception", "delay", "bad-crc", "short", "wrong-slave".
const char* FaultName(FaultKind kind);

constexpr int kDefaultExceptionCode = 4;  // SLAVE DEVICE FAILURE
constexpr int kDefaultDelayMs = 1500;     // beyond a host's usual time-out
constexpr int kShortCutBytes = 3;         // how much a short answer lacks

// A fault hits either every Nth request a unit receives (every > 0; requests
// count from 1 per unit) or every request received within [from, to) seconds
// of the simulator's start.
struct FaultSpec {
    FaultKind kind = FaultKind::NoAnswer;
    int every = 0;
    double from = 0;
    double to = 0;
    int code = kDefaultExceptionCode;  // exception: the Modbus exception code
    int delay_ms = kDefaultDelayMs;    // delay: how late the answer goes out

    bool Applies(std::uint64_t request, double seconds) const;
};

// Parses the option form "KIND:key=value,...", keys every, from, to, code, ms:
// "no-answer:every=5", "delay:from=3,to=6,ms=1500", "exception:every=4,code=2".
// Throws std::invalid_argument with a one-line reason.
FaultSpec ParseFault(const std::string& text);
// --help's paragraph on --fault, under this heading; both tools that take
// the option print it.
std::string FaultHelp(const std::string& heading);

// ---- scenario ---------------------------------------------------------------

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A timed change to a unit: a value set once at `at` seconds, or, when every
// is above zero, a register drifting by `step` at at, at+every, at+2*every ...
// up to and including `until`. A drift counts from the value the register
// holds when it begins: at time t it holds that value plus step times the
// steps due by t, wrapped to 16 bits.
//
// Times are bounded so that no clock arithmetic can overflow and no drift can
// outpace the serving thread.
constexpr double kMaxScenarioSeconds = 365.0 * 24 * 3600;  // at, every, until
constexpr double kLeastEverySeconds = 0.001;
struct Change {
    enum class Target { Register, Input, Coil };
    Target target = Target::Register;
    int address = 0;  // register or input address; kCoil for the coil
    double at = 0;
    int value = 0;
    int step = 0;
    double every = 0;
    double until = 0;
};

struct Unit {
    int slave = kFirstSlave;
    std::array<std::uint16_t, kRegisterCount> registers{};
    std::array<bool, kInputCount> inputs{};
    bool coil = false;
    std::vector<Change> changes;
    std::vector<FaultSpec> faults;
};

struct Scenario {
    std::vector<Unit> units;
};

// Reads a scenario file. Every error, syntactic or not, throws ScenarioError
// "PATH: line L, column C: what" (without a position when the file cannot be
// read at all: "PATH: No such file or directory").
Scenario LoadScenario(const std::string& path);
// The same for text already read; `name` stands for the path in errors.
Scenario ParseScenario(const std::string& text, const std::string& name);
// One unit of DefaultUnit values per slave id; throws ScenarioError for an id
// outside 1..247 or a duplicated id.
Scenario DefaultScenario(const std::vector<int>& slaves);
// A unit running quietly: return air 23.5 C, humidity 48.0 %, set points
// 23.0 C / 25.0 C, unit on. The meanings are examples for the desk, not the
// unit's documented map; see kDefaultRegisters in scenario.cpp.
Unit DefaultUnit(int slave);

// The scenario's timed changes as a feed (see sim/unit_feed.h); the
// Simulator makes one itself, so this is for a feed built around them.
std::unique_ptr<UnitFeed> MakeScenarioFeed(const Scenario& scenario);

// ---- line timing ------------------------------------------------------------

using kelvra::CharacterBits;
using kelvra::CharacterSeconds;
using kelvra::ExchangeSeconds;
using kelvra::FrameSeconds;
using kelvra::LineTiming;

// The silence after which a frame of unknown length counts as ended:
// 3.5 characters, but at least 2 ms, as fast lines are not timed that finely.
double EndOfFrameSeconds(const LineTiming& line);

// ---- the simulator ----------------------------------------------------------

constexpr double kDefaultTcpIdleSeconds = 60;
// Connections served at once over TCP; one more closes the longest idle.
constexpr int kMaxTcpConnections = 256;

struct Options {
    bool pace = false;  // time every exchange as on a real line at `baud`
    int baud = 9600;
    char parity = 'E';
    int data_bits = 8;
    int stop_bits = 1;
    std::vector<FaultSpec> faults;  // for every unit, beside its scenario's own
    // TCP: a connection without a whole request for this long is closed
    // (0: never). Long enough for a host polling once a minute.
    double tcp_idle_seconds = kDefaultTcpIdleSeconds;
    // One line per request the line carries besides.
    bool log_requests = false;
    // One line per injected fault or serving error, without a newline.
    // Empty: "kelvra-sim: ..." lines on stderr.
    std::function<void(const std::string&)> log;

    LineTiming Timing() const { return {baud, parity, data_bits, stop_bits}; }
};

class Simulator {
public:
    // Throws ScenarioError for a scenario without units or with a slave id
    // twice or out of range.
    Simulator(Scenario scenario, Options options);
    ~Simulator();  // stops and joins
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Exactly one of these before Start. Failures throw std::runtime_error
    // with one line naming the device: "open /dev/ttyUSB9: No such file or
    // directory".
    std::string OpenPty();                       // the slave device a master opens
    void OpenSerial(const std::string& device);  // at Options' baud and framing
    std::string ListenTcp(int port);             // 127.0.0.1 only; 0 picks a port; "127.0.0.1:PORT"
    // On the loopback address given (127.0.0.1 or ::1), or with "" on both
    // (::1 where the machine has it): "127.0.0.1:PORT and [::1]:PORT".
    std::string ListenTcp(int port, const std::string& address);

    // Another source of the units' values beside the scenario's changes
    // (sim/unit_feed.h). Before Start only; feeds apply in the order added,
    // after the scenario's own.
    void AddFeed(std::unique_ptr<UnitFeed> feed);

    void Start();  // serves on its own thread; scenario time starts now
    void Stop();   // idempotent

    // Why serving ended early ("read /dev/ttyUSB0: Input/output error"),
    // or "" while it runs or after a plain Stop.
    std::string Failure() const;

    // Thread-safe views of a unit's state. An unknown slave or an address
    // outside the unit's map throws std::out_of_range.
    std::uint16_t Register(int slave, int address) const;
    bool Input(int slave, int address) const;
    bool Coil(int slave) const;
    void SetRegister(int slave, int address, std::uint16_t value);
    void SetInput(int slave, int address, bool on);
    // Requests the unit received with a good CRC and has answered or faulted
    // (counted once the answer, if any, is on the line).
    std::uint64_t Requests(int slave) const;
    std::uint64_t Faults(FaultKind kind) const;

    std::vector<int> Slaves() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvra_sim
