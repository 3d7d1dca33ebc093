// The words of the host's typed outcomes, made once here for every view
// that prints them.
#include "desk/observer.h"

namespace desk {

std::string RetryWords(const LineFacts& f)
{
    const int pace = f.retry_ms;
    const std::string every = pace % 1000 == 0 ? std::to_string(pace / 1000) + " s" : std::to_string(pace) + " ms";
    return std::string(f.tcp ? "reconnecting" : "reopening") + " every " + every;
}

std::string LineWords(const LineFacts& f)
{
    if (f.up)
        return "line " + f.where + " back after " + std::to_string(f.lost_cycles) +
               (f.lost_cycles == 1 ? " cycle" : " cycles");
    return "line " + f.where + " lost: " + master::ErrorWords(f.error) + "; " + RetryWords(f);
}

}  // namespace desk
