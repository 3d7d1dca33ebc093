// Read-only access to configuration and command members. JsonCpp throws on
// several reads of the wrong kind of value (a member lookup on an array, the
// text of an object), and an exception that escapes a plug-in ends the whole
// host process, so lookups go through these instead.
#pragma once

#include <string>

#include <json/json.h>

namespace orvane {

// The member `name` of `value`, or null when `value` is no object or lacks it.
inline const Json::Value& Member(const Json::Value& value, const char* name)
{
    if (!value.isObject()) return Json::Value::nullSingleton();
    return value[name];
}

// The text of a member that counts as present: not null and with a text
// form. Arrays and objects have none and count as missing.
inline bool TextOf(const Json::Value& value, std::string& text)
{
    if (value.isNull() || value.isArray() || value.isObject()) return false;
    text = value.asString();
    return true;
}

}  // namespace orvane
