// The units file: the units on one line, each with its slave id, its data id
// and the JSON configuration its driver is given. orvane-host runs them;
// kelvra-sim --config reads the same file for which slave plays which data id.
//
//   {"units": [{"slave": 1, "data_id": 258,
//               "config": {"appSetting": {"b_mode": "0"}},
//               "profile": "kelvra-sim-profile.json"}]}
//
// A unit's "profile" (record/profile.h) is a path relative to the units
// file's own folder.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "record/profile.h"
#include "record/slave_ids.h"

namespace kelvra {

struct UnitConfig {
    int slave = 1;
    std::uint32_t data_id = 0;
    Json::Value config;  // handed to InitSetting as it stands
    std::string profile_path;  // the unit's "profile" as a path to open, "" for none
    // The profile the views read for this unit, once loaded (LoadProfiles);
    // null: raw registers only.
    std::shared_ptr<const Profile> profile;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the file; throws ConfigError with one line that names the
// file and, for a text that is not JSON, where it fails.
std::vector<UnitConfig> LoadUnits(const std::string& path, SlaveIds ids = kSerialSlaveIds);
std::vector<UnitConfig> ParseUnits(const std::string& text, const std::string& name, SlaveIds ids = kSerialSlaveIds);

// Loads each unit's profile, or `fallback` (a path, "" for none) for a unit
// that names none; units naming the same file share one. Throws
// ProfileError.
void LoadProfiles(std::vector<UnitConfig>& units, const std::string& fallback);

// Parses a JSON text, throwing ConfigError "name: line L, column C: reason".
Json::Value ParseJsonText(const std::string& text, const std::string& name);

}  // namespace kelvra
