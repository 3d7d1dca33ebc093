// The line under scan and its probes. The reads go through libmodbus, as
// the host's do; libmodbus has no call for function 43/14, whose answer's
// length only its own objects tell, so that request is sent raw and its
// answer framed here.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <boost/crc.hpp>
#include <modbus/modbus.h>

#include "desk/scan_parts.h"
#include "master/line_lock.h"
#include "master/modbus_master.h"
#include "record/address.h"
#include "record/kelvra_record.h"
#include "record/line_timing.h"

namespace desk::scan {

namespace {

constexpr int kProbeFirst = kelvra::kRegisterBlocks[0].first;
constexpr int kProbeCount = kelvra::kRegisterBlocks[0].count;
static_assert(kProbeFirst == 0 && kProbeCount == 20, "the probe is the driver's first read");

// Function 43, MEI type 14: read device identification; read code 1, the
// basic objects (vendor, product code, revision) from object 0.
constexpr unsigned char kFcDeviceId = 0x2B;
constexpr unsigned char kMeiDeviceId = 0x0E;
constexpr unsigned char kBasicObjects = 0x01;
constexpr unsigned char kObjectVendor = 0x00;
constexpr unsigned char kObjectProduct = 0x01;
constexpr unsigned char kObjectRevision = 0x02;
constexpr unsigned char kMoreFollows = 0xFF;
// A unit that says more follows is asked again from where it stopped, at
// most this often.
constexpr int kIdentityRounds = 4;
constexpr unsigned char kExceptionBit = 0x80;
constexpr std::size_t kMbapHeader = 7;
// After a garbled answer the line is let fall silent for one time-out, at
// most this many times, before the next probe.
constexpr int kDrainRounds = 4;

void SetTimeouts(_modbus* ctx, int ms)
{
    const auto s = static_cast<uint32_t>(ms / 1000), us = static_cast<uint32_t>(ms % 1000) * 1000;
    modbus_set_response_timeout(ctx, s, us);
    // An answer that stops halfway waits no longer than a silent unit.
    modbus_set_byte_timeout(ctx, s, us);
}

bool Garbling(int e)
{
    return e == EMBBADCRC || e == EMBBADDATA || e == EMBBADEXC || e == EMBBADSLAVE || e == EMBMDATA;
}

std::string ExceptionWords(int code)
{
    const std::string text = modbus_strerror(MODBUS_ENOBASE + code);
    const std::string unknown = std::strerror(MODBUS_ENOBASE + code);
    return "exception " + std::to_string(code) + (text == unknown ? "" : " (" + text + ")");
}

// Why a read failed, in the words the host uses for a missed cycle.
std::string Why(int e)
{
    if (e == ETIMEDOUT) return "no answer";
    if (e >= MODBUS_ENOBASE && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) return ExceptionWords(e - MODBUS_ENOBASE);
    return modbus_strerror(e);
}

bool CrcHolds(const std::vector<unsigned char>& frame)
{
    if (frame.size() < 4) return false;
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;  // CRC-16 of Modbus RTU
    crc.process_bytes(frame.data(), frame.size() - 2);
    const unsigned sum = crc.checksum();
    return frame[frame.size() - 2] == (sum & 0xFF) && frame[frame.size() - 1] == (sum >> 8);
}

// How long a 43/14 answer is once `pdu` (from the function code on) holds
// enough of it to tell; 0 while it does not.
std::size_t DeviceIdPduLength(const unsigned char* pdu, std::size_t have)
{
    if (have < 1) return 0;
    if (pdu[0] & kExceptionBit) return 2;
    constexpr std::size_t kHead = 7;  // function, MEI, read code, conformity, more, next, count
    if (have < kHead) return 0;
    std::size_t at = kHead;
    for (int i = 0; i < pdu[6]; ++i) {
        if (have < at + 2) return 0;
        at += 2 + pdu[at + 1];
    }
    return at;
}

}  // namespace

Line::Line(const Options& o) : serial_(!o.rtu.empty()), where_(serial_ ? o.rtu : o.tcp), timeout_ms_(0)
{
    if (serial_) {
        lock_fd_ = master::LockSerialLine(o.rtu);
        pty_ = master::IsPseudoTerminal(lock_fd_);
        tcgetattr(lock_fd_, &found_);
    } else {
        timeout_ms_ = o.probe_timeout_ms > 0 ? o.probe_timeout_ms : kTcpProbeTimeoutMs;
        Open();
    }
}

Line::~Line()
{
    Close();
    if (lock_fd_ >= 0) {
        // An interrupt took libmodbus's descriptor, and with it the restoring
        // of the line's settings.
        if (master::Interrupted()) tcsetattr(lock_fd_, TCSANOW, &found_);
        close(lock_fd_);
    }
}

void Line::Set(const Setting& s, int timeout_ms)
{
    setting_ = s;
    timeout_ms_ = timeout_ms;
    Close();
    Open();
}

void Line::Open()
{
    if (serial_) {
        if (pty_) master::UnsettlePty(lock_fd_);
        ctx_ = modbus_new_rtu(where_.c_str(), setting_.baud, setting_.parity, setting_.data_bits, setting_.stop_bits);
    } else {
        kelvra::Address a;
        try {
            a = kelvra::ParseAddress("--tcp", where_);
        } catch (const kelvra::AddressError& e) {
            throw master::Error(e.what());
        }
        ctx_ = modbus_new_tcp_pi(a.host.c_str(), std::to_string(a.port).c_str());
    }
    if (ctx_ == nullptr) throw master::Error(where_ + ": " + modbus_strerror(errno));
    SetTimeouts(ctx_, timeout_ms_);
    if (modbus_connect(ctx_) == -1) {
        const int e = errno;
        modbus_free(ctx_);
        ctx_ = nullptr;
        throw master::Error((serial_ ? "open " : "connect ") + where_ + ": " + modbus_strerror(e));
    }
    // Exclusive mode, as the host takes it: not on a pty, whose other side
    // outlives this program.
    if (serial_ && !pty_) ioctl(modbus_get_socket(ctx_), TIOCEXCL);
    master::InterruptLine(modbus_get_socket(ctx_));
    modbus_flush(ctx_);
}

void Line::Close()
{
    if (ctx_ == nullptr) return;
    master::InterruptLine(-1);
    if (serial_ && !pty_) ioctl(lock_fd_, TIOCNXCL);
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
}

void Line::Drain()
{
    // The rest of a garbled answer, or a late one, is not the next probe's.
    const int fd = modbus_get_socket(ctx_);
    for (int round = 0; round < kDrainRounds && !master::Interrupted(); ++round) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms_) <= 0) return;
        modbus_flush(ctx_);
    }
}

