#include "master/modbus_master.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <modbus/modbus.h>

#include "host/spmodbus.h"
#include "master/line_lock.h"
#include "record/address.h"

namespace master {
namespace {

// libmodbus refuses a read larger than these (EMBMDATA), so an answer always
// fits the driver's tables.
static_assert(SPModbus::kMaxReadRegisters == MODBUS_MAX_READ_REGISTERS, "register table holds a whole answer");
static_assert(SPModbus::kMaxReadBits == MODBUS_MAX_READ_BITS, "input table holds a whole answer");

// Every request the host sends: slave id, function, two 16-bit fields, CRC.
constexpr int kRequestBytes = 8;
// A unit begins its answer within this of the request's end; the rest of its
// answer window is the answer's own time on the wire.
constexpr double kAnswerStartSeconds = 0.05;
// A line that never falls silent (a unit streaming, noise) is taken as it is
// after this many rounds rather than holding the host's start for ever.
constexpr int kMaxDrainRounds = 8;

std::string Errno(int e) { return modbus_strerror(e); }

bool IsRead(Kind kind) { return kind == Kind::ReadRegisters || kind == Kind::ReadInputBits; }

void SetTimeout(_modbus* ctx, int ms)
{
    const int timeout_ms = ms > 0 ? ms : 1;
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeout_ms / 1000),
                                static_cast<uint32_t>(timeout_ms % 1000) * 1000);
}

// The line the next interrupt ends, and what it puts in the line's place:
// /dev/null, which reads as an ended stream at once. Atomics, as a signal
// handler reads them.
std::atomic<int> g_line_fd{-1};
std::atomic<int> g_ended_fd{-1};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read from a signal handler");

}  // namespace

void Interrupt()
{
    // The interrupted code reads errno after the handler returns
    // (libmodbus's select loop looks for its EINTR).
    const int saved = errno;
    g_interrupted = true;
    const int line = g_line_fd.load();
    const int ended = g_ended_fd.load();
    if (line >= 0 && ended >= 0) dup2(ended, line);
    errno = saved;
}

bool Interrupted() { return g_interrupted.load(); }

void InterruptLine(int fd)
{
    if (fd >= 0 && g_ended_fd.load() < 0) g_ended_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    g_line_fd = fd;
}

std::string Exchange::What() const
{
    switch (kind) {
    case Kind::ReadRegisters:
        return "read of registers " + std::to_string(addr) + ".." + std::to_string(addr + count - 1);
    case Kind::ReadInputBits:
        return "read of inputs " + std::to_string(addr) + ".." + std::to_string(addr + count - 1);
    case Kind::WriteRegister:
        // As it goes on the wire: a set point below zero is its
        // two's-complement register value, the same as any plain command's.
        return "write of register " + std::to_string(addr) + " := " + std::to_string(static_cast<uint16_t>(value));
    case Kind::WriteBit:
        return "write of coil " + std::to_string(addr) + " := " + (value != 0 ? "1" : "0");
    }
    return "request";
}

std::string ErrorWords(int error) { return Errno(error); }

std::string Words(const Failure& f)
{
    switch (f.fault) {
    case Fault::NoAnswer:
        return "no answer (timeout " + std::to_string(f.timeout_ms) + " ms)";
    case Fault::ExceptionAnswer: {
        // libmodbus has a text for most exception codes; for the others (0,
        // 9) it falls back to strerror's "Unknown error 112345678".
        const std::string text = modbus_strerror(f.error);
        if (text == std::strerror(f.error))
            return "exception answer (code " + std::to_string(f.error - MODBUS_ENOBASE) + ")";
        return "exception answer (" + text + ")";
    }
    case Fault::BrokenAnswer:
        return "broken answer (" + Errno(f.error) + ")";
    case Fault::AnswerNotTaken:
        return "an answer the driver did not take";
    case Fault::LineLost:
        // The line's own note says why, once.
        return "line lost";
    case Fault::Other:
        break;
    }
    return Errno(f.error);
}

Failure Exchange::Failed(int timeout_ms) const
{
    Failure f;
    f.error = error;
    if (ok)
        f.fault = Fault::AnswerNotTaken;
    else if (error == ETIMEDOUT) {
        f.fault = Fault::NoAnswer;
        f.timeout_ms = timeout_ms;
    } else if (error >= MODBUS_ENOBASE && error < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX)
        f.fault = Fault::ExceptionAnswer;
    else if (error == EMBBADCRC || error == EMBBADDATA || error == EMBBADEXC || error == EMBBADSLAVE)
        f.fault = Fault::BrokenAnswer;
    else if (LineLost())
        f.fault = Fault::LineLost;
    else
        f.fault = Fault::Other;
    return f;
}

std::string Exchange::Why(int timeout_ms) const
{
    if (ok) return "ok";
    const Failure f = Failed(timeout_ms);
    // A write's failure on a lost line reads as libmodbus says it, as before.
    if (f.fault == Fault::LineLost) return Errno(error);
    return Words(f);
}

