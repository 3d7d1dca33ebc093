// Modbus TCP on a loopback port (both loopbacks unless one is asked for):
// the MBAP header's length frames each request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "record/address.h"
#include "sim/serving.h"

namespace kelvra_sim {

namespace {

constexpr const char* kLoopback4 = "127.0.0.1";
constexpr const char* kLoopback6 = "::1";
// Port 0 on both loopbacks: the free port the first socket got may be taken
// on the other; try a few others before giving up.
constexpr int kFreePortTries = 8;

// A listening socket on a numeric address; -1 with errno set when it cannot
// be had.
int Listen(const std::string& address, int port)
{
    sockaddr_storage storage{};
    socklen_t len = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return errno = EINVAL, -1;
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return errno = EINVAL, -1;
        len = sizeof a;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int BoundPort(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

// The machine has no IPv6 loopback (IPv6 off, or ::1 not configured).
bool NoLoopback6(int e) { return e == EAFNOSUPPORT || e == EADDRNOTAVAIL; }

}  // namespace

std::string Simulator::ListenTcp(int port) { return ListenTcp(port, kLoopback4); }

std::string Simulator::ListenTcp(int port, const std::string& address)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    const bool both = address.empty();
    const std::string first = both ? kLoopback4 : address;
    const std::string where = kelvra::JoinHostPort(first, port);
    if (port < 0 || port > 65535) throw std::runtime_error("listen " + where + ": port outside 0..65535");
    auto line = std::make_unique<Impl::TcpLine>(m.options.tcp_idle_seconds);
    for (int attempt = 0;; ++attempt) {
        line->listen_fd = Listen(first, port);
        if (line->listen_fd < 0) throw std::runtime_error(Errno("listen", where));
        const int bound = BoundPort(line->listen_fd);
        line->device = kelvra::JoinHostPort(first, bound);
        if (!both) break;
        // A client given "localhost" or "[::1]" may try IPv6 first; a port
        // that answers only on 127.0.0.1 would refuse it.
        line->listen6_fd = Listen(kLoopback6, bound);
        if (line->listen6_fd >= 0) break;
        const int e = errno;
        if (NoLoopback6(e)) break;
        close(line->listen_fd);
        line->listen_fd = -1;
        errno = e;
        if (port != 0 || attempt + 1 == kFreePortTries)
            throw std::runtime_error(Errno("listen", kelvra::JoinHostPort(kLoopback6, bound)));
    }
    m.AttachUnits(*line);
    std::string serving = line->device;
    if (line->listen6_fd >= 0) serving += " and " + kelvra::JoinHostPort(kLoopback6, BoundPort(line->listen6_fd));
    m.line = std::move(line);
    return serving;
}

// Beyond a year is never, and keeps the deadline arithmetic in range.
Simulator::Impl::TcpLine::TcpLine(double idle_seconds)
    : idle_(idle_seconds > 0 && idle_seconds <= kMaxScenarioSeconds ? ToNanos(idle_seconds) : kNever)
{
}

Simulator::Impl::TcpLine::~TcpLine()
{
    for (const auto& c : connections_) close(c.fd);
    if (listen_fd >= 0) close(listen_fd);
    if (listen6_fd >= 0) close(listen6_fd);
}

modbus_t* Simulator::Impl::TcpLine::NewContext(const LineTiming&, int) const
{
    return modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
}

// The frame is whole already: its MBAP length framed it.
bool Simulator::Impl::TcpLine::FrameHolds(const std::vector<std::uint8_t>&) const { return true; }

void Simulator::Impl::TcpLine::Spoil(const FaultSpec& fault, std::vector<std::uint8_t>& answer) const
{
    // TCP carries no CRC; a wrong transaction id is the nearest corruption
    // a TCP master checks.
    if (fault.kind == FaultKind::BadCrc && !answer.empty()) answer[0] ^= 0xFF;
}

// A client that has gone away must cost only its connection, never the
// process a SIGPIPE.
ssize_t Simulator::Impl::TcpLine::Put(int to, const std::uint8_t* bytes, std::size_t len) const
{
    return send(to, bytes, len, MSG_NOSIGNAL);
}

bool Simulator::Impl::TcpLine::Send(Impl& m, int to, const std::vector<std::uint8_t>& answer, Nanos, std::size_t,
                                    Nanos delay)
{
    if (!m.SleepUntil(Now() + delay)) return false;
    // A client leaving is its own business: it costs its connection only.
    if (!m.WriteLine(to, answer)) answer_lost_ = true;
    return true;
}

void Simulator::Impl::TcpLine::AcceptConnections(int listening, Nanos now)
{
    for (;;) {
        const int fd = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listening socket stays readable, so
            // make room rather than spin on it.
            if ((errno == EMFILE || errno == ENFILE) && !connections_.empty()) {
                DropLongestIdle();
                continue;
            }
            return;
        }
        if (connections_.size() >= static_cast<std::size_t>(kMaxTcpConnections)) DropLongestIdle();
        connections_.push_back({fd, {}, now});
    }
}

void Simulator::Impl::TcpLine::DropLongestIdle()
{
    auto oldest = std::min_element(connections_.begin(), connections_.end(),
                                   [](const TcpConnection& a, const TcpConnection& b) { return a.last < b.last; });
    close(oldest->fd);
    connections_.erase(oldest);
}

bool Simulator::Impl::TcpLine::ReadConnection(Impl& m, TcpConnection& c)
{
    std::uint8_t chunk[kMaxFrame];
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    c.buf.insert(c.buf.end(), chunk, chunk + n);
    while (c.buf.size() >= kMbapHeader) {
        const std::size_t length = (static_cast<std::size_t>(c.buf[4]) << 8) | c.buf[5];
        const std::size_t total = kMbapUnitId + length;
        // A protocol id other than Modbus, or a length no ADU has, means
        // the stream has lost its framing; only a new connection restores
        // it.
        if (c.buf[2] != 0 || c.buf[3] != 0 || length < 2 || total > kMaxFrame) return false;
        if (c.buf.size() < total) break;
        std::vector<std::uint8_t> frame(c.buf.begin(), c.buf.begin() + static_cast<long>(total));
        c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(total));
        c.last = Now();
        answer_lost_ = false;
        m.Route(frame[kMbapUnitId], frame, c.last, c.fd);
        if (answer_lost_) return false;
    }
    return true;
}

