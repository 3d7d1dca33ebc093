// /api/units: the run's overview as a page loads it, and then keeps up to
// date from the events.
#include <algorithm>
#include <json/json.h>

#include "desk/json_writer.h"
#include "desk/web_state.h"
#include "record/command_table.h"
#include "record/profile.h"

namespace desk {

namespace {

// A tree made elsewhere (the command table's, whose own test reads it as
// one), written as JsonCpp wrote it: members by name, as the tree keeps them.
void WriteTree(AnswerWriter& w, const Json::Value& v)
{
    switch (v.type()) {
    case Json::nullValue:
        w.Null();
        return;
    case Json::intValue:
        w.Int64(v.asInt64());
        return;
    case Json::uintValue:
        w.Uint64(v.asUInt64());
        return;
    case Json::realValue:
        w.Millis(v.asDouble());
        return;
    case Json::stringValue:
        w.String(v.asString());
        return;
    case Json::booleanValue:
        w.Bool(v.asBool());
        return;
    case Json::arrayValue:
        w.StartArray();
        for (const Json::Value& e : v) WriteTree(w, e);
        w.EndArray();
        return;
    case Json::objectValue:
        w.StartObject();
        for (auto i = v.begin(); i != v.end(); ++i) {
            w.String(i.name());
            WriteTree(w, *i);
        }
        w.EndObject();
        return;
    }
}

// A profile's entries as the page shows them.
void WriteProfile(AnswerWriter& w, const kelvra::Profile& p)
{
    w.StartArray();
    for (const kelvra::NamedValue& v : p.values) {
        w.StartObject();
        w.Key("decimals");
        w.Int(v.decimals);
        w.Key("help");
        w.String(v.help);
        if (v.is_input) {
            w.Key("input");
            w.Int(v.address);
        }
        w.Key("name");
        w.String(v.name);
        w.Key("overview");
        w.Bool(v.overview);
        if (!v.is_input) {
            w.Key("register");
            w.Int(v.address);
        }
        w.Key("symbol");
        w.String(v.Symbol());
        w.Key("unit");
        w.String(v.unit);
        w.EndObject();
    }
    w.EndArray();
}

// Each profile once, in the order of the units that first name it; a unit
// names its own by its place in the list.
std::vector<const kelvra::Profile*> WriteProfiles(AnswerWriter& w, const std::vector<UnitState>& units)
{
    std::vector<const kelvra::Profile*> profiles;
    w.StartArray();
    for (const UnitState& u : units)
        if (u.profile != nullptr && std::find(profiles.begin(), profiles.end(), u.profile) == profiles.end()) {
            profiles.push_back(u.profile);
            WriteProfile(w, *u.profile);
        }
    w.EndArray();
    return profiles;
}

// A unit's members as /api/units has always had them, by name; its last
// record then goes in as the event stream has it, its text spliced in
// rather than parsed and written again.
void WriteUnit(AnswerWriter& w, const UnitFacts& u, std::optional<std::size_t> profile)
{
    w.Key("completed");
    w.Uint64(u.completed);
    w.Key("cycle_ms");
    w.Millis(u.cycle_ms);
    w.Key("data_id");
    w.Uint(u.data_id);
    if (u.missed > 0) {
        w.Key("last_missed");
        w.StartObject();
        w.Key("cycle");
        w.Uint64(u.last_missed_cycle);
        w.Key("reason");
        w.String(master::Words(u.last_missed_why));
        w.Key("reason_kind");
        w.String(master::Name(u.last_missed_why.fault));
        w.Key("request");
        w.String(u.last_missed_request);
        w.EndObject();
    }
    w.Key("missed");
    w.Uint64(u.missed);
    if (profile) {
        w.Key("profile");
        w.Uint64(*profile);
    }
    w.Key("unit");
    w.Int(u.slave);
    w.Key("wire_floor_ms");
    w.Millis(u.wire_floor_ms);
}

}  // namespace

WebAnswer HttpServer::Impl::ServeUnits()
{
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
    AnswerWriter w;
    w.StartObject();
    // The page's command form is made from the table the parser uses, so
    // the two cannot disagree on a code or its argument.
    if (!token.empty()) {
        w.Key("command_codes");
        WriteTree(w, kelvra::CommandTableJson());
    }
    w.Key("commands");
    w.Bool(!token.empty());
    w.Key("history");
    w.Bool(!options.history_path.empty());
    w.Key("interval_ms");
    w.Int(options.interval_ms);
    // The same words and state as the line's event, so that a page loaded
    // while the line is gone shows its banner at once.
    w.Key("line");
    w.StartObject();
    LineMembers(w, l, LineObject::kOverview);
    w.EndObject();
    w.Key("profiles");
    const std::vector<const kelvra::Profile*> profiles = WriteProfiles(w, units);
    w.Key("trend_points");
    w.Uint64(trend_points);
    const auto now = std::chrono::steady_clock::now();
    w.Key("units");
    w.StartArray();
    JsonLines records;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        const UnitFacts& u = facts[i];
        const kelvra::Profile* p = i < units.size() ? units[i].profile : nullptr;
        std::optional<std::size_t> profile;
        if (p != nullptr) profile = static_cast<std::size_t>(std::find(profiles.begin(), profiles.end(), p) - profiles.begin());
        w.StartObject();
        WriteUnit(w, u, profile);
        if (u.last) {
            w.Key("age_ms");
            w.Int64(std::chrono::duration_cast<std::chrono::milliseconds>(now - u.last_at).count());
            w.Key("record");
            w.Written(records.Record(u.last->first, u.last->second), rapidjson::kObjectType);
        }
        w.EndObject();
    }
    w.EndArray();
    w.Key("notes");
    w.StartArray();
    for (const std::string& note : latest) w.Written(note, rapidjson::kObjectType);
    w.EndArray();
    w.EndObject();
    return JsonAnswer(w.Text());
}

}  // namespace desk
