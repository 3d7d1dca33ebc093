// The desk tools' input files (unit configurations, scenarios, recordings in
// CSV) come from users and may be anything: a FIFO that never ends, a device
// such as /dev/zero, a folder, a file of gigabytes. Each is read whole only
// when it is a regular file of a bounded size.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kelvra {

constexpr std::size_t kInputFileLimit = 1024 * 1024;

// Thrown with one line naming the file: "units.json: not a regular file",
// "big.json: larger than 1 MiB", "gone.json: No such file or directory".
class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Never blocks on a FIFO or a device: it is refused before anything is read.
std::string ReadInputFile(const std::string& path, std::size_t limit = kInputFileLimit);

}  // namespace kelvra