Find Line::Probe(int slave)
{
    Find f;
    f.slave = slave;
    f.serial = serial_;
    f.setting = setting_;
    if (ctx_ == nullptr || master::Interrupted()) return f;
    modbus_set_slave(ctx_, slave);
    // A late answer to the probe before must not be taken for this one's.
    modbus_flush(ctx_);
    std::vector<std::uint16_t> regs(kProbeCount);
    errno = 0;
    const int rc = modbus_read_registers(ctx_, kProbeFirst, kProbeCount, regs.data());
    const int e = rc == -1 ? errno : 0;
    if (master::Interrupted()) return f;
    if (rc == kProbeCount) {
        f.outcome = Outcome::Registers;
        f.registers = regs;
        Follow(f);
    } else if (e >= MODBUS_ENOBASE && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
        f.outcome = Outcome::Exception;
        f.exception = e - MODBUS_ENOBASE;
        f.error = ExceptionWords(f.exception);
        f.identity = Identify(slave);
    } else if (Garbling(e)) {
        f.outcome = Outcome::Garbled;
        f.error = modbus_strerror(e);
        Drain();
    } else if (master::LineLostError(e)) {
        // A TCP unit or gateway may close on a unit id it does not serve;
        // a serial line that goes has gone for the rest of the scan.
        Close();
        if (!serial_) {
            try {
                Open();
                return f;
            } catch (const master::Error&) {
                failure_ = std::string("line ") + where_ + " lost: " + modbus_strerror(e);
                return f;
            }
        }
        failure_ = "line " + where_ + " lost: " + modbus_strerror(e);
    }
    return f;
}

