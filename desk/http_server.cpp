#include "desk/http_server.h"

#include <algorithm>
#include <charconv>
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
#include "desk/history_queries.h"
#include "desk/http_transport.h"
#include "desk/json_lines.h"
#include "desk/metrics.h"
#include "desk/web_assets.h"
#include "desk/web_coding.h"
#include "desk/web_query.h"
#include "history/history_store.h"
#include "record/address.h"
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
// unless given), or the unit's named "values", and the answer's opening,
// {"KEY":ID,"registers":[1,2] or {"KEY":ID,"values":["return_air_temperature"].
struct Series {
    std::vector<int> registers;
    std::vector<const kelvra::NamedValue*> values;  // instead of registers
    std::string out;
    std::string error;  // "" unless the list is refused
};

std::vector<const kelvra::NamedValue*> ParseValues(const std::string& text, const kelvra::Profile* profile,
                                                   std::string& error)
{
    if (profile == nullptr || profile->empty()) {
        error = "values: the unit has no profile naming its values (start the host with --profile)";
        return {};
    }
    std::vector<const kelvra::NamedValue*> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name = text.substr(start, comma - start);
        const kelvra::NamedValue* v = profile->Find(name);
        if (v == nullptr) {
            error = "values: \"" + name + "\" is not a value of the unit's profile";
            return {};
        }
        out.push_back(v);
        if (out.size() > kMaxSeries) {
            error = "values: at most " + std::to_string(kMaxSeries) + " at a time";
            return {};
        }
        start = comma + 1;
    }
    return out;
}

Series OpenSeries(const WebQuery& query, const char* key, const std::string& id, const kelvra::Profile* profile)
{
    Series s;
    s.out = std::string("{\"") + key + "\":" + id;
    if (query.Has("values")) {
        if (query.Has("registers")) s.error = "registers, values: give one of them";
        if (s.error.empty()) s.values = ParseValues(query.Get("values"), profile, s.error);
        s.out += ",\"values\":[";
        for (std::size_t i = 0; i < s.values.size(); ++i) s.out += (i ? ",\"" : "\"") + s.values[i]->name + "\"";
        s.out += "]";
        return s;
    }
    s.registers = ParseRegisters(query.Has("registers") ? query.Get("registers") : "1,2", s.error);
    s.out += ",\"registers\":[";
    for (std::size_t i = 0; i < s.registers.size(); ++i) s.out += (i ? "," : "") + std::to_string(s.registers[i]);
    s.out += "]";
    return s;
}

