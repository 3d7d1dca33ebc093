/*
 * Reads the list of units from a JSON file. LoadUnits takes in the whole file and hands its text
 * to ParseUnits, which parses it with ParseJsonText and checks each entry before adding it to the
 * result. A ConfigError, beginning with the file's name and, for an entry, its position, ends the
 * reading at the first problem found, so a caller gets the full list or none.
 */
#include "desk/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "record/kelvra_record.h"

namespace desk {
namespace {

// Tells whole numbers from other values but does not look at the sign; the callers' range checks
// turn -1 away.
bool IsUnsignedInt(const Json::Value& v) { return v.isIntegral() && !v.isBool(); }

}  // namespace

Json::Value ParseJsonText(const std::string& text, const std::string& name)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    // JsonCpp would otherwise keep one of two equal keys without a word, and a setting would be
    // lost.
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw ConfigError(name + ": " + kelvra::FirstJsonError(errors));
    return value;
}

std::vector<UnitConfig> ParseUnits(const std::string& text, const std::string& name)
{
    const Json::Value root = ParseJsonText(text, name);
    if (!root.isObject() || !root.isMember("units") || !root["units"].isArray())
        throw ConfigError(name + ": expected an object with a \"units\" list");
    const Json::Value& units = root["units"];
    if (units.empty()) throw ConfigError(name + ": names no unit");

    std::vector<UnitConfig> out;
    std::set<int> slaves;
    for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
        const Json::Value& u = units[i];
        const std::string where = name + ": unit " + std::to_string(i + 1);
        if (!u.isObject()) throw ConfigError(where + ": expected an object");
        UnitConfig c;
        // A missing member reads as null, which is no whole number, so the check below covers it
        // as well.
        const Json::Value& slave = u["slave"];
        if (!IsUnsignedInt(slave) || slave.asLargestInt() < 1 || slave.asLargestInt() > 247)
            throw ConfigError(where + ": \"slave\" must be a slave id from 1 to 247");
        c.slave = slave.asInt();
        if (!slaves.insert(c.slave).second)
            throw ConfigError(where + ": slave " + std::to_string(c.slave) + " appears twice");
        const Json::Value& data_id = u["data_id"];
        if (!IsUnsignedInt(data_id) || data_id.asLargestInt() < 0 || data_id.asLargestInt() > 0xffffffffLL)
            throw ConfigError(where + ": \"data_id\" must be a number from 0 to 4294967295");
        c.data_id = static_cast<std::uint32_t>(data_id.asLargestUInt());
        // A unit without "config" gets an empty object, so config is an object in each entry
        // returned.
        c.config = u.isMember("config") ? u["config"] : Json::Value(Json::objectValue);
        if (!c.config.isObject()) throw ConfigError(where + ": \"config\" must be an object");
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<UnitConfig> LoadUnits(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return ParseUnits(text.str(), path);
}

}  // namespace desk