void Line::Follow(Find& f)
{
    // The driver's other reads, each with the time its own answer takes.
    struct Read {
        bool inputs;
        int first, count;
    };
    const Read reads[] = {{false, kelvra::kRegisterBlocks[1].first, kelvra::kRegisterBlocks[1].count},
                          {false, kelvra::kRegisterBlocks[2].first, kelvra::kRegisterBlocks[2].count},
                          {true, kelvra::kFirstInput, kelvra::kInputCount}};
    std::uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    std::uint8_t bits[MODBUS_MAX_READ_BITS];
    f.like_unit = true;
    for (const Read& r : reads) {
        if (master::Interrupted()) break;
        errno = 0;
        const int rc = r.inputs ? modbus_read_input_bits(ctx_, r.first, r.count, bits)
                                : modbus_read_registers(ctx_, r.first, r.count, regs);
        if (rc == r.count) continue;
        const int e = errno;
        f.like_unit = false;
        f.unlike = std::string("read of ") + (r.inputs ? "inputs " : "registers ") + std::to_string(r.first) + ".." +
                   std::to_string(r.first + r.count - 1) + ": " + Why(e);
        if (!(e >= MODBUS_ENOBASE && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX)) Drain();
        break;
    }
    f.identity = Identify(f.slave);
}

bool Line::ReadFrame(std::vector<unsigned char>& frame, int timeout_ms)
{
    // Whole once the header and the objects it announces are in, and (over
    // RTU) the CRC after them.
    const int fd = modbus_get_socket(ctx_);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::size_t header = serial_ ? 1 : kMbapHeader;
    const std::size_t trailer = serial_ ? 2 : 0;
    frame.clear();
    for (;;) {
        if (frame.size() > header) {
            const std::size_t pdu = DeviceIdPduLength(frame.data() + header, frame.size() - header);
            if (pdu > 0 && frame.size() >= header + pdu + trailer) {
                frame.resize(header + pdu + trailer);
                return !serial_ || CrcHolds(frame);
            }
        }
        if (frame.size() >= MODBUS_MAX_ADU_LENGTH) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        unsigned char chunk[MODBUS_MAX_ADU_LENGTH];
        const ssize_t n = read(fd, chunk, sizeof chunk - frame.size());
        if (n <= 0) return false;
        frame.insert(frame.end(), chunk, chunk + n);
    }
}

Identity Line::Identify(int slave)
{
    Identity id;
    // The longest answer's time on the line, beyond the probe's.
    int timeout_ms = timeout_ms_;
    if (serial_) {
        const kelvra::LineTiming t = setting_.Timing();
        const int longest = static_cast<int>(std::ceil(kelvra::FrameSeconds(MODBUS_RTU_MAX_ADU_LENGTH, t) * 1000.0));
        timeout_ms = std::max(timeout_ms, longest + kTurnaroundMs);
    }
    unsigned char next = kObjectVendor;
    for (int round = 0; round < kIdentityRounds && !master::Interrupted(); ++round) {
        const unsigned char request[] = {static_cast<unsigned char>(slave), kFcDeviceId, kMeiDeviceId, kBasicObjects,
                                         next};
        modbus_flush(ctx_);
        std::vector<unsigned char> frame;
        if (modbus_send_raw_request(ctx_, request, sizeof request) == -1 || !ReadFrame(frame, timeout_ms)) {
            id.why_not = frame.empty() ? "no answer" : "a broken answer";
            Drain();
            return id;
        }
        const std::size_t header = serial_ ? 1 : kMbapHeader;
        const unsigned char* pdu = frame.data() + header;
        if (frame[header - 1] != slave || (pdu[0] & ~kExceptionBit) != kFcDeviceId) {
            id.why_not = "a broken answer";
            return id;
        }
        if (pdu[0] & kExceptionBit) {
            id.why_not = ExceptionWords(pdu[1]);
            return id;
        }
        std::size_t at = 7;
        for (int i = 0; i < pdu[6]; ++i) {
            const unsigned char object = pdu[at], len = pdu[at + 1];
            const std::string value(reinterpret_cast<const char*>(pdu + at + 2), len);
            if (object == kObjectVendor) id.vendor = value;
            if (object == kObjectProduct) id.product = value;
            if (object == kObjectRevision) id.revision = value;
            at += 2 + len;
        }
        id.given = true;
        if (pdu[4] != kMoreFollows || pdu[5] <= next) break;
        next = pdu[5];
    }
    return id;
}

}  // namespace desk::scan
