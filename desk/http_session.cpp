#include "desk/http_session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "desk/http_event_stream.h"
#include "record/address.h"

namespace desk {

namespace {

// After a refusal, what the client goes on sending is read and thrown away
// for this long, so that it sees the answer instead of a reset.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(1);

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

}  // namespace

std::string HeaderText(const http::response_header<>& h)
{
    const http::fields::writer w(h, h.version(), h.result_int());
    std::string text;
    const auto buffers = w.get();
    for (const net::const_buffer b : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(b.data()), b.size());
    return text;
}

HttpSession::HttpSession(HttpTransport::Impl& t, tcp::socket socket) : t_(t), stream_(std::move(socket))
{
    t_.sessions.push_back(this);
    place_ = std::prev(t_.sessions.end());
    beast::error_code ec;
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) OwnHosts(local);
}

HttpSession::~HttpSession() { t_.sessions.erase(place_); }

void HttpSession::Close()
{
    if (gone_) gone_->store(true);
    phase_ = Phase::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

void HttpSession::OwnHosts(const tcp::endpoint& local)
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
        const std::string named = kelvra::JoinHostPort(n, port);
        hosts_.push_back(HostKey(named));
        // A browser leaves out the port it need not name.
        if (port == 80) hosts_.push_back(HostKey(named.substr(0, named.rfind(':'))));
    }
}

void HttpSession::ReadHeader()
{
    phase_ = Phase::Header;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kHeaderDeadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void HttpSession::OnHeader(beast::error_code ec)
{
    if (phase_ == Phase::Closing) return;
    if (ec == http::error::header_limit)
        return Refuse(431, "the request's header is over " + std::to_string(kMaxHeaderBytes) + " bytes");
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

void HttpSession::OnRequest(beast::error_code ec)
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
    a.encoding = CodeAnswer(a, r.accept_encoding, r.path, t_.compressed);
    Answer(std::move(a), keep_alive_);
}

// The answer comes from another thread; meanwhile a client that closes
// its connection ends the work, which then answers nobody.
void HttpSession::AwaitLater(WebAnswer a, WebRequest r)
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
void HttpSession::WatchGone()
{
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->phase_ != Phase::Later) return;
        beast::error_code e;
        if (self->stream_.socket().available(e) == 0 || e) self->Close();
    });
}

void HttpSession::Deliver(WebAnswer a, const WebRequest& r)
{
    if (phase_ != Phase::Later) return;
    gone_.reset();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // WatchGone's wait
    a.encoding = CodeAnswer(a, r.accept_encoding, r.path, t_.compressed);
    Answer(std::move(a), keep_alive_);
}

void HttpSession::Answer(WebAnswer a, bool keep_alive)
{
    phase_ = Phase::Answer;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
    SetCommonHeaders(*res);
    res->set(http::field::content_type, a.type);
    if (!a.encoding.empty()) res->set(http::field::content_encoding, a.encoding);
    res->set(http::field::vary, "Accept-Encoding");
    if (!a.cache.empty()) res->set(http::field::cache_control, a.cache);
    if (a.retry_after > 0) res->set(http::field::retry_after, std::to_string(a.retry_after));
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
void HttpSession::Refuse(int status, const std::string& line) { Answer(WebAnswer::Line(status, line), false); }

void HttpSession::Linger()
{
    phase_ = Phase::Closing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerAfterRefusal);
    Drain();
}

void HttpSession::Drain()
{
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) return self->Drain();
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
    });
}

// A request Beast cannot read is answered; a timeout, a reset or a
// connection that ends between requests has no one to answer.
void HttpSession::Fail(beast::error_code ec, const char* part)
{
    if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return Refuse(400, std::string("the request's ") + part + " is not HTTP/1.1 this server reads: " +
                               ec.message());
    Close();
}

// The stream takes the connection over when there is room for it; only the
// loop opens streams, so the room seen here is still there at the hand-over.
void HttpSession::OpenStream()
{
    bool stopping = false, full = false;
    {
        std::lock_guard<std::mutex> lock(t_.stream_mutex);
        stopping = t_.stopping;
        full = t_.streams.size() >= kMaxEventStreams;
    }
    if (stopping) return Answer(WebAnswer::Line(503, "the host is stopping"), false);
    if (full) {
        WebAnswer busy =
            WebAnswer::Line(503, "too many event streams open (" + std::to_string(kMaxEventStreams) + "); retrying");
        busy.retry_after = kStreamRetrySeconds;
        return Answer(std::move(busy), keep_alive_);
    }
    phase_ = Phase::Closing;
    std::make_shared<EventStreamSession>(t_, stream_.release_socket())->Start();
}

}  // namespace desk
