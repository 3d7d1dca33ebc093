#include "desk/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include <json/json.h>

#include "desk/command.h"
#include "desk/command_queue.h"
#include "desk/http_transport.h"
#include "desk/json_lines.h"
#include "desk/metrics.h"
#include "desk/web_assets.h"
#include "desk/web_query.h"
#include "history/history_store.h"
#include "record/command_table.h"
#include "record/iso_time.h"
#include "record/kelvra_record.h"

namespace desk {
namespace {

constexpr std::size_t kPendingCommands = 16;
constexpr std::size_t kMaxHistoryPoints = 2000;
constexpr long kMaxLastSeconds = 366L * 24 * 3600;
// The host's notes a page that loads late still sees; older ones are in the
// terminal's log.
constexpr std::size_t kNotesKept = 20;

const char* const kTokenMark = "__ORVANE_TOKEN__";

// What a trend or history answer plots: the "registers" asked for ("1,2"
// unless given), and the answer's opening, {"KEY":ID,"registers":[1,2].
struct Series {
    std::vector<int> registers;
    std::string out;
    std::string error;  // "" unless the list is refused
};

Series OpenSeries(const WebQuery& query, const char* key, const std::string& id)
{
    Series s;
    s.registers = ParseRegisters(query.Has("registers") ? query.Get("registers") : "1,2", s.error);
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

WebAnswer Json(std::string body) { return {200, "application/json", std::move(body), "no-store", false, false}; }

// The last `capacity` records of one unit: when each was stamped and its
// registers. It grows as records come, up to its capacity, and then stays
// flat however long the run.
class TrendRing {
public:
    struct Point {
        std::uint16_t year = 0;
        std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
        std::array<std::uint16_t, kelvra::kRecordRegisterCount> values{};

        std::string Iso() const
        {
            kelvra::Stamp s;
            s.year = year, s.month = month, s.day = day, s.hour = hour, s.minute = minute, s.second = second;
            return s.Iso();
        }
    };

    explicit TrendRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void Add(const kelvra::Record& r)
    {
        if (points_.size() < capacity_) {
            // Grown by hand, so that a full ring holds exactly its capacity.
            if (points_.size() == points_.capacity())
                points_.reserve(std::min(capacity_, std::max<std::size_t>(16, points_.size() * 2)));
            points_.emplace_back();
        }
        Point& p = points_[next_];
        p.year = static_cast<std::uint16_t>(r.stamp.year);
        p.month = static_cast<std::uint8_t>(r.stamp.month);
        p.day = static_cast<std::uint8_t>(r.stamp.day);
        p.hour = static_cast<std::uint8_t>(r.stamp.hour);
        p.minute = static_cast<std::uint8_t>(r.stamp.minute);
        p.second = static_cast<std::uint8_t>(r.stamp.second);
        for (std::size_t i = 0; i < r.registers.size() && i < p.values.size(); ++i) p.values[i] = r.registers[i].second;
        next_ = (next_ + 1) % capacity_;
    }

    std::size_t size() const { return points_.size(); }

    // Oldest first.
    template <typename Visit>
    void ForEach(Visit visit) const
    {
        const std::size_t first = points_.size() < capacity_ ? 0 : next_;
        for (std::size_t i = 0; i < points_.size(); ++i) visit(points_[(first + i) % points_.size()]);
    }

private:
    std::size_t capacity_;
    std::vector<Point> points_;
    std::size_t next_ = 0;
};

// What /api/units tells of a unit.
struct UnitFacts {
    int slave = 0;
    std::uint32_t data_id = 0;
    std::uint64_t completed = 0, missed = 0;
    double cycle_ms = 0, wire_floor_ms = 0;
    std::uint64_t last_missed_cycle = 0;
    std::string last_missed_request;
    Miss last_missed_why;
    // When the last record came, so that a page loaded later tells its age
    // by the host's clock rather than by the unit's stamp.
    std::chrono::steady_clock::time_point last_at;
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

void AppendPoint(std::string& out, const std::string& time, const std::vector<int>& values)
{
    if (out.back() != '[') out += ',';
    out += "[\"" + time + "\"";
    for (int v : values) out += "," + std::to_string(v);
    out += ']';
}

}  // namespace

bool IsLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// The README's formula counts on it.
static_assert(sizeof(TrendRing::Point) == 82, "a trend point: a packed stamp and 37 registers");
const std::size_t kTrendPointBytes = sizeof(TrendRing::Point);

struct HttpServer::Impl {
    HttpOptions options;
    std::size_t trend_points = 0;  // per unit, within the trend's memory
    std::string token;             // "" without commands
    std::string page;              // index.html with the token in
    Metrics metrics{options.units, options.line, options.interval_ms};
    JsonLines json;  // polling thread only
    CommandQueue commands{kPendingCommands};

    std::mutex mutex;  // guards what follows
    std::vector<UnitState> units;
    LineFacts line;                 // up until the runner says otherwise
    std::deque<std::string> notes;  // the latest, oldest first, each as its event's object

    // Last: its thread calls into what is above until it is stopped.
    std::optional<HttpTransport> transport;

    explicit Impl(HttpOptions o) : options(std::move(o))
    {
        line.where = options.line;
        line.up = true;
        const std::size_t share = options.trend_bytes / std::max<std::size_t>(options.units.size(), 1) / kTrendPointBytes;
        trend_points = std::max<std::size_t>(std::min(options.trend_points, share), 1);
        units.reserve(options.units.size());
        for (const auto& [slave, data_id] : options.units) units.emplace_back(slave, data_id, trend_points);
    }

    UnitState* Find(int slave)
    {
        for (UnitState& u : units)
            if (u.facts.slave == slave) return &u;
        return nullptr;
    }

    // A note for pages that load later; under the mutex.
    void Keep(const std::string& object)
    {
        notes.push_back(object);
        if (notes.size() > kNotesKept) notes.pop_front();
    }

    // Hands one event to every browser. The event is only written once
    // someone is watching: most runs have no browser at all.
    template <typename Write>
    void Publish(const char* kind, Write write)
    {
        if (!transport || !transport->Watched()) return;
        const std::string& object = write();
        transport->Publish(
            std::make_shared<const std::string>(std::string("event: ") + kind + "\ndata: " + object + "\n\n"));
    }

    WebAnswer Route(const WebRequest& req);
    WebAnswer ServeUnits();
    WebAnswer ServeTrend(const WebQuery& query);
    WebAnswer ServeHistory(const WebQuery& query);
    WebAnswer ServeCommand(const WebRequest& req);
};

WebAnswer HttpServer::Impl::Route(const WebRequest& req)
{
    const WebQuery query(req.query);
    if (req.method == "POST") {
        if (req.path == "/api/command") return ServeCommand(req);
        return WebAnswer::Line(404, "not found");
    }
    if (req.method != "GET") return WebAnswer::Line(405, "only GET, and POST to /api/command");
    if (req.path == "/") return {200, "text/html; charset=utf-8", page, "no-store", false, true};
    if (req.path == "/events") return {200, "", "", "", true, false};
    if (req.path == "/api/units") return ServeUnits();
    if (req.path == "/api/trend") return ServeTrend(query);
    if (req.path == "/api/history") return ServeHistory(query);
    if (req.path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", metrics.Text(), "", false, false};
    if (req.path == "/api/command") return WebAnswer::Line(403, "commands are sent with POST from the page");
    if (req.path == "/app.js" || req.path == "/style.css" || req.path == "/chart.min.js") {
        if (const WebAsset* a = FindWebAsset(req.path))
            return {200, a->type, std::string(reinterpret_cast<const char*>(a->data), a->size), "no-cache", false, true};
    }
    return WebAnswer::Line(404, "not found");
}

WebAnswer HttpServer::Impl::ServeUnits()
{
    Json::Value v;
    v["commands"] = !token.empty();
    // The page's command form is made from the table the parser uses, so
    // the two cannot disagree on a code or its argument.
    if (!token.empty()) v["command_codes"] = kelvra::CommandTableJson();
    v["history"] = !options.history_path.empty();
    v["trend_points"] = static_cast<Json::UInt64>(trend_points);
    v["interval_ms"] = options.interval_ms;
    // Copied out, so that writing the JSON does not hold up the polling
    // thread.
    std::vector<UnitFacts> facts;
    LineFacts l;
    std::deque<std::string> latest;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const UnitState& u : units) facts.push_back(u.facts);
        l = line;
        latest = notes;
    }
    // The same words and state as the line's event, so that a page loaded
    // while the line is gone shows its banner at once.
    Json::Value& lv = v["line"];
    lv["line"] = l.where;
    lv["state"] = l.up ? "up" : "lost";
    if (!l.up) {
        lv["since"] = kelvra::LocalIso(l.since);
        lv["reason"] = master::ErrorWords(l.error);
        lv["retry_ms"] = l.retry_ms;
        lv["tcp"] = l.tcp;
        lv["text"] = LineWords(l);
    }
    const auto now = std::chrono::steady_clock::now();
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
            x["last_missed"]["reason"] = master::Words(u.last_missed_why);
            x["last_missed"]["reason_kind"] = master::Name(u.last_missed_why.fault);
        }
        out += (i ? "," : "") + open(x);
        if (u.last) {
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - u.last_at).count();
            out += ",\"age_ms\":" + std::to_string(age) + ",\"record\":" + writer.Record(u.last->first, u.last->second);
        }
        out += "}";
    }
    out += "],\"notes\":[";
    for (std::size_t i = 0; i < latest.size(); ++i) out += (i ? "," : "") + latest[i];
    out += "]}";
    return Json(std::move(out));
}

