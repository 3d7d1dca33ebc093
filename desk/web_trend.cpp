// /api/trend: a unit's last records in this run, from its trend ring.
#include "desk/json_writer.h"
#include "desk/web_series.h"
#include "desk/web_state.h"

namespace desk {

// Checks the unit and the series first, then copies the unit's points under the lock and writes
// the JSON from the copy, so the mutex is not held while the answer is built.
WebAnswer HttpServer::Impl::ServeTrend(const WebQuery& query)
{
    const std::string slave_text = query.Get("unit");
    // Three digits at most keep std::stoi within range.
    if (!AllDigits(slave_text) || slave_text.size() > 3) return WebAnswer::Line(400, "unit: give a slave id, a number");
    // The unit's profile is fixed for the run: read without the lock.
    const UnitState* unit = Find(std::stoi(slave_text));
    if (unit == nullptr) return WebAnswer::Line(404, "unit " + slave_text + " is not polled here");
    Series series = ParseSeries(query, unit->profile);
    // A point stores a stamp and registers, so an input has nothing to be read from. The first
    // such value names the error; after a failed parse the list is empty and the parser's own
    // error stands.
    for (const kelvra::NamedValue* v : series.values)
        if (v->is_input && series.error.empty())
            series.error = "values: \"" + v->name + "\" is a state; this run's trend keeps registers only (the "
                           "history has it)";
    if (!series.error.empty()) return WebAnswer::Line(400, series.error);
    std::vector<TrendRing::Point> points;
    {
        std::lock_guard<std::mutex> lock(mutex);
        points.reserve(unit->trend.size());
        unit->trend.ForEach([&](const TrendRing::Point& p) { points.push_back(p); });
    }
    AnswerWriter w;
    w.StartObject();
    w.Key("unit");
    w.Int(unit->facts.slave);
    WriteSeries(w, series);
    w.Key("points");
    w.StartArray();
    if (!series.values.empty()) {
        // One record serves every point: its registers are overwritten by position, the order in
        // which TrendRing::Add stored them. Its stamp is never filled, so the time comes from the
        // point.
        kelvra::Record r;
        for (const TrendRing::Point& p : points) {
            for (std::size_t i = 0; i < r.registers.size(); ++i) r.registers[i].second = p.values[i];
            WritePoint(w, p.Iso(), series.values, r);
        }
    } else {
        // Where each register sits in a point; ParseRegisters admitted only
        // registers the record holds.
        std::vector<std::size_t> index;
        // Looked up once rather than for every point: registers 1 and 47 become positions 1 and
        // 30.
        for (int r : series.registers) index.push_back(static_cast<std::size_t>(RegisterIndex(r)));
        std::vector<int> values(series.registers.size());
        for (const TrendRing::Point& p : points) {
            for (std::size_t i = 0; i < index.size(); ++i) values[i] = p.values[index[i]];
            WritePoint(w, p.Iso(), values);
        }
    }
    w.EndArray();
    w.EndObject();
    return JsonAnswer(w.Text());
}

}  // namespace desk
