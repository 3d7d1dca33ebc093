#include "desk/http_server.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <httplib.h>
#include <json/json.h>

#include "desk/command.h"
#include "desk/command_queue.h"
#include "desk/json_lines.h"
#include "desk/metrics.h"
#include "desk/web_assets.h"
#include "history/history_store.h"
#include "record/kelvra_record.h"

namespace desk {
namespace {

// Each event stream holds one of the server's threads for as long as it is
// open; the rest serve the page, the API and the scrapes.
constexpr int kMaxEventClients = 8;
constexpr int kWorkers = kMaxEventClients + 8;
// What a browser may fall behind by before it is dropped (it reconnects by
// itself and starts over from /api/units).
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kMaxQueuedBytes = 1 << 20;
// The kernel's send buffer of each connection, kept small so that a stuck
// browser shows in the queue above within a second or two, not after
// megabytes of autotuned buffer.
constexpr int kSendBufferBytes = 128 * 1024;
constexpr auto kEventWait = std::chrono::milliseconds(500);
constexpr int kKeepAliveEveryWaits = 30;  // a comment line every 15 s of silence
constexpr std::size_t kPendingCommands = 16;
constexpr std::size_t kMaxHistoryPoints = 2000;
constexpr std::size_t kMaxSeries = 16;
constexpr long kMaxLastSeconds = 366L * 24 * 3600;

const char* const kTokenMark = "__ORVANE_TOKEN__";

// The record's registers in its own order (the order of kRegisterBlocks).
int RegisterIndex(int address)
{
    int index = 0;
    for (const kelvra::RegisterBlock& b : kelvra::kRegisterBlocks) {
        if (address >= b.first && address < b.first + b.count) return index + address - b.first;
        index += b.count;
    }
    return -1;
}

// "1,2,26" into addresses the record holds; "" and one line on failure.
std::vector<int> ParseRegisters(const std::string& text, std::string& error)
{
    std::vector<int> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        if (!AllDigits(item) || item.size() > 3 || RegisterIndex(std::stoi(item)) < 0) {
            error = "registers: \"" + item + "\" is not a register the record holds (0..29, 47..53)";
            return {};
        }
        out.push_back(std::stoi(item));
        start = comma + 1;
    }
    if (out.size() > kMaxSeries) {
        error = "registers: at most " + std::to_string(kMaxSeries) + " at a time";
        return {};
    }
    return out;
}

// What a trend or history answer plots: the "registers" asked for ("1,2"
// unless given), and the answer's opening, {"KEY":ID,"registers":[1,2].
struct Series {
    std::vector<int> registers;
    std::string out;
    std::string error;  // "" unless the list is refused
};

Series OpenSeries(const httplib::Request& req, const char* key, const std::string& id)
{
    Series s;
    s.registers = ParseRegisters(req.has_param("registers") ? req.get_param_value("registers") : "1,2", s.error);
    s.out = std::string("{\"") + key + "\":" + id + ",\"registers\":[";
    for (std::size_t i = 0; i < s.registers.size(); ++i) s.out += (i ? "," : "") + std::to_string(s.registers[i]);
    s.out += "]";
    return s;
}

std::string NewToken()
{
    std::random_device random;
    std::string token;
    char buf[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
        token += buf;
    }
    return token;
}

bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string HostPort(const std::string& address, int port)
{
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string LocalIso(std::time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

void Answer(httplib::Response& res, int status, const std::string& line)
{
    res.status = status;
    res.set_content(line + "\n", "text/plain; charset=utf-8");
}

// The last `capacity` records of one unit: when each was stamped and its
// registers. Sized once, so a run of any length keeps it flat.
class TrendRing {
public:
    struct Point {
        kelvra::Stamp stamp;
        std::array<std::uint16_t, kelvra::kRecordRegisterCount> values{};
    };

    explicit TrendRing(std::size_t capacity) : points_(std::max<std::size_t>(capacity, 1)) {}

    void Add(const kelvra::Record& r)
    {
        Point& p = points_[next_];
        p.stamp = r.stamp;
        for (std::size_t i = 0; i < r.registers.size() && i < p.values.size(); ++i) p.values[i] = r.registers[i].second;
        next_ = (next_ + 1) % points_.size();
        size_ = std::min(size_ + 1, points_.size());
    }

    // Oldest first.
    template <typename Visit>
    void ForEach(Visit visit) const
    {
        const std::size_t first = (next_ + points_.size() - size_) % points_.size();
        for (std::size_t i = 0; i < size_; ++i) visit(points_[(first + i) % points_.size()]);
    }

private:
    std::vector<Point> points_;
    std::size_t next_ = 0, size_ = 0;
};

// What /api/units tells of a unit.
struct UnitFacts {
    int slave = 0;
    std::uint32_t data_id = 0;
    std::uint64_t completed = 0, missed = 0;
    double cycle_ms = 0, wire_floor_ms = 0;
    std::uint64_t last_missed_cycle = 0;
    std::string last_missed_request, last_missed_reason;
    // The last record as the runner had it; its JSON object is written only
    // when a browser asks, so a host nobody watches pays nothing for it.
    std::optional<std::pair<UnitCycle, CycleFacts>> last;
};

struct UnitState {
    UnitFacts facts;
    TrendRing trend;

    UnitState(int slave, std::uint32_t data_id, std::size_t points) : trend(points)
    {
        facts.slave = slave;
        facts.data_id = data_id;
    }
};

// One browser's event stream: what it has yet to be sent.
struct EventClient {
    std::deque<std::shared_ptr<const std::string>> queue;
    std::size_t queued_bytes = 0;
    bool dropped = false;
};

void AppendPoint(std::string& out, const std::string& time, const std::vector<int>& values)
{
    if (out.back() != '[') out += ',';
    out += "[\"" + time + "\"";
    for (int v : values) out += "," + std::to_string(v);
    out += ']';
}

}  // namespace

void ParseListenAddress(const std::string& text, std::string& address, int& port)
{
    std::string port_text = text;
    address = "127.0.0.1";
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) throw std::invalid_argument("--http " + text + ": give [ADDRESS]:PORT");
        address = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        address = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (address.empty() || !AllDigits(port_text) || port_text.size() > 5 || std::stoi(port_text) > 65535)
        throw std::invalid_argument("--http " + text + ": give [ADDRESS:]PORT, e.g. 8080 or 127.0.0.1:8080");
    port = std::stoi(port_text);
}

bool IsLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

struct HttpServer::Impl {
    HttpOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string token;  // "" without commands
    std::string page;   // index.html with the token in
    Metrics metrics{options.units, options.line, options.interval_ms};
    JsonLines json;  // polling thread only
    CommandQueue commands{kPendingCommands};

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    bool closing = false;
    std::vector<UnitState> units;
    std::list<std::shared_ptr<EventClient>> clients;

