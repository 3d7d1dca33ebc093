#include "desk/http_event_stream.h"

#include <iterator>
#include <utility>
#include <vector>

namespace desk {

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

EventStreamSession::EventStreamSession(HttpTransport::Impl& t, tcp::socket socket)
    : t_(t), stream_(std::move(socket)), timer_(t.loop), watch_(t.loop)
{
    t_.stream_sessions.push_back(this);
    place_ = std::prev(t_.stream_sessions.end());
}

EventStreamSession::~EventStreamSession() { t_.stream_sessions.erase(place_); }

void EventStreamSession::Close()
{
    closing_ = true;
    timer_.cancel();
    watch_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

void EventStreamSession::Wake()
{
    if (!closing_ && !writing_) timer_.cancel();
}

void EventStreamSession::Start()
{
    std::size_t open = 0;
    queue_ = std::make_shared<StreamQueue>();
    {
        std::lock_guard<std::mutex> lock(t_.stream_mutex);
        t_.streams.emplace_back(queue_, weak_from_this());
        open = t_.streams.size();
    }
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBufferBytes), ignored);
    if (t_.options.streams) t_.options.streams(static_cast<int>(open));
    http::response<http::empty_body> head_fields(http::status::ok, 11);
    SetCommonHeaders(head_fields);
    head_fields.set(http::field::content_type, "text/event-stream");
    head_fields.set(http::field::cache_control, "no-store");
    head_fields.chunked(true);
    auto head = std::make_shared<const std::string>(HeaderText(head_fields));
    writing_ = true;
    stream_.expires_after(kAnswerDeadline);
    net::async_write(stream_, net::buffer(*head), [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec || self->closing_) return self->EndStream(ec == beast::error::timeout);
        static const auto retry = std::make_shared<const std::string>("retry: 2000\n\n");
        self->WatchForClose();
        self->WatchPeer();
        self->WriteEvents({retry});
    });
}

void EventStreamSession::Pump()
{
    if (closing_) return EndStream(false);
    Events events;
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
        static const auto still_here =
            std::make_shared<const std::string>(": still here" + std::string(kHeartbeatBytes - 14, ' ') + "\n\n");
        return WriteEvents({still_here});
    }
    timer_.expires_at(written_ + kStreamHeartbeat);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->Pump(); });
}

// A stream dropped for its backlog ends as a whole chunked body: the
// browser then opens a new one as after any stream that ended, where a
// cut one is logged on its console as a failed load. A browser that
// stops reading meanwhile is still ended by WatchPeer.
void EventStreamSession::Finish()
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
void EventStreamSession::WriteEvents(Events events)
{
    auto held = std::make_shared<Events>(std::move(events));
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
void EventStreamSession::WatchForClose()
{
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closing_) return;
        beast::error_code e;
        const std::size_t n = self->stream_.socket().available(e);
        if (!e && n > 0) self->stream_.socket().read_some(net::buffer(self->scratch_), e);
        if (e || n == 0) return self->EndStream(false);
        self->WatchForClose();
    });
}

// Writing or not: a write that the browser's window holds up never ends
// by itself.
void EventStreamSession::WatchPeer()
{
    watch_.expires_after(kStreamWatch);
    watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closing_) return;
        const PeerReport report = ReadPeerReport(self->stream_.socket().native_handle());
        if (self->stall_.Stalled(Clock::now(), report)) return self->EndStream(true);
        self->WatchPeer();
    });
}

void EventStreamSession::EndStream(bool stalled)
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

}  // namespace desk
