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

// A file of the input's bytes, rewritten for each input, in a folder of its
// own that goes away with the process.
class InputPath {
public:
    explicit InputPath(const char* name);
    ~InputPath();
    const std::string& path() const { return path_; }
    void Write(const void* data, std::size_t size) const;

private:
    std::string folder_, path_;
};

}  // namespace fuzz