    explicit Impl(HttpOptions o) : options(std::move(o))
    {
        units.reserve(options.units.size());
        for (const auto& [slave, data_id] : options.units) units.emplace_back(slave, data_id, options.trend_points);
    }

    UnitState* Find(int slave)
    {
        for (UnitState& u : units)
            if (u.facts.slave == slave) return &u;
        return nullptr;
    }

    // Hands one event to every browser; a browser whose backlog is full is
    // dropped instead of waited for. The event is only written once someone
    // is watching: most runs have no browser at all.
    template <typename Write>
    void Publish(const char* kind, Write write)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (clients.empty()) return;
        const std::string& object = write();
        auto event = std::make_shared<const std::string>(std::string("event: ") + kind + "\ndata: " + object + "\n\n");
        for (const auto& c : clients) {
            if (c->dropped) continue;
            if (c->queue.size() >= kMaxQueuedEvents || c->queued_bytes + event->size() > kMaxQueuedBytes) {
                c->dropped = true;
                c->queue.clear();
                c->queued_bytes = 0;
                metrics.EventClientDropped();
                continue;
            }
            c->queue.push_back(event);
            c->queued_bytes += event->size();
        }
        wake.notify_all();
    }

    void Routes();
    void ServeEvents(const httplib::Request& req, httplib::Response& res);
    void ServeUnits(httplib::Response& res);
    void ServeTrend(const httplib::Request& req, httplib::Response& res);
    void ServeHistory(const httplib::Request& req, httplib::Response& res);
    void ServeCommand(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::Routes()
{
    const std::string csp = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'";
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", csp}});

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/(app\\.js|style\\.css|chart\\.min\\.js)", [](const httplib::Request& req, httplib::Response& res) {
        const WebAsset* a = FindWebAsset(req.path);
        if (a == nullptr) return Answer(res, 404, "not found");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { ServeEvents(req, res); });
    server.Get("/api/units", [this](const httplib::Request&, httplib::Response& res) { ServeUnits(res); });
    server.Get("/api/trend", [this](const httplib::Request& req, httplib::Response& res) { ServeTrend(req, res); });
    server.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) { ServeHistory(req, res); });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics.Text(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Post("/api/command",
                [this](const httplib::Request& req, httplib::Response& res) { ServeCommand(req, res); });
    server.Get("/api/command", [](const httplib::Request&, httplib::Response& res) {
        Answer(res, 403, "commands are sent with POST from the page");
    });
}