bool Exchange::LineLost() const { return LineLostError(error); }

bool LineLostError(int error)
{
    switch (error) {
    case EIO:  // the far end of a tty closed, or its adapter went
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE:       // the connection is gone
    case ECONNRESET:  // also libmodbus's word for an end of stream
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

Master::Master(const Line& line) : line_(line)
{
    if (line.rtu.empty() == line.tcp.empty()) throw Error("give either a serial device or a TCP address");
    Open();
}

Master::~Master() { Close(); }

void Master::Open()
{
    try {
        if (line_.tcp.empty())
            OpenRtu();
        else
            OpenTcp();
    } catch (...) {
        Close();
        throw;
    }
}

void Master::OpenTcp()
{
    kelvra::Address address;
    try {
        address = kelvra::ParseAddress("tcp", line_.tcp);
    } catch (const kelvra::AddressError& e) {
        throw Error(e.what());
    }
    const std::string& host = address.host;
    const std::string port = std::to_string(address.port);
    // The _pi context resolves the name with getaddrinfo and tries each
    // address in turn, IPv6 as well as IPv4.
    _modbus* ctx = modbus_new_tcp_pi(host.c_str(), port.c_str());
    if (ctx == nullptr) throw Error("tcp " + line_.tcp + ": " + Errno(errno));
    // The connect waits for at most one response time-out.
    SetTimeout(ctx, line_.timeout_ms);
    if (modbus_connect(ctx) == -1) {
        const int e = errno;
        modbus_free(ctx);
        // libmodbus reports a name it cannot resolve as a refused
        // connection; the resolver says what is wrong with it.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (found != nullptr) freeaddrinfo(found);
        if (rc != 0 && rc != EAI_SYSTEM) throw Error("connect " + line_.tcp + ": " + gai_strerror(rc));
        throw Error("connect " + line_.tcp + ": " + Errno(e));
    }
    Opened(ctx);
}

void Master::OpenRtu()
{
    const std::string& device = line_.rtu;
    if (line_.parity != 'N' && line_.parity != 'E' && line_.parity != 'O')
        throw Error(device + ": parity must be N, E or O");
    lock_fd_ = LockSerialLine(device);
    pty_ = IsPseudoTerminal(lock_fd_);
    if (pty_) UnsettlePty(lock_fd_);
    tcgetattr(lock_fd_, &found_);
    _modbus* ctx = modbus_new_rtu(device.c_str(), line_.baud, line_.parity, line_.data_bits, line_.stop_bits);
    if (ctx == nullptr) throw Error(device + ": " + Errno(errno));
    if (modbus_connect(ctx) == -1) {
        const int e = errno;
        modbus_free(ctx);
        throw Error("open " + device + ": " + Errno(e));
    }
    Opened(ctx);
    if (!line_.fresh) SettleAtOpen();
    line_.fresh = false;
    // TIOCEXCL also keeps programs off that take no lock (anyone but root).
    // Not on a pty: the simulator holds its other side open, so the flag
    // would outlive a master that was killed and refuse every later one.
    if (!pty_) ioctl(modbus_get_socket(ctx_), TIOCEXCL);
    SetTimeout(ctx_, line_.timeout_ms);
}

void Master::Opened(_modbus* ctx)
{
    ctx_ = ctx;
    clean_ = false;
    if (g_ended_fd.load() < 0) g_ended_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    g_line_fd = modbus_get_socket(ctx_);
}

void Master::Close()
{
    if (ctx_ != nullptr) {
        // From here on an interrupt leaves the descriptor alone: it may be
        // another file's soon.
        g_line_fd = -1;
        if (Interrupted() && line_.tcp.empty()) tcsetattr(lock_fd_, TCSANOW, &found_);
        // Exclusive mode belongs to the device, so the lock's descriptor
        // clears it too, also once an interrupt has put /dev/null in the
        // line's place.
        if (line_.tcp.empty() && !pty_) ioctl(lock_fd_ >= 0 ? lock_fd_ : modbus_get_socket(ctx_), TIOCNXCL);
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
    if (lock_fd_ >= 0) {
        close(lock_fd_);
        lock_fd_ = -1;
    }
}

bool Master::Reopen()
{
    Close();
    // Nothing asked for on the old line goes out on the new one.
    queue_.clear();
    settle_ = false;
    try {
        Open();
    } catch (const Error&) {
        // Still gone; the loss was reported when it went.
        return false;
    }
    lost_ = 0;
    return true;
}

void Master::Attach(SPModbus& device, int slave) { slaves_[&device] = slave; }

void Master::Queue(SPModbus& device, Kind kind, int addr, int n) { queue_.push_back({&device, kind, addr, n}); }

void Master::read_registers(SPModbus& device, int addr, int count) { Queue(device, Kind::ReadRegisters, addr, count); }
void Master::read_input_bits(SPModbus& device, int addr, int count) { Queue(device, Kind::ReadInputBits, addr, count); }
void Master::write_register(SPModbus& device, int addr, int value) { Queue(device, Kind::WriteRegister, addr, value); }
void Master::write_bit(SPModbus& device, int addr, int value) { Queue(device, Kind::WriteBit, addr, value); }

void Master::SettleAtOpen()
{
    // A host killed in the middle of an exchange leaves its request with the
    // unit, whose answer may come after this host has opened the line and
    // would be taken for the answer to this one's first request. Let the line
    // fall silent for as long as an answer to any request can take, the
    // longest frame RTU allows, and drop what came.
    const double window =
        kelvra::ExchangeSeconds(kRequestBytes, MODBUS_RTU_MAX_ADU_LENGTH, line_.Timing()) + kAnswerStartSeconds;
    const int window_ms = std::min(line_.timeout_ms, static_cast<int>(std::ceil(window * 1000.0)));
    const int fd = modbus_get_socket(ctx_);
    for (int round = 0; round < kMaxDrainRounds && !Interrupted(); ++round) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, window_ms);
        if (rc == 0) break;
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) modbus_flush(ctx_);
    }
}

