// What the readers' fuzz targets hold every message to: a message built from
// a file's content is printed as one line of a log or a terminal, so it
// carries no line break nor any other control character.
#pragma once

#include <cstdlib>
#include <string>

namespace fuzz {

inline void Check(bool holds)
{
    if (!holds) std::abort();
}

inline bool OneLine(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return !text.empty();
}

// The process's scratch folder, $TMPDIR/orvane-fuzz.PID.XXXXXX, made at the
// first call and removed however the run ends: at exit, on the signals
// libFuzzer ends a run with, and otherwise (a time-out, a sanitizer's
// report, SIGKILL) by the next process that makes one, which removes the
// folders of processes that are gone. TMPDIR points into it from then on.
const std::string& ScratchFolder();

// A file of the input's bytes, rewritten for each input, in the scratch
// folder.
class InputPath {
public:
    explicit InputPath(const char* name);
    ~InputPath();
    const std::string& path() const { return path_; }
    void Write(const void* data, std::size_t size) const;

private:
    std::string path_;
};

}  // namespace fuzz
