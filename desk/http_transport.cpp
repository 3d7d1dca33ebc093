#include "desk/http_transport.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "desk/web_coding.h"

// The kernel's own struct tcp_info, which names the peer's window (glibc's
// stops short of it). Its header redefines what glibc's <netinet/tcp.h>,
// included by Asio, already defines, so its declarations are kept in a
// namespace of their own; the headers it includes are taken first, outside
// it. musl's <netinet/tcp.h> declares the kernel's whole struct itself, and
// its TCP_CA_* macros would break the kernel header's enum of the same names.
#if defined(__GLIBC__)
#include <asm/byteorder.h>
#include <linux/socket.h>
#include <linux/types.h>
namespace kernel {
#include <linux/tcp.h>
}  // namespace kernel
#else
#include <netinet/tcp.h>
namespace kernel {
using ::tcp_info;
}  // namespace kernel
#endif

namespace desk {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The kernel's send buffer of each connection, kept small so that a stuck
// browser shows within a second or two, not after megabytes of autotuned
// buffer.
constexpr int kSendBufferBytes = 128 * 1024;
// A stream's heartbeat is padded to this size, 1031 bytes with its chunk's
// framing, what an open page costs each half second of silence. Smaller segments
// leave a browser's window where its kernel first set it, below its free
// room, so that bytes left unread never show in it (512 to 896 bytes do so
// on Linux's loopback); from 1 KiB each one arriving unread shrinks the
// window, and StallWatch sees the page stop within seconds.
constexpr std::size_t kHeartbeatBytes = 1024;
// An event stream's own send buffer: its backlog waits in its queue, bounded
// and counted, rather than in the kernel.
constexpr int kStreamSendBufferBytes = 16 * 1024;
// How often a stream's browser's kernel is asked how it stands: once a
// heartbeat, so that a drop comes within half a second of its due time.
constexpr auto kStreamWatch = std::chrono::milliseconds(500);
// After a refusal, what the client goes on sending is read and thrown away
// for this long, so that it sees the answer instead of a reset.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(1);
// accept() out of files or memory is tried again after this, not at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Stop() lets the loop close its connections for this long, then ends it.
constexpr auto kStopGrace = std::chrono::milliseconds(300);

const char* const kSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'";

// One browser's event stream: what it has yet to be sent. Guarded by the
// transport's stream mutex.
struct StreamQueue {
    std::deque<std::shared_ptr<const std::string>> events;
    std::size_t bytes = 0;
    bool dropped = false;
    bool woken = false;  // a wake-up is already on its way to the loop
};

template <typename Message>
void SetCommonHeaders(Message& m)
{
    m.set(http::field::server, "orvane-host");
    m.set("X-Content-Type-Options", "nosniff");
    m.set("Content-Security-Policy", kSecurityPolicy);
}

// A Host value as it is compared: names are without case, and a name with
// its trailing dot (the root's, "gateway.local.") is the same name.
std::string HostKey(std::string host)
{
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!host.empty() && host.front() == '[') return host;  // an IPv6 address
    const std::size_t colon = host.rfind(':');
    const std::size_t end = colon == std::string::npos ? host.size() : colon;
    if (end > 0 && host[end - 1] == '.') host.erase(end - 1, 1);
    return host;
}

// An Origin's host compared the same way.
std::string OriginKey(const std::string& origin)
{
    constexpr const char* kScheme = "http://";
    if (origin.rfind(kScheme, 0) != 0) return origin;
    return kScheme + HostKey(origin.substr(std::strlen(kScheme)));
}

// The status line and the fields, as Beast's serializer writes them. An
// answer goes out as this text and its body through the plain write the
// event stream's chunks take: Beast's message writer, instantiated for each
// kind of message, cost the gateway's binary some 40 KB for the same bytes.
std::string HeaderText(const http::response_header<>& h)
{
    const http::fields::writer w(h, h.version(), h.result_int());
    std::string text;
    const auto buffers = w.get();
    for (const net::const_buffer b : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(b.data()), b.size());
    return text;
}

}  // namespace

