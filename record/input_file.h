// The desk tools' input files (unit configurations, scenarios, recordings in
// CSV) come from users and may be anything: a FIFO that never ends, a device
// such as /dev/zero, a folder, a file of gigabytes. Each is read whole only
// when it is a regular file of a bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Text from a user's file as it goes into a one-line message: control
// characters spelled out ("\n", "\t", "\x1c"), so that a cell or a key
// holding a line break cannot break the line or move a terminal's cursor.
// A text longer than kSpelledLimit characters is cut there and says its
// length ("xxxx... (10000000 bytes)"): a 10 MB cell would otherwise make a
// 10 MB line of a log.
constexpr std::size_t kSpelledLimit = 80;
std::string Spelled(const std::string& text);

// A message as a tool prints it on failing: each run of more than
// kSpelledLimit characters without a space (an argument of 100 KB pasted by
// mistake, which CLI11 and file errors quote whole) cut as Spelled cuts it.
std::string Shortened(const std::string& message);

// Never blocks on a FIFO or a device: it is refused before anything is read.
std::string ReadInputFile(const std::string& path, std::size_t limit = kInputFileLimit);

// A regular file opened for reading in pieces, for inputs too large to hold
// (a day's recording is tens of MiB): refused as ReadInputFile refuses, but
// of any size.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }  // when it was opened
    // Up to `len` bytes; 0 at the end of the file.
    std::size_t Read(char* into, std::size_t len);
    // Back to the first byte.
    void Rewind();

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace kelvra
