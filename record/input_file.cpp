#include "record/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvra {
namespace {

std::string Limit(std::size_t limit)
{
    if (limit % (1024 * 1024) == 0) return std::to_string(limit / (1024 * 1024)) + " MiB";
    if (limit % 1024 == 0) return std::to_string(limit / 1024) + " KiB";
    return std::to_string(limit) + " bytes";
}

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string ReadInputFile(const std::string& path, std::size_t limit)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) throw InputFileError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(f.fd, &st) != 0) throw InputFileError(path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw InputFileError(path + ": is a folder, not a file");
    if (!S_ISREG(st.st_mode)) throw InputFileError(path + ": not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > limit)
        throw InputFileError(path + ": larger than " + Limit(limit));

    // The size may change under us; read at most one byte past the limit to
    // tell a file that grew.
    std::string text;
    text.resize(limit + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = read(f.fd, &text[have], text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputFileError(path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) throw InputFileError(path + ": larger than " + Limit(limit));
    text.resize(have);
    return text;
}

}  // namespace kelvra
