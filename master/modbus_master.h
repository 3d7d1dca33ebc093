// The host's Modbus master on libmodbus: the wire behind the stand-in host's
// requests. A driver issues a request from inside a call into the plug-in;
// the master only queues it there, and the host's own loop performs it later
// with RunOne, fills the driver's table and calls process_payload, exactly
// one request at a time, as the gateway host does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include <termios.h>

#include "hostsim/hostsim.h"
#include "record/line_timing.h"

struct _modbus;
class SPModbus;

namespace master {

// Where and how the line runs. Exactly one of rtu and tcp is set.
struct Line {
    std::string rtu;  // serial device, e.g. /dev/ttyUSB0
    std::string tcp;  // HOST:PORT, a name or an address; [IPV6]:PORT
    int baud = 9600;
    char parity = 'E';  // N, E or O
    int data_bits = 8;
    int stop_bits = 1;
    int timeout_ms = 500;  // response time-out
    // Nobody has used the line before this host (the pty of a unit this
    // process started): no other host's late answer can be on it, and the
    // wait for silence at open is skipped.
    bool fresh = false;

    kelvra::LineTiming Timing() const { return {baud, parity, data_bits, stop_bits}; }
};

enum class Kind { ReadRegisters, ReadInputBits, WriteRegister, WriteBit };

// Why an exchange, or a unit's cycle, came to nothing: a value every view
// takes as it is, with words made from it only where a person reads them.
// The names are the `reason` label's values on /metrics and the --json
// lines' "reason_kind".
enum class Fault : std::uint8_t {
    NoAnswer,         // the unit said nothing within the time-out
    ExceptionAnswer,  // the unit refused the request
    BrokenAnswer,     // a frame that broke off or failed its CRC
    AnswerNotTaken,   // an answer the driver did not take
    LineLost,         // the line itself went: every unit on it misses
    Other,            // whatever else the system says
};
inline constexpr std::array<const char*, 6> kFaultNames = {
    "no_answer", "exception_answer", "broken_answer", "answer_not_taken", "line_lost", "other",
};
constexpr const char* Name(Fault f) { return kFaultNames[static_cast<std::size_t>(f)]; }

// A fault with what its words need.
struct Failure {
    Fault fault = Fault::Other;
    int error = 0;       // errno as libmodbus left it; 0 where none
    int timeout_ms = 0;  // NoAnswer: how long the host waited
};
// "no answer (timeout 500 ms)", "exception answer (Illegal data address)",
// "line lost"...
std::string Words(const Failure& failure);
// An errno as libmodbus words it ("Input/output error", "Invalid CRC").
std::string ErrorWords(int error);

// One request as performed on the wire.
struct Exchange {
    SPModbus* device = nullptr;
    int slave = 0;
    Kind kind = Kind::ReadRegisters;
    int addr = 0;
    int count = 0;  // reads: how many values
    int value = 0;  // writes: the value written
    bool ok = false;
    int error = 0;            // errno as libmodbus left it, when !ok
    int payload_result = -1;  // what process_payload returned; -1: not called
    std::chrono::steady_clock::duration elapsed{};

    // "read of registers 0..19", "write of register 26 := 210", "write of coil 41 := 1".
    std::string What() const;
    // Why it failed, as a value; !ok only.
    Failure Failed(int timeout_ms) const;
    // "ok", or the failure's words.
    std::string Why(int timeout_ms) const;
    // The line itself failed (LineLostError), not the unit.
    bool LineLost() const;
};

// An errno that says the line itself failed (the far end of the tty closed,
// the adapter went, the connection dropped), not the unit: every later
// exchange would fail the same way until the line is opened again.
bool LineLostError(int error);

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// For a signal handler that stops the host: ends the exchange under way at
// once, whatever the response time-out, and fails every later one at once
// (errno EINTR), for the rest of the process. libmodbus goes back to waiting
// when a signal interrupts it, so the line's descriptor is swapped for one
// that reads as ended; the exchange is then cut short, not failed, and the
// line is not taken for lost. Async-signal-safe.
void Interrupt();
bool Interrupted();

class Master final : public hostsim::Transport {
public:
    // Opens and configures the line; throws Error with one line naming the
    // device ("open /dev/ttyUSB0: No such file or directory", "open
    // /dev/ttyUSB0: port is in use by another program").
    explicit Master(const Line& line);
    ~Master() override;
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    // Requests of this driver go to this slave (unit id over TCP).
    void Attach(SPModbus& device, int slave);

    void read_registers(SPModbus& device, int addr, int count) override;
    void read_input_bits(SPModbus& device, int addr, int count) override;
    void write_register(SPModbus& device, int addr, int value) override;
    void write_bit(SPModbus& device, int addr, int value) override;

    bool Pending() const { return !queue_.empty(); }
    // Performs the oldest queued request. A read's answer fills the driver's
    // table and goes to process_payload; a time-out, an exception answer or
    // a broken frame goes to the driver's on_error instead, and the cycle
    // rests there. A write's answer goes nowhere.
    Exchange RunOne();

    const Line& line() const { return line_; }
    // "/dev/ttyUSB0" or "127.0.0.1:502", as given.
    const std::string& Where() const { return line_.rtu.empty() ? line_.tcp : line_.rtu; }

    // Set once an exchange found the line gone; cleared by a Reopen that
    // succeeds.
    bool Lost() const { return lost_ != 0; }
    // The errno that found it gone.
    int LostError() const { return lost_; }
    // Closes the line and opens it again as at the start (reconnects over
    // TCP). False while it cannot be opened.
    bool Reopen();

private:
    struct Queued {
        SPModbus* device;
        Kind kind;
        int addr;
        int n;
    };
    void Queue(SPModbus& device, Kind kind, int addr, int n);
    void Settle();
    void SettleAtOpen();
    void Open();
    void OpenTcp();
    void OpenRtu();
    void Close();
    void Opened(_modbus* ctx);
    Exchange CutShort(Exchange ex, SPModbus& device);
    // RunOne's steps: the exchange as the driver asked for it, the request
    // on the wire (libmodbus's result), and what its outcome does to the
    // line and the driver.
    Exchange Asked(const Queued& q) const;
    int Send(const Queued& q);
    void Take(Exchange& ex, const Queued& q, int rc);

    Line line_;
    _modbus* ctx_ = nullptr;
    int lock_fd_ = -1;  // serial line: the descriptor holding the lock
    // The serial line's settings as libmodbus found them, to put back when an
    // interrupt has taken libmodbus's own descriptor from under it.
    termios found_{};
    bool pty_ = false;
    int lost_ = 0;  // the errno that found the line gone
    // Nothing can be left on the line: the last exchange took its answer
    // whole. Set false by an open and by every failed exchange.
    bool clean_ = false;
    // A failed exchange leaves the line to fall silent before the next
    // request, not before its failure is told: a unit that stops answering
    // is reported at the time-out.
    bool settle_ = false;
    std::map<const SPModbus*, int> slaves_;
    std::deque<Queued> queue_;
};

}  // namespace master
