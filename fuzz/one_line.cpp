#include "fuzz/one_line.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace fuzz {

InputPath::InputPath(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-fuzz-XXXXXX";
    Check(mkdtemp(folder.data()) != nullptr);
    folder_ = folder;
    path_ = folder + "/" + name;
}

InputPath::~InputPath()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void InputPath::Write(const void* data, std::size_t size) const
{
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    Check(f != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, f) == size);
    Check(std::fclose(f) == 0);
}

}  // namespace fuzz