// A named value as a JSON number, in the fewest digits that read back the same.
void AppendNumber(std::string& out, double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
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
    const kelvra::Profile* profile = nullptr;

    UnitState(int slave, std::uint32_t data_id, std::size_t points, const kelvra::Profile* p)
        : trend(points), profile(p)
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

// A point of named values, each read from the record as its profile says.
void AppendPoint(std::string& out, const std::string& time, const std::vector<const kelvra::NamedValue*>& values,
                 const kelvra::Record& r)
{
    if (out.back() != '[') out += ',';
    out += "[\"" + time + "\"";
    for (const kelvra::NamedValue* v : values) {
        out += ',';
        AppendNumber(out, v->Of(r));
    }
    out += ']';
}

// The profiles of /api/units: each once, its entries as the page shows them.
Json::Value ProfileJson(const kelvra::Profile& p)
{
    Json::Value out(Json::arrayValue);
    for (const kelvra::NamedValue& v : p.values) {
        Json::Value e;
        e["name"] = v.name;
        if (v.is_input)
            e["input"] = v.address;
        else
            e["register"] = v.address;
        e["unit"] = v.unit;
        e["symbol"] = v.Symbol();
        e["decimals"] = v.decimals;
        e["help"] = v.help;
        e["overview"] = v.overview;
        out.append(e);
    }
    return out;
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
    Metrics metrics{options.units, options.line, options.interval_ms, options.metrics_raw};
    JsonLines json;  // polling thread only
    CommandQueue commands{kPendingCommands};
    QueryPool queries;  // stopped before the transport goes: its answers go through the loop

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
        for (std::size_t i = 0; i < options.units.size(); ++i)
            units.emplace_back(options.units[i].first, options.units[i].second, trend_points,
                               i < options.profiles.size() ? options.profiles[i] : nullptr);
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
        // Made once, in one piece, and shared by every stream's queue.
        auto event = std::make_shared<std::string>();
        event->reserve(std::strlen(kind) + object.size() + 16);
        event->append("event: ").append(kind).append("\ndata: ").append(object).append("\n\n");
        transport->Publish(std::move(event));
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
    if (req.path == "/metrics")
        return {200, "text/plain; version=0.0.4; charset=utf-8", metrics.Text() + queries.MetricsText(), "", false, false};
    if (req.path == "/api/command") return WebAnswer::Line(403, "commands are sent with POST from the page");
    if (req.path == "/app.js" || req.path == "/style.css" || req.path == "/chart.min.js") {
        if (const WebAsset* a = FindWebAsset(req.path)) {
            CodedBody coded = AssetBody(*a, req.accept_encoding);
            WebAnswer answer{200, a->type, std::move(coded.body), "no-cache", false, true};
            answer.encoding = std::move(coded.encoding);
            return answer;
        }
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
    // Each profile once; a unit names its own by its place in the list.
    std::vector<const kelvra::Profile*> profiles;
    Json::Value& pv = v["profiles"];
    pv = Json::Value(Json::arrayValue);
    for (const UnitState& u : units)
        if (u.profile != nullptr && std::find(profiles.begin(), profiles.end(), u.profile) == profiles.end()) {
            profiles.push_back(u.profile);
            pv.append(ProfileJson(*u.profile));
        }
    std::string out = open(v) + ",\"units\":[";
    JsonLines writer;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const UnitFacts& u = facts[i];
        Json::Value x;
        x["unit"] = u.slave;
        x["data_id"] = u.data_id;
        const kelvra::Profile* p = i < units.size() ? units[i].profile : nullptr;
        if (p != nullptr) x["profile"] = static_cast<int>(std::find(profiles.begin(), profiles.end(), p) - profiles.begin());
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
    // The unit's profile is fixed for the run: read without the lock.
    const UnitState* unit = Find(std::stoi(slave_text));
    if (unit == nullptr) return WebAnswer::Line(404, "unit " + slave_text + " is not polled here");
    Series series = OpenSeries(query, "unit", slave_text, unit->profile);
    for (const kelvra::NamedValue* v : series.values)
        if (v->is_input && series.error.empty())
            series.error = "values: \"" + v->name + "\" is a state; this run's trend keeps registers only (the "
                           "history has it)";
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
    const std::vector<int>& registers = series.registers;
    std::string& out = series.out;
    out += ",\"points\":[";
    std::vector<TrendRing::Point> points;
    {
        std::lock_guard<std::mutex> lock(mutex);
        points.reserve(unit->trend.size());
        unit->trend.ForEach([&](const TrendRing::Point& p) { points.push_back(p); });
    }
    if (!series.values.empty()) {
        kelvra::Record r;
        for (const TrendRing::Point& p : points) {
            for (std::size_t i = 0; i < r.registers.size(); ++i) r.registers[i].second = p.values[i];
            AppendPoint(out, p.Iso(), series.values, r);
        }
        out += "]}";
        return Json(std::move(out));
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
    // A data id may be another run's unit; this run's profile for it, if
    // it polls it.
    const kelvra::Profile* profile = nullptr;
    for (const UnitState& u : units)
        if (u.facts.data_id == filter.data_id) profile = u.profile;
    Series series = OpenSeries(query, "data_id", data_id, profile);
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
    // The query itself runs on the pool, with a read-only connection of its
    // own: the history is in WAL mode, so reading never holds up the
    // polling thread's saves, and the loop goes on serving meanwhile.
    WebAnswer answer;
    // The named values point into the run's profiles, which outlive the pool.
    answer.later = [this, filter, registers = series.registers, named = series.values,
                    out = std::move(series.out)](LaterAnswer later) {
        const auto done = later.done;
        const std::string path = options.history_path;
        auto job = [filter, registers, named, out, done, path](const std::function<bool()>& stop) {
            history::Options o;
            o.interrupted = &stop;
            std::string points = "[";
            history::Thinned thinned;
            try {
                history::Store store = history::Store::OpenForReading(path, o);
                std::vector<int> values(registers.size());
                thinned = store.Thin(filter, kMaxHistoryPoints, [&](const history::Stored& row) {
                    if (row.bytes.size() != kelvra::kRecordSize) return;
                    const kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
                    if (!named.empty()) {
                        AppendPoint(points, row.time, named, r);
                        return;
                    }
                    for (std::size_t i = 0; i < registers.size(); ++i) values[i] = r.Register(registers[i]);
                    AppendPoint(points, row.time, values);
                });
            } catch (const history::Interrupted&) {
                return false;  // nobody is left to answer
            } catch (const history::Error& e) {
                done(WebAnswer::Line(503, e.what()));
                return true;
            }
            // Every point is one record as it was saved, never a mean or an
            // extreme of several.
            done(Json(out + ",\"matched\":" + std::to_string(thinned.matched) +
                      ",\"step\":" + std::to_string(thinned.step) + ",\"thinned\":\"" +
                      (thinned.step == 1 ? "none" : thinned.by_time ? "by_time" : "by_rows") +
                      "\",\"point\":\"sample\",\"points\":" + points + "]}"));
            return true;
        };
        if (!queries.Try(std::move(job), later.gone)) {
            WebAnswer busy = WebAnswer::Line(503, "history: " + std::to_string(kHistoryQueries) +
                                                      " queries are running already; ask again in a moment");
            busy.retry_after = kHistoryRetrySeconds;
            done(std::move(busy));
        }
    };
    return answer;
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
    // The transport's stop closes every connection, which tells each query
    // its client has gone; the pool then waits only for their next look.
    if (impl_->transport) impl_->transport->Stop();
    impl_->queries.Stop();
}

std::string HttpServer::Url() const
{
    // A wildcard bind is no address to browse to: the first name given, or
    // the loopback address, which the server answers on every bind.
    std::string address = impl_->options.address;
    if (address == "0.0.0.0" || address == "::")
        address = !impl_->options.names.empty() ? impl_->options.names.front() : address == "::" ? "::1" : "127.0.0.1";
    return "http://" + kelvra::JoinHostPort(address, impl_->transport ? impl_->transport->Port() : 0) + "/";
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