void Master::Settle()
{
    // A unit that answered late, or a frame that broke off, may still be
    // talking. Let the line fall silent for a whole time-out before the next
    // request, or that answer would be taken for the next one's.
    constexpr int kMaxRounds = 8;
    const int fd = modbus_get_socket(ctx_);
    for (int round = 0; round < kMaxRounds && !Interrupted(); ++round) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, line_.timeout_ms);
        if (rc == 0) return;
        if (rc < 0 && errno != EINTR) return;
        modbus_flush(ctx_);
    }
}

Exchange Master::CutShort(Exchange ex, SPModbus& device)
{
    ex.ok = false;
    ex.error = EINTR;
    ex.payload_result = -1;
    clean_ = false;
    device.on_error();
    return ex;
}

Exchange Master::RunOne()
{
    if (queue_.empty()) return Exchange{};
    const Queued q = queue_.front();
    queue_.pop_front();
    Exchange ex = Asked(q);

    if (ctx_ == nullptr) {
        // The line could not be opened again yet.
        ex.error = EBADF;
        q.device->on_error();
        return ex;
    }
    if (Interrupted()) return CutShort(ex, *q.device);
    if (settle_) {
        settle_ = false;
        Settle();
        if (Interrupted()) return CutShort(ex, *q.device);
    }
    const auto started = std::chrono::steady_clock::now();
    modbus_set_slave(ctx_, ex.slave);
    // Whatever a late or broken answer, or a line just opened, left on the
    // line must not be taken for the answer to this request. After a whole
    // answer there is nothing to discard, and a poll cycle saves four
    // system calls.
    if (!clean_) modbus_flush(ctx_);
    clean_ = true;
    errno = 0;
    const int rc = Send(q);
    ex.error = rc == -1 ? errno : 0;
    // libmodbus takes a read that meets the end of the file for a reset
    // connection; on a tty that is its far end having closed, which the
    // kernel reports as EIO to the next write.
    if (ex.error == ECONNRESET && line_.tcp.empty()) ex.error = EIO;
    ex.ok = rc != -1;
    ex.elapsed = std::chrono::steady_clock::now() - started;
    // Whatever libmodbus made of the line swapped under it is no answer; an
    // answer taken whole before the swap stands.
    if (!ex.ok && Interrupted()) return CutShort(ex, *q.device);
    Take(ex, q, rc);
    return ex;
}

Exchange Master::Asked(const Queued& q) const
{
    Exchange ex;
    ex.device = q.device;
    ex.kind = q.kind;
    ex.addr = q.addr;
    (IsRead(q.kind) ? ex.count : ex.value) = q.n;
    const auto slave = slaves_.find(q.device);
    ex.slave = slave == slaves_.end() ? 1 : slave->second;
    return ex;
}

int Master::Send(const Queued& q)
{
    switch (q.kind) {
    case Kind::ReadRegisters:
        return modbus_read_registers(ctx_, q.addr, q.n, q.device->tab_registers);
    case Kind::ReadInputBits:
        return modbus_read_input_bits(ctx_, q.addr, q.n, q.device->tab_bits);
    case Kind::WriteRegister:
        // The register holds 16 bits; a signed value from the driver is sent
        // as its two's-complement bits.
        return modbus_write_register(ctx_, q.addr, static_cast<uint16_t>(q.n));
    case Kind::WriteBit:
        return modbus_write_bit(ctx_, q.addr, q.n != 0 ? 1 : 0);
    }
    return -1;
}

void Master::Take(Exchange& ex, const Queued& q, int rc)
{
    if (!ex.ok) {
        clean_ = false;
        // A line that is gone has nothing more to say.
        if (ex.LineLost())
            lost_ = ex.error;
        else
            settle_ = true;
        q.device->on_error();
    } else if (IsRead(q.kind)) {
        const auto table = q.kind == Kind::ReadRegisters ? SPModbus::TAB_REGISTERS : SPModbus::TAB_BITS;
        ex.payload_result = q.device->process_payload(table, static_cast<unsigned>(rc));
    }
}

}  // namespace master
