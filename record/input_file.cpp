#include "record/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvra {
namespace {

// Uses the largest unit that divides the limit exactly, so the message never rounds: 1048576 gives
// "1 MiB", 2048 gives "2 KiB" and 1500 gives "1500 bytes".
std::string Limit(std::size_t limit)
{
    if (limit % (1024 * 1024) == 0) return std::to_string(limit / (1024 * 1024)) + " MiB";
    if (limit % 1024 == 0) return std::to_string(limit / 1024) + " KiB";
    return std::to_string(limit) + " bytes";
}

}  // namespace

std::string Spelled(const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    for (; i < text.size() && out.size() < kSpelledLimit; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b != 0x7F) {
            out += text[i];
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    if (i == text.size()) return out;
    // Cut where a character ends, so that a terminal is never left half of
    // one; the message says how much it leaves out.
    // (three bytes at most follow a character's first: a text of nothing
    // but continuation bytes is no character and is cut all the same).
    for (int more = 0; more < 3 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++more)
        out += text[i++];
    if (i == text.size()) return out;
    return out + "... (" + std::to_string(text.size()) + " bytes)";
}

InputFile::InputFile(const std::string& path) : path_(path)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw InputFileError(path + ": " + std::strerror(errno));
    struct stat st {};
    std::string refused;
    // Asks the open descriptor, not the path, so the answer holds for the very file that is read
    // later.
    if (fstat(fd_, &st) != 0)
        refused = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        refused = "is a folder, not a file";
    else if (!S_ISREG(st.st_mode))
        refused = "not a regular file";
    if (!refused.empty()) {
        // A constructor that throws gets no destructor call, so the descriptor must be closed
        // here.
        close(fd_);
        throw InputFileError(path + ": " + refused);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

// Leaves -1 in the source, so only the new object closes the descriptor.
InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_)
{
}

InputFile::~InputFile()
{
    if (fd_ >= 0) close(fd_);
}

std::size_t InputFile::Read(char* into, std::size_t len)
{
    for (;;) {
        const ssize_t n = read(fd_, into, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal that interrupts the read before any byte arrives only repeats it.
        if (errno != EINTR) throw InputFileError(path_ + ": " + std::strerror(errno));
    }
}

void InputFile::Rewind()
{
    if (lseek(fd_, 0, SEEK_SET) != 0) throw InputFileError(path_ + ": " + std::strerror(errno));
}

std::string ReadInputFile(const std::string& path, std::size_t limit)
{
    InputFile f(path);
    if (f.size() > limit) throw InputFileError(path + ": larger than " + Limit(limit));

    // The size may change under us; read at most one byte past the limit to
    // tell a file that grew.
    std::string text;
    text.resize(limit + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        // A read may return fewer bytes than asked, so only 0 ends the loop.
        const std::size_t n = f.Read(&text[have], text.size() - have);
        if (n == 0) break;
        have += n;
    }
    if (have > limit) throw InputFileError(path + ": larger than " + Limit(limit));
    text.resize(have);
    return text;
}

std::string Shortened(const std::string& message)
{
    // Twice the limit: a text Spelled has cut already, with its quotes and
    // punctuation, is left as it is.
    constexpr std::size_t kLongest = 2 * kSpelledLimit;
    std::string out;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t space = message.find(' ', at);
        const std::size_t end = space == std::string::npos ? message.size() : space;
        if (end - at <= kLongest) {
            out.append(message, at, end - at);
        } else {
            // The punctuation that ends it stays: "PATH: No such file".
            std::size_t core = end;
            while (core > end - 3 && std::strchr(":;,'\")]", message[core - 1]) != nullptr) --core;
            std::size_t keep = kSpelledLimit;
            for (int more = 0; more < 3 && (static_cast<unsigned char>(message[at + keep]) & 0xC0) == 0x80; ++more)
                ++keep;
            out.append(message, at, keep);
            out += "... (" + std::to_string(core - at) + " bytes)";
            out.append(message, core, end - core);
        }
        if (space == std::string::npos) break;
        out += ' ';
        at = space + 1;
    }
    return out;
}

}  // namespace kelvra