WebAnswer HttpServer::Impl::ServeTrend(const WebQuery& query)
{
    const std::string slave_text = query.Get("unit");
    if (!AllDigits(slave_text) || slave_text.size() > 3) return WebAnswer::Line(400, "unit: give a slave id, a number");
    Series series = OpenSeries(query, "unit", slave_text);
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
    const std::vector<int>& registers = series.registers;
    std::string& out = series.out;
    out += ",\"points\":[";
    std::vector<TrendRing::Point> points;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const UnitState* u = Find(std::stoi(slave_text));
        if (u == nullptr) return WebAnswer::Line(404, "unit " + slave_text + " is not polled here");
        points.reserve(u->trend.size());
        u->trend.ForEach([&](const TrendRing::Point& p) { points.push_back(p); });
    }
    // Where each register sits in a point; ParseRegisters admitted only
    // registers the record holds.
    std::vector<std::size_t> index;
    for (int r : registers) index.push_back(static_cast<std::size_t>(RegisterIndex(r)));
    std::vector<int> values(registers.size());
    for (const TrendRing::Point& p : points) {
        for (std::size_t i = 0; i < index.size(); ++i) values[i] = p.values[index[i]];
        AppendPoint(out, p.Iso(), values);
    }
    out += "]}";
    return Json(std::move(out));
}

