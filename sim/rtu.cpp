// RTU framing on a serial device or a pseudo-terminal. A request's length
// follows from its function code for the codes the unit implements; any
// other frame ends where the line falls silent for 3.5 characters.
#include <fcntl.h>

#include <algorithm>
#include <iterator>

#include "sim/serving.h"

namespace kelvra_sim {

namespace {

constexpr std::size_t kRtuFixedRequest = 8;    // fc 1..6: slave, fc, address, count/value, CRC
constexpr std::size_t kRtuMultipleHeader = 7;  // fc 15/16: ... quantity, byte count
constexpr std::size_t kRtuCrcBytes = 2;
// A frame whose length is known but which stops short waits this long for
// its rest before it is dropped: pty and USB adapters deliver in bursts.
constexpr Nanos kIncompleteFrameWait = 50 * kNanosPerMs;

// 0: not known yet; -1: only a silence ends it.
long RtuRequestLength(const std::vector<std::uint8_t>& buf)
{
    if (buf.size() < 2) return 0;
    switch (buf[1]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        return kRtuFixedRequest;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (buf.size() < kRtuMultipleHeader) return 0;
        return static_cast<long>(kRtuMultipleHeader + buf[kRtuMultipleHeader - 1] + kRtuCrcBytes);
    default:
        return -1;
    }
}

}  // namespace

void Simulator::OpenSerial(const std::string& device)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    if (std::find(std::begin(kBaudRates), std::end(kBaudRates), m.timing.baud) == std::end(kBaudRates))
        throw std::runtime_error("open " + device + ": unsupported baud rate " + std::to_string(m.timing.baud));
    // libmodbus opens and configures the device (raw, baud, framing); the
    // context then only lends its descriptor to our own framing.
    m.serial = modbus_new_rtu(device.c_str(), m.timing.baud, m.timing.parity, m.timing.data_bits, m.timing.stop_bits);
    if (!m.serial) throw std::runtime_error(Errno("open", device));
    if (modbus_connect(m.serial) != 0) {
        const int e = errno;
        modbus_free(m.serial);
        m.serial = nullptr;
        errno = e;
        throw std::runtime_error(Errno("open", device));
    }
    m.line_fd = modbus_get_socket(m.serial);
    fcntl(m.line_fd, F_SETFL, fcntl(m.line_fd, F_GETFL) | O_NONBLOCK);
    m.device = device;
    m.AttachUnits(false);
    m.transport = Transport::Serial;
}

void Simulator::Impl::ServeRtu()
{
    const Nanos end_of_frame = ToNanos(EndOfFrameSeconds(timing));
    std::vector<std::uint8_t> buf;
    Nanos first_byte = 0, last_byte = 0;
    bool resync = false;  // discarding until the line falls silent
    std::vector<bool> readable;
    while (!stopping) {
        Nanos now = Now();
        Nanos deadline = ApplyFeeds(now);
        const long need = RtuRequestLength(buf);
        if (resync || need < 0)
            deadline = std::min(deadline, last_byte + end_of_frame);
        else if (!buf.empty())
            deadline = std::min(deadline, last_byte + kIncompleteFrameWait);
        if (!Wait({line_fd}, deadline, &readable)) return;

        now = Now();
        if (readable[0]) {
            std::uint8_t chunk[kMaxFrame];
            ssize_t n = read(line_fd, chunk, sizeof chunk);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(Errno("read", device));
            if (n == 0 && transport == Transport::Serial) {
                errno = EIO;
                return Fail(Errno("read", device));
            }
            if (n > 0) {
                if (buf.empty()) first_byte = now;
                last_byte = now;
                if (!resync) buf.insert(buf.end(), chunk, chunk + n);
            }
        }
        if (resync) {
            if (now - last_byte >= end_of_frame) resync = false;
            continue;
        }
        // Complete frames of known length, possibly several back to back.
        for (long len = RtuRequestLength(buf); len > 0 && buf.size() >= static_cast<std::size_t>(len);
             len = RtuRequestLength(buf)) {
            std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + len);
            buf.erase(buf.begin(), buf.begin() + len);
            const bool taken = Route(frame[0], frame, first_byte, line_fd);
            first_byte = Now();
            if (!taken && !buf.empty()) {
                // What follows a frame nobody took cannot be trusted to
                // start a frame; a real slave waits for silence too.
                buf.clear();
                resync = true;
            }
        }
        if (buf.size() > kMaxFrame) {
            buf.clear();
            resync = true;
        }
        if (!buf.empty() && !readable[0]) {
            const long len = RtuRequestLength(buf);
            if (len < 0 && now - last_byte >= end_of_frame) {
                std::vector<std::uint8_t> frame;
                frame.swap(buf);
                Route(frame[0], frame, first_byte, line_fd);
            } else if (len >= 0 && now - last_byte >= kIncompleteFrameWait) {
                buf.clear();
            }
        }
    }
}

}  // namespace kelvra_sim
