// Modbus TCP on a loopback port: the MBAP header's length frames each
// request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sim/serving.h"

namespace kelvra_sim {

std::string Simulator::ListenTcp(int port)
{
    Impl& m = *impl_;
    m.CheckUnopened();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    if (port < 0 || port > 65535) throw std::runtime_error("listen " + where + ": port outside 0..65535");
    m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m.listen_fd < 0) throw std::runtime_error(Errno("listen", where));
    const int on = 1;
    setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m.listen_fd, 1) != 0)
        throw std::runtime_error(Errno("listen", where));
    socklen_t len = sizeof addr;
    getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m.device = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    m.AttachUnits(true);
    m.transport = Transport::Tcp;
    return m.device;
}

void Simulator::Impl::ServeTcp()
{
    std::vector<std::uint8_t> buf;
    std::vector<bool> readable;
    while (!stopping) {
        const Nanos deadline = ApplyFeeds(Now());
        if (client_fd < 0) {
            if (!Wait({listen_fd}, deadline, &readable)) return;
            if (!readable[0]) continue;
            client_fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            buf.clear();
            continue;
        }
        if (!Wait({client_fd}, deadline, &readable)) return;
        if (!readable[0]) continue;
        std::uint8_t chunk[kMaxFrame];
        ssize_t n = recv(client_fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n > 0) buf.insert(buf.end(), chunk, chunk + n);
        bool drop = n <= 0;
        while (!drop && buf.size() >= kMbapHeader) {
            const std::size_t length = (static_cast<std::size_t>(buf[4]) << 8) | buf[5];
            const std::size_t total = kMbapUnitId + length;
            // A protocol id other than Modbus, or a length no ADU has,
            // means the stream has lost its framing; only a new
            // connection restores it.
            if (buf[2] != 0 || buf[3] != 0 || length < 2 || total > kMaxFrame) {
                drop = true;
                break;
            }
            if (buf.size() < total) break;
            std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + static_cast<long>(total));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
            Route(frame[kMbapUnitId], frame, Now(), client_fd);
        }
        if (drop) {
            close(client_fd);
            client_fd = -1;
        }
    }
}

}  // namespace kelvra_sim
