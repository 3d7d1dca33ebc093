// Modbus TCP on a loopback port: the MBAP header's length frames each
// request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "sim/serving.h"

namespace kelvra_sim {

std::string Simulator::ListenTcp(int port)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535) throw std::runtime_error("listen " + where + ": port outside 0..65535");
    m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m.listen_fd < 0) throw std::runtime_error(Errno("listen", where));
    const int on = 1;
    setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m.listen_fd, SOMAXCONN) != 0)
        throw std::runtime_error(Errno("listen", where));
    socklen_t len = sizeof addr;
    getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m.device = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    m.AttachUnits(true);
    m.transport = Transport::Tcp;
    return m.device;
}

void Simulator::Impl::AcceptConnections(Nanos now)
{
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listening socket stays readable, so
            // make room rather than spin on it.
            if ((errno == EMFILE || errno == ENFILE) && !connections.empty()) {
                DropLongestIdle();
                continue;
            }
            return;
        }
        if (connections.size() >= static_cast<std::size_t>(kMaxTcpConnections)) DropLongestIdle();
        connections.push_back({fd, {}, now});
    }
}

void Simulator::Impl::DropLongestIdle()
{
    auto oldest = std::min_element(connections.begin(), connections.end(),
                                   [](const TcpConnection& a, const TcpConnection& b) { return a.last < b.last; });
    close(oldest->fd);
    connections.erase(oldest);
}

bool Simulator::Impl::ReadConnection(TcpConnection& c)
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
        answer_lost = false;
        Route(frame[kMbapUnitId], frame, c.last, c.fd);
        if (answer_lost) return false;
    }
    return true;
}

// Every connection is polled at once, so a client that sends nothing, or half
// a request, holds up no other; each request is still answered whole before
// the next is read, as a unit with one processor would.
void Simulator::Impl::ServeTcp()
{
    // Beyond a year is never, and keeps the deadline arithmetic in range.
    const double idle_seconds = options.tcp_idle_seconds;
    const Nanos idle = idle_seconds > 0 && idle_seconds <= kMaxScenarioSeconds ? ToNanos(idle_seconds) : kNever;
    std::vector<pollfd> fds;  // the stop signal's, the listening socket's, then the connections'
    std::vector<bool> drop;
    while (!stopping) {
        Nanos deadline = ApplyFeeds(Now());
        fds.clear();
        fds.push_back({});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const auto& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            if (idle != kNever) deadline = std::min(deadline, c.last + idle);
        }
        if (!WaitAll(fds, deadline)) return;

        // Connections accepted now are polled from the next round on.
        const std::size_t polled = connections.size();
        drop.assign(polled, false);
        for (std::size_t i = 0; i < polled; ++i)
            if (fds[i + 2].revents != 0) drop[i] = !ReadConnection(connections[i]);
        const Nanos now = Now();
        for (std::size_t i = 0; i < polled; ++i)
            if (idle != kNever && now - connections[i].last >= idle) drop[i] = true;
        for (std::size_t i = polled; i-- > 0;) {
            if (!drop[i]) continue;
            close(connections[i].fd);
            connections.erase(connections.begin() + static_cast<long>(i));
        }
        if (fds[1].revents != 0) AcceptConnections(now);
    }
}

}  // namespace kelvra_sim