void HttpServer::Impl::ServeEvents(const httplib::Request&, httplib::Response& res)
{
    auto client = std::make_shared<EventClient>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) return Answer(res, 503, "the host is stopping");
        if (clients.size() >= static_cast<std::size_t>(kMaxEventClients))
            return Answer(res, 503, "too many event streams open (" + std::to_string(kMaxEventClients) + ")");
        clients.push_back(client);
        metrics.EventClients(static_cast<int>(clients.size()));
    }
    res.set_header("Cache-Control", "no-store");
    auto waits = std::make_shared<int>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, client, waits](std::size_t offset, httplib::DataSink& sink) {
            static const std::string retry = "retry: 2000\n\n", still_here = ": still here\n\n";
            if (offset == 0 && !sink.write(retry.data(), retry.size())) return false;
            std::deque<std::shared_ptr<const std::string>> events;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_for(lock, kEventWait, [&] { return closing || client->dropped || !client->queue.empty(); });
                if (closing || client->dropped) return false;
                events.swap(client->queue);
                client->queued_bytes = 0;
            }
            if (events.empty()) {
                if (++*waits < kKeepAliveEveryWaits) return true;
                *waits = 0;
                return sink.write(still_here.data(), still_here.size());
            }
            *waits = 0;
            // One event per write, without the lock: a slow socket holds up
            // only this browser's thread, and no buffer grows with the
            // backlog.
            for (const auto& e : events)
                if (!sink.write(e->data(), e->size())) return false;
            return true;
        },
        [this, client](bool) {
            std::lock_guard<std::mutex> lock(mutex);
            clients.remove(client);
            metrics.EventClients(static_cast<int>(clients.size()));
        });
}

void HttpServer::Impl::ServeUnits(httplib::Response& res)
{
    Json::Value v;
    v["commands"] = !token.empty();
    v["history"] = !options.history_path.empty();
    v["trend_points"] = static_cast<Json::UInt64>(options.trend_points);
    // Copied out, so that writing the JSON does not hold up the polling
    // thread.
    std::vector<UnitFacts> facts;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const UnitState& u : units) facts.push_back(u.facts);
    }
    // Each unit's last record goes in as the event stream has it: its text
    // is spliced into the unit's object rather than parsed and written again.
    const auto open = [](const Json::Value& object) {
        std::string text = kelvra::JsonLine(object);
        text.pop_back();  // the closing brace, to go on with more members
        return text;
    };
    std::string out = open(v) + ",\"units\":[";
    JsonLines writer;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const UnitFacts& u = facts[i];
        Json::Value x;
        x["unit"] = u.slave;
        x["data_id"] = u.data_id;
        x["completed"] = static_cast<Json::UInt64>(u.completed);
        x["missed"] = static_cast<Json::UInt64>(u.missed);
        x["cycle_ms"] = u.cycle_ms;
        x["wire_floor_ms"] = u.wire_floor_ms;
        if (u.missed > 0) {
            x["last_missed"]["cycle"] = static_cast<Json::UInt64>(u.last_missed_cycle);
            x["last_missed"]["request"] = u.last_missed_request;
            x["last_missed"]["reason"] = u.last_missed_reason;
        }
        out += (i ? "," : "") + open(x);
        if (u.last) out += ",\"record\":" + writer.Record(u.last->first, u.last->second);
        out += "}";
    }
    out += "]}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
}