WebAnswer HttpServer::Impl::ServeHistory(const WebQuery& query)
{
    if (options.history_path.empty())
        return WebAnswer::Line(404, "no history: the host was started without --history");
    history::Filter filter;
    const std::string data_id = query.Get("data_id");
    if (!AllDigits(data_id) || data_id.size() > 10 || std::stoull(data_id) > UINT32_MAX)
        return WebAnswer::Line(400, "data_id: give the unit's data id, a number");
    filter.data_id = static_cast<std::uint32_t>(std::stoull(data_id));
    for (const char* bound : {"from", "to"}) {
        const std::string t = query.Get(bound);
        if (query.Has(bound) && !kelvra::IsIsoTime(t))
            return WebAnswer::Line(400, std::string(bound) + ": \"" + t + "\" is not a time such as 2026-12-18T12:00:00");
        (bound[0] == 'f' ? filter.from : filter.to) = t;
    }
    if (query.Has("last")) {
        const std::string last = query.Get("last");
        if (query.Has("from")) return WebAnswer::Line(400, "last, from: give one of them");
        if (!AllDigits(last) || last.size() > 9 || std::stol(last) > kMaxLastSeconds)
            return WebAnswer::Line(400, "last: give a number of seconds up to " + std::to_string(kMaxLastSeconds));
        filter.from = kelvra::LocalIso(std::time(nullptr) - std::stol(last));
    }
    Series series = OpenSeries(query, "data_id", data_id);
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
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
        return WebAnswer::Line(503, e.what());
    }
    out += "]}";
    return Json(std::move(out));
}

