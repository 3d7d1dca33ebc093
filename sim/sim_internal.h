// What the simulator's own sources share beyond the public header.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/simulator.h"

namespace kelvra_sim {

// A fault from its kind and (key, value) fields as text; the option form and
// the scenario's fault objects both come through here, so they mean the same.
// Keys: every, from, to, code (exception), ms (delay).
FaultSpec MakeFault(const std::string& kind, const std::vector<std::pair<std::string, std::string>>& fields);

// One line the simulator or its replay has to say: to `log` when one is
// given, else "kelvra-sim: LINE" on stderr.
void WriteLog(const std::function<void(const std::string&)>& log, const std::string& line);

}  // namespace kelvra_sim
