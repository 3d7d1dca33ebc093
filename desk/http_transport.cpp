// The listener and the connections' lifecycle: each connection accepted
// within the limits and given to a plain session, every one ended at a stop
// whatever its client does, and the events handed to the open streams.
#include "desk/http_transport.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desk/http_event_stream.h"
#include "desk/http_loop.h"
#include "desk/http_session.h"
#include "record/address.h"

namespace desk {

namespace {

// The kernel's send buffer of each connection, kept small so that a stuck
// browser shows within a second or two, not after megabytes of autotuned
// buffer.
constexpr int kSendBufferBytes = 128 * 1024;
// accept() out of files or memory is tried again after this, not at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Stop() lets the loop close its connections for this long, then ends it.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

// accept() out of files or memory: errno values, which is all accept()
// gives.
bool OutOfResources(const beast::error_code& ec)
{
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

void HttpTransport::Impl::Accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (closing || ec == net::error::operation_aborted) return;
        if (OutOfResources(ec)) {
            accept_pause.expires_after(kAcceptPause);
            accept_pause.async_wait([this](beast::error_code e) {
                if (!e && !closing) Accept();
            });
            return;
        }
        if (!ec) Admit(std::move(socket));
        Accept();
    });
}

void HttpTransport::Impl::Admit(tcp::socket socket)
{
    if (sessions.size() + stream_sessions.size() >= kMaxConnections) {
        // A client that trickles its body holds a slot as one that trickles
        // its header does: either gives way to a new connection.
        const auto idle = std::find_if(sessions.begin(), sessions.end(), [](const HttpSession* s) {
            return s->phase() == HttpSession::Phase::Header || s->phase() == HttpSession::Phase::Body;
        });
        if (idle == sessions.end()) {
            beast::error_code ec;
            socket.close(ec);
            return;
        }
        (*idle)->Close();
    }
    beast::error_code ec;
    socket.set_option(net::socket_base::send_buffer_size(kSendBufferBytes), ec);
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpSession>(*this, std::move(socket))->Start();
}

void HttpTransport::Impl::CloseAll()
{
    closing = true;
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    // Close() may end a session, which leaves its list.
    std::vector<std::shared_ptr<HttpSession>> open;
    for (HttpSession* s : sessions) open.push_back(s->shared_from_this());
    std::vector<std::shared_ptr<EventStreamSession>> streaming;
    for (EventStreamSession* s : stream_sessions) streaming.push_back(s->shared_from_this());
    for (const auto& s : open) s->Close();
    for (const auto& s : streaming) s->Close();
}

HttpTransport::HttpTransport(TransportOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() { Stop(); }

void HttpTransport::Start()
{
    Impl& m = *impl_;
    const std::string where = kelvra::JoinHostPort(m.options.address, m.options.port);
    beast::error_code ec;
    tcp::resolver resolver(m.loop);
    const auto found = resolver.resolve(m.options.address, std::to_string(m.options.port),
                                        tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || found.empty()) throw std::runtime_error("listen on " + where + ": " + ec.message());
    const tcp::endpoint at = found.begin()->endpoint();
    m.acceptor.open(at.protocol(), ec);
    if (!ec) m.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) m.acceptor.bind(at, ec);
    if (!ec) m.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("listen on " + where + ": " + ec.message());
    m.port = m.acceptor.local_endpoint().port();
    m.Accept();
    m.thread = std::thread([&m] {
        m.loop.run();
        std::lock_guard<std::mutex> lock(m.done_mutex);
        m.done = true;
        m.done_wake.notify_all();
    });
}

void HttpTransport::Stop()
{
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.stream_mutex);
        m.stopping = true;
    }
    if (!m.thread.joinable()) return;
    net::post(m.loop, [&m] { m.CloseAll(); });
    {
        // The loop ends by itself once every connection has let go; one that
        // does not is not waited for.
        std::unique_lock<std::mutex> lock(m.done_mutex);
        m.done_wake.wait_for(lock, kStopGrace, [&m] { return m.done; });
    }
    m.loop.stop();
    m.thread.join();
}

int HttpTransport::Port() const { return impl_->port; }

bool HttpTransport::Watched() const
{
    std::lock_guard<std::mutex> lock(impl_->stream_mutex);
    return !impl_->stopping && !impl_->streams.empty();
}

void HttpTransport::Publish(std::shared_ptr<const std::string> event)
{
    Impl& m = *impl_;
    std::vector<std::weak_ptr<EventStreamSession>> wake;
    {
        std::lock_guard<std::mutex> lock(m.stream_mutex);
        if (m.stopping) return;
        for (auto& [q, session] : m.streams) {
            if (q->dropped) continue;
            if (q->events.size() >= kMaxQueuedEvents || q->bytes + event->size() > kMaxQueuedBytes) {
                q->dropped = true;
                q->events.clear();
                q->bytes = 0;
                if (m.options.dropped) m.options.dropped();
                wake.push_back(session);
                continue;
            }
            q->events.push_back(event);
            q->bytes += event->size();
            if (!q->woken) {
                q->woken = true;
                wake.push_back(session);
            }
        }
    }
    for (auto& w : wake)
        net::post(m.loop, [w] {
            if (auto s = w.lock()) s->Wake();
        });
}

}  // namespace desk