void HttpServer::Impl::ServeTrend(const httplib::Request& req, httplib::Response& res)
{
    const std::string slave_text = req.get_param_value("unit");
    if (!AllDigits(slave_text) || slave_text.size() > 3) return Answer(res, 400, "unit: give a slave id, a number");
    Series series = OpenSeries(req, "unit", slave_text);
    if (!series.error.empty()) return Answer(res, 400, series.error);
    const std::vector<int>& registers = series.registers;
    std::string& out = series.out;
    out += ",\"points\":[";
    std::vector<TrendRing::Point> points;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const UnitState* u = Find(std::stoi(slave_text));
        if (u == nullptr) return Answer(res, 404, "unit " + slave_text + " is not polled here");
        points.reserve(options.trend_points);
        u->trend.ForEach([&](const TrendRing::Point& p) { points.push_back(p); });
    }
    // Where each register sits in a point; ParseRegisters admitted only
    // registers the record holds.
    std::vector<std::size_t> index;
    for (int r : registers) index.push_back(static_cast<std::size_t>(RegisterIndex(r)));
    std::vector<int> values(registers.size());
    for (const TrendRing::Point& p : points) {
        for (std::size_t i = 0; i < index.size(); ++i) values[i] = p.values[index[i]];
        AppendPoint(out, p.stamp.Iso(), values);
    }
    out += "]}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
}

void HttpServer::Impl::ServeHistory(const httplib::Request& req, httplib::Response& res)
{
    if (options.history_path.empty()) return Answer(res, 404, "no history: the host was started without --history");
    history::Filter filter;
    const std::string data_id = req.get_param_value("data_id");
    if (!AllDigits(data_id) || data_id.size() > 10 || std::stoull(data_id) > UINT32_MAX)
        return Answer(res, 400, "data_id: give the unit's data id, a number");
    filter.data_id = static_cast<std::uint32_t>(std::stoull(data_id));
    for (const char* bound : {"from", "to"}) {
        const std::string t = req.get_param_value(bound);
        if (req.has_param(bound) && !history::IsIsoTime(t))
            return Answer(res, 400, std::string(bound) + ": \"" + t + "\" is not a time such as 2026-12-18T12:00:00");
        (bound[0] == 'f' ? filter.from : filter.to) = t;
    }
    if (req.has_param("last")) {
        const std::string last = req.get_param_value("last");
        if (req.has_param("from")) return Answer(res, 400, "last, from: give one of them");
        if (!AllDigits(last) || last.size() > 9 || std::stol(last) > kMaxLastSeconds)
            return Answer(res, 400, "last: give a number of seconds up to " + std::to_string(kMaxLastSeconds));
        filter.from = LocalIso(std::time(nullptr) - std::stol(last));
    }
    Series series = OpenSeries(req, "data_id", data_id);
    if (!series.error.empty()) return Answer(res, 400, series.error);
    const std::vector<int>& registers = series.registers;
    std::string& out = series.out;
    try {
        // Its own read-only connection: the history is in WAL mode, so
        // reading here never holds up the polling thread's saves.
        history::Store store = history::Store::OpenForReading(options.history_path);
        std::size_t matched = 0;
        store.ForEach(filter, [&](const history::Stored&) { ++matched; });
        // A long range comes thinned to every step-th row.
        const std::size_t step = (matched + kMaxHistoryPoints - 1) / kMaxHistoryPoints;
        out += ",\"matched\":" + std::to_string(matched) +
               ",\"step\":" + std::to_string(std::max<std::size_t>(step, 1)) + ",\"points\":[";
        std::size_t seen = 0;
        std::vector<int> values(registers.size());
        store.ForEach(filter, [&](const history::Stored& row) {
            if (seen++ % std::max<std::size_t>(step, 1) != 0 || row.bytes.size() != kelvra::kRecordSize) return;
            const kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
            for (std::size_t i = 0; i < registers.size(); ++i) values[i] = r.Register(registers[i]);
            AppendPoint(out, row.time, values);
        });
    } catch (const history::Error& e) {
        return Answer(res, 503, e.what());
    }
    out += "]}";
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
}

void HttpServer::Impl::ServeCommand(const httplib::Request& req, httplib::Response& res)
{
    if (token.empty()) return Answer(res, 403, "commands from the page are off (start the host with --http-commands)");
    // Only the page this server sent may command a unit: the request must
    // name this server as its host and come from its origin, which a page
    // of another site cannot forge, and carry the run's token.
    std::vector<std::string> own{HostPort(req.local_addr, req.local_port)};
    if (IsLoopback(req.local_addr)) own.push_back(HostPort("localhost", req.local_port));
    const std::string host = req.get_header_value("Host");
    const std::string origin = req.get_header_value("Origin");
    bool host_ok = false, origin_ok = false;
    for (const std::string& h : own) {
        host_ok = host_ok || host == h;
        origin_ok = origin_ok || origin == "http://" + h;
    }
    if (!host_ok) return Answer(res, 403, "Host \"" + host + "\" is not this server");
    if (!origin_ok) return Answer(res, 403, "Origin \"" + origin + "\" is not this server");
    if (!SameSecret(req.get_param_value("token"), token)) return Answer(res, 403, "token: not this run's");

    const std::string unit = req.get_param_value("unit");
    bool known = false;
    for (const auto& u : options.units) known = known || std::to_string(u.first) == unit;
    if (!known) return Answer(res, 400, "unit: \"" + unit + "\" is not a polled unit");
    desk::Command command;
    try {
        command = ParseCommand(req.get_param_value("command"));
    } catch (const CommandError& e) {
        return Answer(res, 400, e.what());
    }
    const std::string given = command.given;
    if (!commands.Put(std::stoi(unit), std::move(command)))
        return Answer(res, 503, "too many commands waiting for their units' cycles");
    Json::Value v;
    v["unit"] = std::stoi(unit);
    v["queued"] = given;
    res.status = 202;
    res.set_content(kelvra::JsonLine(v), "application/json");
}