std::string HostPort(const std::string& address, int port)
{
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool StallWatch::Stalled(std::chrono::steady_clock::time_point now, const PeerReport& r)
{
    const bool moved = r.acked ? *r.acked != acked_ : false;
    if (!started_ || moved || r.unacknowledged == 0) {
        progressed_ = now;
        if (r.acked) acked_ = *r.acked;
    } else if (now - progressed_ >= kStreamStall) {
        return true;
    }
    started_ = true;
    if (!r.window || !r.acked) return false;
    // A window that grows is a page reading (or its kernel giving it more
    // room); either way, the watch starts over from here.
    if (!window_seen_ || *r.window > last_window_) {
        window_seen_ = true;
        shrink_from_ = now;
        shrink_window_ = *r.window;
        shrink_acked_ = *r.acked;
    }
    last_window_ = *r.window;
    const std::uint64_t shrunk = shrink_window_ - *r.window;
    const std::uint64_t taken = *r.acked - shrink_acked_;
    return now - shrink_from_ >= kStreamWindowStall && shrunk >= kStreamLeastShrink && 2 * shrunk >= taken;
}

class HttpSession;

struct HttpTransport::Impl {
    TransportOptions options;
    // Declared before the loop, so that it outlives it: destroying the loop
    // ends the sessions its handlers still hold, and each leaves this list.
    std::list<HttpSession*> sessions;  // the loop's own: every connection, oldest first
    bool closing = false;
    net::io_context loop{1};
    tcp::acceptor acceptor{loop};
    net::steady_timer accept_pause{loop};
    std::thread thread;
    int port = 0;

    mutable std::mutex stream_mutex;  // guards what follows
    std::list<std::pair<std::shared_ptr<StreamQueue>, std::weak_ptr<HttpSession>>> streams;
    bool stopping = false;

    // The loop's own: the fixed answers, each path's body once compressed.
    std::map<std::string, std::string> compressed;

    std::mutex done_mutex;
    std::condition_variable done_wake;
    bool done = false;

    explicit Impl(TransportOptions o) : options(std::move(o)) {}

    void Accept();
    void Admit(tcp::socket socket);
    void CloseAll();
};

// One connection: requests read within the limits, each answered in turn,
// or the connection turned into an event stream.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    enum class Phase { Header, Body, Later, Answer, Stream, Closing };

    HttpSession(HttpTransport::Impl& t, tcp::socket socket)
        : t_(t), stream_(std::move(socket)), timer_(t.loop), watch_(t.loop)
    {
        t_.sessions.push_back(this);
        place_ = std::prev(t_.sessions.end());
        beast::error_code ec;
        const tcp::endpoint local = stream_.socket().local_endpoint(ec);
        if (!ec) OwnHosts(local);
    }
    ~HttpSession() { t_.sessions.erase(place_); }

    Phase phase() const { return phase_; }
    void Start() { ReadHeader(); }

    void Close()
    {
        if (gone_) gone_->store(true);
        phase_ = Phase::Closing;
        timer_.cancel();
        watch_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    // From Publish, through the loop: events are waiting.
    void Wake()
    {
        if (phase_ == Phase::Stream && !writing_) timer_.cancel();
    }

private:
    void OwnHosts(const tcp::endpoint& local)
    {
        const int port = local.port();
        std::vector<std::string> names{local.address().to_string()};
        // A dual-stack bind ("::") reaches IPv4 clients as ::ffff:a.b.c.d;
        // they name it a.b.c.d.
        if (local.address().is_v6() && local.address().to_v6().is_v4_mapped())
            names.push_back(net::ip::make_address_v4(net::ip::v4_mapped, local.address().to_v6()).to_string());
        if (local.address().is_loopback()) names.insert(names.end(), {"localhost", "127.0.0.1", "::1"});
        names.insert(names.end(), t_.options.names.begin(), t_.options.names.end());
        for (const std::string& n : names) {
            hosts_.push_back(HostKey(HostPort(n, port)));
            // A browser leaves out the port it need not name.
            if (port == 80) hosts_.push_back(HostKey(n.find(':') != std::string::npos ? "[" + n + "]" : n));
        }
    }

    void ReadHeader()
    {
        phase_ = Phase::Header;
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        stream_.expires_after(kHeaderDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec)
    {
        if (phase_ == Phase::Closing) return;
        if (ec == http::error::header_limit) return Refuse(431, "the request's header is over " +
                                                                    std::to_string(kMaxHeaderBytes) + " bytes");
        if (ec == http::error::body_limit)  // its Content-Length
            return Refuse(413, "the request's body is over " + std::to_string(kMaxBodyBytes) + " bytes");
        if (ec) return Fail(ec, "header");
        const auto& req = parser_->get();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kMaxHeaderFields)
            return Refuse(431, "the request has over " + std::to_string(kMaxHeaderFields) + " header fields");
        // Two Hosts may name two servers, and a proxy in front may route by
        // the one this server does not check.
        if (req.count(http::field::host) > 1) return Refuse(400, "the request has more than one Host field");
        const std::string host(req[http::field::host]);
        if (std::find(hosts_.begin(), hosts_.end(), HostKey(host)) == hosts_.end())
            return Refuse(403, "Host \"" + host + "\" is not this server");
        // Beast takes a body as chunked only when chunked is the last coding
        // and ignores any other; such a body would then be read as the next
        // request on the connection. Refused, and the connection closed.
        if (req.count(http::field::transfer_encoding) > 0 && !parser_->chunked())
            return Refuse(400, "Transfer-Encoding \"" + std::string(req[http::field::transfer_encoding]) +
                                   "\": only a chunked body is read");
        phase_ = Phase::Body;
        stream_.expires_after(kBodyDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code e, std::size_t) { self->OnRequest(e); });
    }

    void OnRequest(beast::error_code ec)
    {
        if (phase_ == Phase::Closing) return;
        if (ec == http::error::body_limit)
            return Refuse(413, "the request's body is over " + std::to_string(kMaxBodyBytes) + " bytes");
        if (ec) return Fail(ec, "body");
        http::request<http::string_body> req = parser_->release();
        parser_.reset();

        WebRequest r;
        // HEAD is GET without the body, as every client expects.
        head_only_ = req.method() == http::verb::head;
        r.method = head_only_ ? "GET" : std::string(req.method_string());
        const std::string target(req.target());
        const auto mark = target.find('?');
        r.path = target.substr(0, mark);
        if (mark != std::string::npos) r.query = target.substr(mark + 1);
        r.body = std::move(req.body());
        r.content_type = std::string(req[http::field::content_type]);
        r.origin = OriginKey(std::string(req[http::field::origin]));
        r.accept_encoding = std::string(req[http::field::accept_encoding]);
        for (const std::string& h : hosts_) r.own_origins.push_back("http://" + h);
        keep_alive_ = req.keep_alive();

        WebAnswer a;
        try {
            a = t_.options.handle(r);
        } catch (const std::exception& e) {
            a = WebAnswer::Line(500, e.what());
        }
        if (a.stream && head_only_) a = WebAnswer::Line(405, "event streams are opened with GET");
        if (a.stream) return OpenStream();
        if (a.later) return AwaitLater(std::move(a), std::move(r));
        Encode(a, r);
        Answer(std::move(a), keep_alive_);
    }

    // The answer comes from another thread; meanwhile a client that closes
    // its connection ends the work, which then answers nobody.
    void AwaitLater(WebAnswer a, WebRequest r)
    {
        phase_ = Phase::Later;
        gone_ = std::make_shared<std::atomic<bool>>(false);
        LaterAnswer later;
        later.gone = gone_;
        later.done = [session = weak_from_this(), &loop = t_.loop,
                      request = std::make_shared<const WebRequest>(std::move(r))](WebAnswer answer) {
            net::post(loop, [session, request, answer = std::move(answer)]() mutable {
                if (auto s = session.lock()) s->Deliver(std::move(answer), *request);
            });
        };
        WatchGone();
        a.later(std::move(later));
    }

    // A client sends nothing more while it waits, unless it pipelines its
    // next request; then it is read once this one is answered, and only a
    // client that closes before sending more is seen to go.
    void WatchGone()
    {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::Later) return;
            beast::error_code e;
            if (self->stream_.socket().available(e) == 0 || e) self->Close();
        });
    }

    void Deliver(WebAnswer a, const WebRequest& r)
    {
        if (phase_ != Phase::Later) return;
        gone_.reset();
        beast::error_code ignored;
        stream_.socket().cancel(ignored);  // WatchGone's wait
        Encode(a, r);
        Answer(std::move(a), keep_alive_);
    }

    // A body the handler already coded (a built-in file's stored form) goes
    // as it is; the rest is gzip where the client takes it.
    void Encode(WebAnswer& a, const WebRequest& r)
    {
        if (!a.encoding.empty()) {
            encoding_ = a.encoding;
            return;
        }
        if (!WantsGzip(r.accept_encoding, a.type, a.body.size())) return;
        std::string body;
        if (a.fixed) {
            auto [at, added] = t_.compressed.try_emplace(r.path);
            if (added) at->second = Gzip(a.body);
            body = at->second;
        } else {
            body = Gzip(a.body);
        }
        if (body.empty()) return;
        a.body = std::move(body);
        encoding_ = "gzip";
    }

    void Answer(WebAnswer a, bool keep_alive, bool retry = false)
    {
        phase_ = Phase::Answer;
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
        SetCommonHeaders(*res);
        res->set(http::field::content_type, a.type);
        if (!encoding_.empty()) res->set(http::field::content_encoding, encoding_);
        res->set(http::field::vary, "Accept-Encoding");
        encoding_.clear();
        if (!a.cache.empty()) res->set(http::field::cache_control, a.cache);
        if (retry) res->set(http::field::retry_after, std::to_string(kStreamRetrySeconds));
        if (!retry && a.retry_after > 0) res->set(http::field::retry_after, std::to_string(a.retry_after));
        res->body() = std::move(a.body);
        res->keep_alive(keep_alive);
        res->prepare_payload();
        if (head_only_) res->body().clear();
        head_only_ = false;
        stream_.expires_after(kAnswerDeadline);
        auto head = std::make_shared<const std::string>(HeaderText(*res));
        const std::array<net::const_buffer, 2> text{net::buffer(*head), net::buffer(res->body())};
        net::async_write(stream_, text, [self = shared_from_this(), res, head, keep_alive](beast::error_code ec, std::size_t) {
            if (self->phase_ == Phase::Closing) return;
            if (ec) return self->Close();
            if (keep_alive) return self->ReadHeader();
            self->Linger();
        });
    }

    // A request broken or over a limit: a one-line answer, then the
    // connection ends; nothing more of the request is kept.
    void Refuse(int status, const std::string& line) { Answer(WebAnswer::Line(status, line), false); }

    void Linger()
    {
        phase_ = Phase::Closing;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kLingerAfterRefusal);
        Drain();
    }

    void Drain()
    {
        stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) return self->Drain();
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
        });
    }

    // A request Beast cannot read is answered; a timeout, a reset or a
    // connection that ends between requests has no one to answer.
    void Fail(beast::error_code ec, const char* part)
    {
        if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return Refuse(400, std::string("the request's ") + part + " is not HTTP/1.1 this server reads: " +
                                   ec.message());
        Close();
    }

    void OpenStream()
    {
        std::shared_ptr<StreamQueue> queue;
        std::size_t open = 0;
        {
            std::lock_guard<std::mutex> lock(t_.stream_mutex);
            if (t_.stopping) return Answer(WebAnswer::Line(503, "the host is stopping"), false);
            if (t_.streams.size() >= kMaxEventStreams)
                return Answer(WebAnswer::Line(503, "too many event streams open (" +
                                                       std::to_string(kMaxEventStreams) + "); retrying"),
                              keep_alive_, true);
            queue = std::make_shared<StreamQueue>();
            t_.streams.emplace_back(queue, weak_from_this());
            open = t_.streams.size();
        }
        queue_ = queue;
        beast::error_code ignored;
        stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBufferBytes), ignored);
        if (t_.options.streams) t_.options.streams(static_cast<int>(open));
        phase_ = Phase::Stream;
        head_.emplace(http::status::ok, 11);
        SetCommonHeaders(*head_);
        head_->set(http::field::content_type, "text/event-stream");
        head_->set(http::field::cache_control, "no-store");
        head_->chunked(true);
        auto head = std::make_shared<const std::string>(HeaderText(*head_));
        writing_ = true;
        stream_.expires_after(kAnswerDeadline);
        net::async_write(stream_, net::buffer(*head), [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec || self->phase_ == Phase::Closing) return self->EndStream(ec == beast::error::timeout);
            static const auto retry = std::make_shared<const std::string>("retry: 2000\n\n");
            self->WatchForClose();
            self->WatchPeer();
            self->WriteEvents({retry});
        });
    }

    void Pump()
    {
        if (phase_ != Phase::Stream) return EndStream(false);
        std::deque<std::shared_ptr<const std::string>> events;
        bool dropped = false, stopping = false;
        {
            std::lock_guard<std::mutex> lock(t_.stream_mutex);
            dropped = queue_->dropped;
            stopping = t_.stopping;
            events.swap(queue_->events);
            queue_->bytes = 0;
            queue_->woken = false;
        }
        // EndStream takes the stream mutex itself.
        if (stopping) return EndStream(false);
        if (dropped) return Finish();
        const Clock::time_point now = Clock::now();
        if (!events.empty()) return WriteEvents(std::move(events));
        if (now - written_ >= kStreamHeartbeat) {
            static const auto still_here = std::make_shared<const std::string>(
                ": still here" + std::string(kHeartbeatBytes - 14, ' ') + "\n\n");
            return WriteEvents({still_here});
        }
        timer_.expires_at(written_ + kStreamHeartbeat);
        timer_.async_wait([self = shared_from_this()](beast::error_code) { self->Pump(); });
    }

    // A stream dropped for its backlog ends as a whole chunked body: the
    // browser then opens a new one as after any stream that ended, where a
    // cut one is logged on its console as a failed load. A browser that
    // stops reading meanwhile is still ended by WatchPeer.
    void Finish()
    {
        writing_ = true;
        stream_.expires_after(kAnswerDeadline);
        net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code, std::size_t) {
            self->writing_ = false;
            self->EndStream(false);
        });
    }

    // Each event a buffer of its own in one chunk: a backlog is sent as it
    // is queued, without a copy that grows with it.
    void WriteEvents(std::deque<std::shared_ptr<const std::string>> events)
    {
        auto held = std::make_shared<std::deque<std::shared_ptr<const std::string>>>(std::move(events));
        std::vector<net::const_buffer> buffers;
        buffers.reserve(held->size());
        for (const auto& e : *held) buffers.emplace_back(e->data(), e->size());
        writing_ = true;
        written_ = Clock::now();
        // However long the write takes, WatchPeer ends a stream whose browser
        // stops reading; a slow link that goes on acknowledging is waited for.
        stream_.expires_never();
        net::async_write(stream_, http::make_chunk(buffers),
                         [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (ec) return self->EndStream(ec == beast::error::timeout);
                             self->Pump();
                         });
    }

    // A browser sends nothing on its stream: what it does send is thrown
    // away, and its end of the connection ends the stream at once.
    void WatchForClose()
    {
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::Stream) return;
            beast::error_code e;
            const std::size_t n = self->stream_.socket().available(e);
            if (!e && n > 0) self->stream_.socket().read_some(net::buffer(self->scratch_), e);
            if (e || n == 0) return self->EndStream(false);
            self->WatchForClose();
        });
    }

    // Writing or not: a write that the browser's window holds up never ends
    // by itself.
    void WatchPeer()
    {
        watch_.expires_after(kStreamWatch);
        watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::Stream) return;
            if (self->stall_.Stalled(Clock::now(), self->Report())) return self->EndStream(true);
            self->WatchPeer();
        });
    }

    // A field the running kernel's tcp_info is too short for is left out.
    PeerReport Report()
    {
        PeerReport r;
        const int fd = stream_.socket().native_handle();
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) r.unacknowledged = static_cast<std::size_t>(queued);
        kernel::tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return r;
        const auto has = [size](std::size_t offset, std::size_t field) { return size >= offset + field; };
        if (has(offsetof(kernel::tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked))
            r.acked = info.tcpi_bytes_acked;
        if (has(offsetof(kernel::tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd)) r.window = info.tcpi_snd_wnd;
        return r;
    }

    void EndStream(bool stalled)
    {
        if (!queue_) return Close();
        std::size_t open = 0;
        bool count = false;
        {
            std::lock_guard<std::mutex> lock(t_.stream_mutex);
            count = stalled && !queue_->dropped;
            queue_->dropped = true;
            for (auto i = t_.streams.begin(); i != t_.streams.end(); ++i)
                if (i->first == queue_) {
                    t_.streams.erase(i);
                    break;
                }
            open = t_.streams.size();
        }
        queue_.reset();
        if (count && t_.options.dropped) t_.options.dropped();
        if (t_.options.streams) t_.options.streams(static_cast<int>(open));
        Close();
    }

    HttpTransport::Impl& t_;
    std::list<HttpSession*>::iterator place_;
    beast::tcp_stream stream_;
    // Large enough for a whole request at its limits, never more.
    beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::vector<std::string> hosts_;  // "127.0.0.1:8080", ...: the Host values that name this server
    std::array<char, 4096> scratch_{};
    Phase phase_ = Phase::Header;
    bool keep_alive_ = false;
    bool head_only_ = false;
    std::string encoding_;  // the next answer's Content-Encoding, "" for none

    std::shared_ptr<std::atomic<bool>> gone_;  // while an answer comes later

    std::shared_ptr<StreamQueue> queue_;
    std::optional<http::response<http::empty_body>> head_;
    net::steady_timer timer_;
    net::steady_timer watch_;  // WatchPeer's
    StallWatch stall_;
    bool writing_ = false;
    Clock::time_point written_{};
};

// accept() out of files or memory: errno values, which is all accept()
// gives.
static bool OutOfResources(const beast::error_code& ec)
{
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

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
    if (sessions.size() >= kMaxConnections) {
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
    // Close() may end a session, which leaves the list.
    std::vector<std::shared_ptr<HttpSession>> open;
    for (HttpSession* s : sessions) open.push_back(s->shared_from_this());
    for (const auto& s : open) s->Close();
}

HttpTransport::HttpTransport(TransportOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() { Stop(); }

void HttpTransport::Start()
{
    Impl& m = *impl_;
    const std::string where = HostPort(m.options.address, m.options.port);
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
    std::vector<std::weak_ptr<HttpSession>> wake;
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
