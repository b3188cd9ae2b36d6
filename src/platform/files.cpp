#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumivex::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int code) {
    throw std::system_error(code, std::generic_category());
}

// Drawn from the system's entropy source on every call rather than from a
// seeded engine: an engine's state is copied into a forked child, so parent
// and child would walk the same sequence of names, and every name left behind
// by a killed writer would be tried again by the next one.
std::string random_token() {
    static thread_local std::random_device entropy;
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
    std::string token;
    for (int i = 0; i < 8; ++i) {
        token += alphabet[bits % (sizeof alphabet - 1)];
        bits /= sizeof alphabet - 1;
    }
    return token;
}

// Owns an open descriptor and the temporary file's name until commit.
class TempFile {
public:
    TempFile(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate = dir / (std::string(prefix) + random_token() + std::string(suffix));
#if defined(_WIN32)
            int fd =
                _wopen(candidate.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
#else
            int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
            if (fd >= 0) {
                _fd = fd;
                _path = candidate;
                return;
            }
            if (errno != EEXIST)
                throw_errno(errno);
        }
        throw_errno(EEXIST);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        close_fd();
        if (!_path.empty()) {
            std::error_code ignored;
            fs::remove(_path, ignored);
        }
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
#if defined(_WIN32)
            int n = _write(_fd, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
            ssize_t n = ::write(_fd, bytes.data(), bytes.size());
#endif
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw_errno(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void commit(const fs::path& target) {
#if defined(_WIN32)
        if (_commit(_fd) != 0)
            throw_errno(errno);
        if (close_fd() != 0)
            throw_errno(errno);
        // rename() on Windows refuses an existing target; MoveFileEx replaces
        // it in one step. While another replace of the same target is under
        // way (or a reader holds it open) Windows answers "access denied" or a
        // sharing violation for a moment: try again for up to about a second.
        for (int attempt = 0;; ++attempt) {
            if (MoveFileExW(_path.c_str(), target.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                break;
            DWORD error = GetLastError();
            if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
                attempt == 100)
                throw std::system_error(static_cast<int>(error), std::system_category());
            Sleep(10);
        }
#else
        if (::fsync(_fd) != 0)
            throw_errno(errno);
        if (close_fd() != 0)
            throw_errno(errno);
        fs::rename(_path, target); // replaces the target in one step
#endif
        _path.clear();
    }

private:
    int close_fd() {
        if (_fd < 0)
            return 0;
#if defined(_WIN32)
        int rc = _close(_fd);
#else
        int rc = ::close(_fd);
#endif
        _fd = -1;
        return rc;
    }

    int _fd = -1;
    fs::path _path;
};

} // namespace

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(buffer).str();
}

void write_atomically(const fs::path& target, std::string_view bytes, std::string_view temp_prefix,
                      std::string_view temp_suffix) {
    fs::path dir = target.parent_path();
    TempFile temp(dir.empty() ? fs::path(".") : dir, temp_prefix, temp_suffix);
    temp.write(bytes);
    temp.commit(target);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw_errno(errno ? errno : EIO);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw_errno(errno ? errno : EIO);
}

} // namespace lumivex::files
