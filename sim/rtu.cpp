// RTU framing on a serial device or a pseudo-terminal. A request's length
// follows from its function code for the codes the unit implements; any
// other frame ends where the line falls silent for 3.5 characters.
#include <fcntl.h>

#include <algorithm>
#include <iterator>

#include <boost/crc.hpp>

#include "sim/serving.h"

namespace kelvra_sim {

namespace {

constexpr std::size_t kRtuFixedRequest = 8;    // fc 1..6: slave, fc, address, count/value, CRC
constexpr std::size_t kRtuMultipleHeader = 7;  // fc 15/16: ... quantity, byte count
constexpr std::size_t kRtuCrcBytes = 2;
constexpr std::size_t kRtuLeastFrame = 4;  // slave, function, CRC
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
    if (!kelvra::IsLineSpeed(m.timing.baud))
        throw std::runtime_error("open " + device + ": unsupported baud rate " + std::to_string(m.timing.baud));
    auto line = std::make_unique<Impl::RtuLine>(m.timing);
    // libmodbus opens and configures the device (raw, baud, framing); the
    // context then only lends its descriptor to our own framing.
    line->serial =
        modbus_new_rtu(device.c_str(), m.timing.baud, m.timing.parity, m.timing.data_bits, m.timing.stop_bits);
    if (!line->serial) throw std::runtime_error(Errno("open", device));
    if (modbus_connect(line->serial) != 0) {
        const int e = errno;
        modbus_free(line->serial);
        line->serial = nullptr;
        errno = e;
        throw std::runtime_error(Errno("open", device));
    }
    line->fd = modbus_get_socket(line->serial);
    fcntl(line->fd, F_SETFL, fcntl(line->fd, F_GETFL) | O_NONBLOCK);
    line->device = device;
    m.AttachUnits(*line);
    m.line = std::move(line);
}

Simulator::Impl::RtuLine::RtuLine(const LineTiming& timing)
    : timing_(timing), end_of_frame_(ToNanos(EndOfFrameSeconds(timing)))
{
}

Simulator::Impl::RtuLine::~RtuLine()
{
    if (serial) {
        modbus_close(serial);  // restores the device's settings and closes it
        modbus_free(serial);
    } else if (fd >= 0) {
        close(fd);
    }
    if (pty_slave_fd >= 0) close(pty_slave_fd);
}

modbus_t* Simulator::Impl::RtuLine::NewContext(const LineTiming& timing, int slave) const
{
    modbus_t* ctx = modbus_new_rtu("/dev/null", timing.baud, timing.parity, timing.data_bits, timing.stop_bits);
    if (ctx) modbus_set_slave(ctx, slave);
    return ctx;
}

bool Simulator::Impl::RtuLine::FrameHolds(const std::vector<std::uint8_t>& frame) const
{
    if (frame.size() < kRtuLeastFrame) return false;
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;  // CRC-16 of Modbus RTU
    crc.process_bytes(frame.data(), frame.size() - 2);
    const unsigned sum = crc.checksum();
    return frame[frame.size() - 2] == (sum & 0xFF) && frame[frame.size() - 1] == (sum >> 8);
}

void Simulator::Impl::RtuLine::Spoil(const FaultSpec& fault, std::vector<std::uint8_t>& answer) const
{
    if (fault.kind == FaultKind::BadCrc && !answer.empty()) answer.back() ^= 0xFF;
}

ssize_t Simulator::Impl::RtuLine::Put(int to, const std::uint8_t* bytes, std::size_t len) const
{
    return write(to, bytes, len);
}

bool Simulator::Impl::RtuLine::Send(Impl& m, int to, const std::vector<std::uint8_t>& answer, Nanos arrival,
                                    std::size_t request_bytes, Nanos delay)
{
    Nanos deliver = Now();
    if (m.options.pace) {
        const double c = CharacterSeconds(timing_);
        const Nanos quiet = last_delivery_ + ToNanos(3.5 * c);
        const Nanos begun = std::max(arrival, quiet);
        deliver = begun + ToNanos((static_cast<double>(request_bytes) + 3.5 + static_cast<double>(answer.size())) * c);
    }
    deliver += delay;
    if (!m.SleepUntil(deliver)) return false;
    std::vector<std::uint8_t> received = answer;
    if (garble_) Garble(received);
    // A line that takes no answer is the simulator's to report.
    if (!m.WriteLine(to, received)) m.Log(Errno("write", device));
    last_delivery_ = deliver;
    return true;
}

void Simulator::Impl::RtuLine::Watch(std::vector<pollfd>& fds, Nanos& deadline)
{
    if (resync_ || RtuRequestLength(buf_) < 0)
        deadline = std::min(deadline, last_byte_ + end_of_frame_);
    else if (!buf_.empty())
        deadline = std::min(deadline, last_byte_ + kIncompleteFrameWait);
    fds.push_back({fd, POLLIN, 0});
}

bool Simulator::Impl::RtuLine::Take(Impl& m, const std::vector<pollfd>& fds)
{
    const Nanos now = Now();
    const bool readable = fds[1].revents != 0;
    if (readable && !ReadLine(m, now)) return false;
    if (resync_) {
        if (now - last_byte_ >= end_of_frame_) resync_ = false;
        return true;
    }
    RouteWholeFrames(m);
    if (buf_.size() > kMaxFrame) {
        buf_.clear();
        resync_ = true;
    }
    if (!buf_.empty() && !readable) EndAtSilence(m, now);
    return true;
}

bool Simulator::Impl::RtuLine::ReadLine(Impl& m, Nanos now)
{
    std::uint8_t chunk[kMaxFrame];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
        m.Fail(Errno("read", device));
        return false;
    }
    if (n == 0 && serial) {
        errno = EIO;
        m.Fail(Errno("read", device));
        return false;
    }
    if (n > 0) {
        if (buf_.empty()) first_byte_ = now;
        last_byte_ = now;
        if (!resync_) buf_.insert(buf_.end(), chunk, chunk + n);
    }
    return true;
}

// Complete frames of known length, possibly several back to back.
void Simulator::Impl::RtuLine::RouteWholeFrames(Impl& m)
{
    for (long len = RtuRequestLength(buf_); len > 0 && buf_.size() >= static_cast<std::size_t>(len);
         len = RtuRequestLength(buf_)) {
        std::vector<std::uint8_t> frame(buf_.begin(), buf_.begin() + len);
        buf_.erase(buf_.begin(), buf_.begin() + len);
        const bool taken = Hears(m, frame) && m.Route(frame[0], frame, first_byte_, fd);
        first_byte_ = Now();
        if (!taken && !buf_.empty()) {
            // What follows a frame nobody took cannot be trusted to
            // start a frame; a real slave waits for silence too.
            buf_.clear();
            resync_ = true;
        }
    }
}

void Simulator::Impl::RtuLine::EndAtSilence(Impl& m, Nanos now)
{
    const long len = RtuRequestLength(buf_);
    if (len < 0 && now - last_byte_ >= end_of_frame_) {
        std::vector<std::uint8_t> frame;
        frame.swap(buf_);
        if (Hears(m, frame)) m.Route(frame[0], frame, first_byte_, fd);
    } else if (len >= 0 && now - last_byte_ >= kIncompleteFrameWait) {
        buf_.clear();
    }
}

}  // namespace kelvra_sim