// The stop signal's, the listening sockets' (IPv4, IPv6; -1 is never ready),
// then the connections'.
constexpr std::size_t kFirstConnection = 3;

// Every connection is polled at once, so a client that sends nothing, or half
// a request, holds up no other; each request is still answered whole before
// the next is read, as a unit with one processor would.
void Simulator::Impl::TcpLine::Watch(std::vector<pollfd>& fds, Nanos& deadline)
{
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({listen6_fd, POLLIN, 0});
    for (const auto& c : connections_) {
        fds.push_back({c.fd, POLLIN, 0});
        if (idle_ != kNever) deadline = std::min(deadline, c.last + idle_);
    }
}

bool Simulator::Impl::TcpLine::Take(Impl& m, const std::vector<pollfd>& fds)
{
    // Connections accepted now are polled from the next round on.
    const std::size_t polled = connections_.size();
    drop_.assign(polled, false);
    for (std::size_t i = 0; i < polled; ++i)
        if (fds[i + kFirstConnection].revents != 0) drop_[i] = !ReadConnection(m, connections_[i]);
    const Nanos now = Now();
    for (std::size_t i = 0; i < polled; ++i)
        if (idle_ != kNever && now - connections_[i].last >= idle_) drop_[i] = true;
    for (std::size_t i = polled; i-- > 0;) {
        if (!drop_[i]) continue;
        close(connections_[i].fd);
        connections_.erase(connections_.begin() + static_cast<long>(i));
    }
    if (fds[1].revents != 0) AcceptConnections(listen_fd, now);
    if (fds[2].revents != 0) AcceptConnections(listen6_fd, now);
    return true;
}

}  // namespace kelvra_sim
