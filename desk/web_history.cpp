// /api/history: a unit's saved records over a span of time, thinned to at
// most kMaxHistoryPoints, read on the query pool.
#include <ctime>
#include <functional>
#include <optional>

#include "desk/json_writer.h"
#include "desk/web_series.h"
#include "desk/web_state.h"
#include "history/history_store.h"
#include "record/data_id.h"
#include "record/iso_time.h"

namespace desk {

namespace {

constexpr std::size_t kMaxHistoryPoints = 2000;
constexpr long kMaxLastSeconds = 366L * 24 * 3600;

// On the pool's thread: the rows the filter takes, thinned, as the answer;
// false when nobody is left to answer.
bool AnswerFromHistory(const std::string& path, const history::Filter& filter, const Series& series,
                       const std::function<bool()>& stop, const std::function<void(WebAnswer)>& done)
{
    history::Options o;
    o.interrupted = &stop;
    AnswerWriter points;
    points.StartArray();
    history::Thinned thinned;
    try {
        history::Store store = history::Store::OpenForReading(path, o);
        std::vector<int> values(series.registers.size());
        thinned = store.Thin(filter, kMaxHistoryPoints, [&](const history::Stored& row) {
            if (row.bytes.size() != kelvra::kRecordSize) return;
            const kelvra::Record r = kelvra::Decode(row.bytes.data(), row.bytes.size());
            if (!series.values.empty()) {
                WritePoint(points, row.time, series.values, r);
                return;
            }
            for (std::size_t i = 0; i < series.registers.size(); ++i) values[i] = r.Register(series.registers[i]);
            WritePoint(points, row.time, values);
        });
    } catch (const history::Interrupted&) {
        return false;
    } catch (const history::Error& e) {
        done(WebAnswer::Line(503, e.what()));
        return true;
    }
    points.EndArray();
    // Every point is one record as it was saved, never a mean or an
    // extreme of several.
    AnswerWriter w;
    w.StartObject();
    w.Key("data_id");
    w.Uint(*filter.data_id);
    WriteSeries(w, series);
    w.Key("matched");
    w.Uint64(thinned.matched);
    w.Key("step");
    w.Uint64(thinned.step);
    w.Key("thinned");
    w.String(thinned.step == 1 ? "none" : thinned.by_time ? "by_time" : "by_rows");
    w.Key("point");
    w.String("sample");
    w.Key("points");
    w.Written(points.Data(), points.Size(), rapidjson::kArrayType);
    w.EndObject();
    done(JsonAnswer(w.Text()));
    return true;
}

}  // namespace

WebAnswer HttpServer::Impl::ServeHistory(const WebQuery& query)
{
    if (options.history_path.empty())
        return WebAnswer::Line(404, "no history: the host was started without --history");
    history::Filter filter;
    const std::string data_id = query.Get("data_id");
    const std::optional<std::uint32_t> id = kelvra::ParseDataId(data_id);
    if (!id) return WebAnswer::Line(400, "data_id: give the unit's data id, a number");
    filter.data_id = *id;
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
    Series series = ParseSeries(query, profile);
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
    // The query itself runs on the pool, with a read-only connection of its
    // own: the history is in WAL mode, so reading never holds up the
    // polling thread's saves, and the loop goes on serving meanwhile.
    WebAnswer answer;
    // The named values point into the run's profiles, which outlive the pool.
    answer.later = [this, filter, series](LaterAnswer later) {
        const auto done = later.done;
        const std::string path = options.history_path;
        auto job = [filter, series, done, path](const std::function<bool()>& stop) {
            return AnswerFromHistory(path, filter, series, stop, done);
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

}  // namespace desk
