#include "master/modbus_master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <modbus/modbus.h>

#include "host/spmodbus.h"

namespace master {
namespace {

// libmodbus refuses a read larger than these (EMBMDATA), so an answer always
// fits the driver's tables.
static_assert(SPModbus::kMaxReadRegisters == MODBUS_MAX_READ_REGISTERS, "register table holds a whole answer");
static_assert(SPModbus::kMaxReadBits == MODBUS_MAX_READ_BITS, "input table holds a whole answer");

std::string Errno(int e) { return modbus_strerror(e); }

void SplitHostPort(const std::string& text, std::string& host, int& port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw Error("tcp " + text + ": expected HOST:PORT");
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
        throw Error("tcp " + text + ": port is not a number");
    port = std::stoi(digits);
    if (port < 1 || port > 65535) throw Error("tcp " + text + ": port out of range");
}

}  // namespace

std::string Exchange::What() const
{
    switch (kind) {
    case Kind::ReadRegisters:
        return "read of registers " + std::to_string(addr) + ".." + std::to_string(addr + count - 1);
    case Kind::ReadInputBits:
        return "read of inputs " + std::to_string(addr) + ".." + std::to_string(addr + count - 1);
    case Kind::WriteRegister:
        return "write of register " + std::to_string(addr) + " := " + std::to_string(value);
    case Kind::WriteBit:
        return "write of coil " + std::to_string(addr) + " := " + std::to_string(value);
    }
    return "request";
}

std::string Exchange::Why(int timeout_ms) const
{
    if (ok) return "ok";
    if (error == ETIMEDOUT) return "no answer (timeout " + std::to_string(timeout_ms) + " ms)";
    if (error > MODBUS_ENOBASE && error <= EMBXGTAR) return "exception answer (" + Errno(error) + ")";
    if (error == EMBBADCRC || error == EMBBADDATA || error == EMBBADEXC || error == EMBBADSLAVE)
        return "broken answer (" + Errno(error) + ")";
    return Errno(error);
}

Master::Master(const Line& line) : line_(line)
{
    if (line.rtu.empty() == line.tcp.empty()) throw Error("give either a serial device or a TCP address");
    if (!line.tcp.empty()) {
        std::string host;
        int port = 0;
        SplitHostPort(line.tcp, host, port);
        ctx_ = modbus_new_tcp(host.c_str(), port);
        if (ctx_ == nullptr) throw Error("tcp " + line.tcp + ": " + Errno(errno));
        if (modbus_connect(ctx_) == -1) {
            const int e = errno;
            modbus_free(ctx_);
            throw Error("connect " + line.tcp + ": " + Errno(e));
        }
    } else {
        if (line.parity != 'N' && line.parity != 'E' && line.parity != 'O')
            throw Error(line.rtu + ": parity must be N, E or O");
        ctx_ = modbus_new_rtu(line.rtu.c_str(), line.baud, line.parity, line.data_bits, line.stop_bits);
        if (ctx_ == nullptr) throw Error(line.rtu + ": " + Errno(errno));
        if (modbus_connect(ctx_) == -1) {
            const int e = errno;
            modbus_free(ctx_);
            throw Error("open " + line.rtu + ": " + Errno(e));
        }
        // One master per line: a second host on the same port would garble
        // every frame. The lock also keeps other careful programs off it;
        // TIOCEXCL refuses later opens by anyone but root.
        const int fd = modbus_get_socket(ctx_);
        if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            const int e = errno;
            modbus_close(ctx_);
            modbus_free(ctx_);
            throw Error("open " + line.rtu + ": " +
                        (e == EWOULDBLOCK ? std::string("port is in use by another program") : std::strerror(e)));
        }
        ioctl(fd, TIOCEXCL);
    }
    const int timeout_ms = line.timeout_ms > 0 ? line.timeout_ms : 1;
    modbus_set_response_timeout(ctx_, static_cast<uint32_t>(timeout_ms / 1000),
                                static_cast<uint32_t>(timeout_ms % 1000) * 1000);
}

Master::~Master()
{
    if (ctx_ != nullptr) {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
}

void Master::Attach(SPModbus& device, int slave) { slaves_[&device] = slave; }

void Master::Queue(SPModbus& device, Kind kind, int addr, int n) { queue_.push_back({&device, kind, addr, n}); }

void Master::read_registers(SPModbus& device, int addr, int count) { Queue(device, Kind::ReadRegisters, addr, count); }
void Master::read_input_bits(SPModbus& device, int addr, int count) { Queue(device, Kind::ReadInputBits, addr, count); }
void Master::write_register(SPModbus& device, int addr, int value) { Queue(device, Kind::WriteRegister, addr, value); }
void Master::write_bit(SPModbus& device, int addr, int value) { Queue(device, Kind::WriteBit, addr, value); }

void Master::Settle()
{
    // A unit that answered late, or a frame that broke off, may still be
    // talking. Let the line fall silent for a whole time-out before the next
    // request, or that answer would be taken for the next one's.
    constexpr int kMaxRounds = 8;
    const int fd = modbus_get_socket(ctx_);
    for (int round = 0; round < kMaxRounds; ++round) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, line_.timeout_ms);
        if (rc == 0) return;
        if (rc < 0 && errno != EINTR) return;
        modbus_flush(ctx_);
    }
}

Exchange Master::RunOne()
{
    Exchange ex;
    if (queue_.empty()) return ex;
    const Queued q = queue_.front();
    queue_.pop_front();

    ex.device = q.device;
    ex.kind = q.kind;
    ex.addr = q.addr;
    const bool read = q.kind == Kind::ReadRegisters || q.kind == Kind::ReadInputBits;
    (read ? ex.count : ex.value) = q.n;
    const auto slave = slaves_.find(q.device);
    ex.slave = slave == slaves_.end() ? 1 : slave->second;

    const auto started = std::chrono::steady_clock::now();
    modbus_set_slave(ctx_, ex.slave);
    // Whatever a late or broken answer left on the line must not be taken
    // for the answer to this request.
    modbus_flush(ctx_);
    int rc = -1;
    errno = 0;
    switch (q.kind) {
    case Kind::ReadRegisters:
        rc = modbus_read_registers(ctx_, q.addr, q.n, q.device->tab_registers);
        break;
    case Kind::ReadInputBits:
        rc = modbus_read_input_bits(ctx_, q.addr, q.n, q.device->tab_bits);
        break;
    case Kind::WriteRegister:
        // The register holds 16 bits; a signed value from the driver is sent
        // as its two's-complement bits.
        rc = modbus_write_register(ctx_, q.addr, static_cast<uint16_t>(q.n));
        break;
    case Kind::WriteBit:
        rc = modbus_write_bit(ctx_, q.addr, q.n != 0 ? 1 : 0);
        break;
    }
    ex.error = rc == -1 ? errno : 0;
    ex.ok = rc != -1;
    ex.elapsed = std::chrono::steady_clock::now() - started;

    if (!ex.ok) {
        Settle();
        q.device->on_error();
    } else if (read) {
        const auto table = q.kind == Kind::ReadRegisters ? SPModbus::TAB_REGISTERS : SPModbus::TAB_BITS;
        ex.payload_result = q.device->process_payload(table, static_cast<unsigned>(rc));
    }
    return ex;
}

}  // namespace master
