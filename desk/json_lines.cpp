#include "desk/json_lines.h"

#include <cstring>

#include <json/json.h>

namespace desk {

const std::string& JsonLines::Record(const UnitCycle& u, const CycleFacts& f)
{
    const kelvra::Record r = kelvra::Decode(u.published.data(), u.published.size());
    Json::Value v;
    v["unit"] = u.slave;
    v["data_id"] = u.data_id;
    v["cycle"] = static_cast<Json::UInt64>(f.cycle);
    v["source"] = f.source;
    v["time"] = r.stamp.Iso();
    v["registers"] = kelvra::RegistersJson(r);
    v["inputs"] = kelvra::InputsJson(r);
    Json::Value alarms = kelvra::AlarmsJson(r);
    for (Json::ArrayIndex i = 0; i < alarms.size(); ++i) {
        alarms[i]["state"] = AlarmOn(u, r, i);
        alarms[i]["reported"] = u.reported[i] >= 0;
    }
    v["alarms"] = alarms;
    v["cycle_ms"] = f.cycle_ms;
    v["wire_floor_ms"] = f.wire_floor_ms;
    line_ = kelvra::JsonLine(v);
    return line_;
}

const std::string& JsonLines::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request,
                                     const std::string& reason)
{
    Json::Value v;
    v["unit"] = u.slave;
    v["data_id"] = u.data_id;
    v["cycle"] = static_cast<Json::UInt64>(cycle);
    v["missed"] = true;
    v["request"] = request;
    v["reason"] = reason;
    line_ = kelvra::JsonLine(v);
    return line_;
}

const std::string& JsonLines::Command(const CommandFacts& f)
{
    int out_value = 0;
    const bool has_int = f.out_written == 4 && f.out.size() >= 4;
    if (has_int) std::memcpy(&out_value, f.out.data(), 4);
    Json::Value v;
    v["unit"] = f.slave;
    v["data_id"] = f.data_id;
    v["command"] = f.given;
    v["result"] = f.result;
    v["out_written"] = f.out_written;
    if (has_int) v["out"] = out_value;
    Json::Value wire(Json::arrayValue);
    for (const WireWrite& w : f.wire) {
        Json::Value x;
        x["request"] = w.what;
        x["ok"] = w.ok;
        x["reason"] = w.why;
        wire.append(x);
    }
    v["wire"] = wire;
    line_ = kelvra::JsonLine(v);
    return line_;
}

const std::string& JsonLines::Summary(const UnitCycle& u, const RunTally& t)
{
    Json::Value v;
    v["unit"] = u.slave;
    v["data_id"] = u.data_id;
    Json::Value& s = v["summary"];
    s["completed"] = static_cast<Json::UInt64>(t.completed);
    s["missed"] = static_cast<Json::UInt64>(t.missed);
    if (t.lost_to_line > 0) s["lost_to_line"] = static_cast<Json::UInt64>(t.lost_to_line);
    s["mean_cycle_ms"] = t.mean_cycle_ms;
    s["wire_floor_ms"] = t.wire_floor_ms;
    line_ = kelvra::JsonLine(v);
    return line_;
}

const std::string& JsonLines::Note(const UnitCycle* u, const std::string& kind, const std::string& text)
{
    Json::Value v;
    if (u != nullptr) {
        v["unit"] = u->slave;
        v["data_id"] = u->data_id;
    }
    v["note"] = kind;
    v["text"] = text;
    line_ = kelvra::JsonLine(v);
    return line_;
}

}  // namespace desk