HttpServer::HttpServer(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start()
{
    Impl& m = *impl_;
    if (m.options.commands) m.token = NewToken();
    const WebAsset* index = FindWebAsset("/index.html");
    m.page.assign(reinterpret_cast<const char*>(index->data), index->size);
    const auto mark = m.page.find(kTokenMark);
    if (mark != std::string::npos) m.page.replace(mark, std::strlen(kTokenMark), m.token);

    m.Routes();
    m.server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    m.server.set_keep_alive_timeout(2);
    m.server.set_read_timeout(5);
    m.server.set_write_timeout(5);
    m.server.set_payload_max_length(64 * 1024);
    m.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int size = kSendBufferBytes;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    errno = 0;
    if (m.options.port == 0) {
        m.port = m.server.bind_to_any_port(m.options.address);
    } else {
        m.port = m.server.bind_to_port(m.options.address, m.options.port) ? m.options.port : -1;
    }
    if (m.port <= 0) {
        const int e = errno;
        throw std::runtime_error("listen on " + HostPort(m.options.address, m.options.port) + ": " +
                                 (e != 0 ? std::strerror(e) : "cannot bind"));
    }
    m.thread = std::thread([&m] { m.server.listen_after_bind(); });
}

void HttpServer::Stop()
{
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.closing = true;
    }
    m.wake.notify_all();
    if (m.thread.joinable()) {
        m.server.stop();
        m.thread.join();
    }
}

std::string HttpServer::Url() const { return "http://" + HostPort(impl_->options.address, impl_->port) + "/"; }

std::vector<desk::Command> HttpServer::TakeCommands(int slave) { return impl_->commands.Take(slave); }

void HttpServer::Record(const UnitCycle& u, const CycleFacts& f)
{
    Impl& m = *impl_;
    const kelvra::Record r = kelvra::Decode(u.published.data(), u.published.size());
    m.metrics.Record(u, f, r);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (UnitState* s = m.Find(u.slave)) {
            s->facts.last.emplace(u, f);
            if (f.cycle > 0) {
                ++s->facts.completed;
                s->facts.cycle_ms = f.cycle_ms;
                s->facts.wire_floor_ms = f.wire_floor_ms;
            }
            s->trend.Add(r);
        }
    }
    m.Publish("record", [&]() -> const std::string& { return m.json.Record(u, f); });
}

void HttpServer::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const std::string& reason)
{
    Impl& m = *impl_;
    m.metrics.Missed(u, reason);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (UnitState* s = m.Find(u.slave)) {
            ++s->facts.missed;
            s->facts.last_missed_cycle = cycle;
            s->facts.last_missed_request = request;
            s->facts.last_missed_reason = reason;
        }
    }
    m.Publish("missed", [&]() -> const std::string& { return m.json.Missed(u, cycle, request, reason); });
}

void HttpServer::Line(const LineFacts& f)
{
    impl_->metrics.Line(f);
    Observer::Line(f);
}

void HttpServer::Command(const CommandFacts& f)
{
    impl_->Publish("command", [&]() -> const std::string& { return impl_->json.Command(f); });
}

void HttpServer::Summary(const UnitCycle& u, const RunTally& t)
{
    impl_->Publish("summary", [&]() -> const std::string& { return impl_->json.Summary(u, t); });
}

void HttpServer::Note(const UnitCycle* u, const std::string& kind, const std::string& text)
{
    impl_->Publish("note", [&]() -> const std::string& { return impl_->json.Note(u, kind, text); });
}

}  // namespace desk