WebAnswer HttpServer::Impl::ServeCommand(const WebRequest& req)
{
    if (token.empty())
        return WebAnswer::Line(403, "commands from the page are off (start the host with --http-commands)");
    // Only the page this server sent may command a unit: the transport let
    // through only requests that name this server as their host; the
    // request must also come from its origin, which a page of another site
    // cannot forge, and carry the run's token in its body. A token in the
    // address would stay in logs and histories.
    const auto& own = req.own_origins;
    if (std::find(own.begin(), own.end(), req.origin) == own.end())
        return WebAnswer::Line(403, "Origin \"" + req.origin + "\" is not this server");
    if (WebQuery(req.query).Has("token")) return WebAnswer::Line(403, "token: send it in the body, not the address");
    const WebQuery form(req.body);
    if (!SameSecret(form.Get("token"), token)) return WebAnswer::Line(403, "token: not this run's");

    const std::string unit = form.Get("unit");
    bool known = false;
    for (const auto& u : options.units) known = known || std::to_string(u.first) == unit;
    if (!known) return WebAnswer::Line(400, "unit: \"" + unit + "\" is not a polled unit");
    desk::Command command;
    try {
        command = ParseCommand(form.Get("command"));
    } catch (const CommandError& e) {
        return WebAnswer::Line(400, e.what());
    }
    const std::string given = command.given;
    if (!commands.Put(std::stoi(unit), std::move(command)))
        return WebAnswer::Line(503, "too many commands waiting for their units' cycles");
    Json::Value v;
    v["unit"] = std::stoi(unit);
    v["queued"] = given;
    return {202, "application/json", kelvra::JsonLine(v), "", false, false};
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

    TransportOptions t;
    t.address = m.options.address;
    t.port = m.options.port;
    t.names = m.options.names;
    t.handle = [&m](const WebRequest& req) { return m.Route(req); };
    t.streams = [&m](int open) { m.metrics.EventClients(open); };
    t.dropped = [&m] { m.metrics.EventClientDropped(); };
    m.transport.emplace(std::move(t));
    m.transport->Start();
}

void HttpServer::Stop()
{
    if (impl_->transport) impl_->transport->Stop();
}

std::string HttpServer::Url() const
{
    // A wildcard bind is no address to browse to: the first name given, or
    // the loopback address, which the server answers on every bind.
    std::string address = impl_->options.address;
    if (address == "0.0.0.0" || address == "::")
        address = !impl_->options.names.empty() ? impl_->options.names.front() : address == "::" ? "::1" : "127.0.0.1";
    return "http://" + HostPort(address, impl_->transport ? impl_->transport->Port() : 0) + "/";
}

std::vector<desk::Command> HttpServer::TakeCommands(int slave) { return impl_->commands.Take(slave); }

void HttpServer::Record(const UnitCycle& u, const CycleFacts& f)
{
    Impl& m = *impl_;
    const kelvra::Record& r = u.record;
    m.metrics.Record(u, f, r);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (UnitState* s = m.Find(u.slave)) {
            s->facts.last.emplace(u, f);
            s->facts.last_at = std::chrono::steady_clock::now();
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

void HttpServer::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const Miss& why)
{
    Impl& m = *impl_;
    m.metrics.Missed(u, why.fault);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (UnitState* s = m.Find(u.slave)) {
            ++s->facts.missed;
            s->facts.last_missed_cycle = cycle;
            s->facts.last_missed_request = request;
            s->facts.last_missed_why = why;
        }
    }
    m.Publish("missed", [&]() -> const std::string& { return m.json.Missed(u, cycle, request, why); });
}

void HttpServer::Round(const RoundFacts& f) { impl_->metrics.Round(f); }

void HttpServer::Line(const LineFacts& f)
{
    Impl& m = *impl_;
    m.metrics.Line(f);
    const std::string& object = m.json.Line(f);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.line = f;
        m.Keep(object);
    }
    m.Publish("line", [&]() -> const std::string& { return object; });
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
    Impl& m = *impl_;
    const std::string& object = m.json.Note(u, kind, text);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.Keep(object);
    }
    m.Publish("note", [&]() -> const std::string& { return object; });
}

}  // namespace desk
