#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumivex::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int code) {
    throw std::system_error(code, std::generic_category());
}

constexpr std::size_t TOKEN_LENGTH = 8;
constexpr std::string_view TOKEN_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Drawn from the system's entropy source on every call rather than from a
// seeded engine: an engine's state is copied into a forked child, so parent
// and child would walk the same sequence of names, and every name left behind
// by a killed writer would be tried again by the next one.
std::string random_token() {
    static thread_local std::random_device entropy;
    std::uint64_t bits = (std::uint64_t{entropy()} << 32) | entropy();
    std::string token;
    for (std::size_t i = 0; i < TOKEN_LENGTH; ++i) {
        token += TOKEN_ALPHABET[bits % TOKEN_ALPHABET.size()];
        bits /= TOKEN_ALPHABET.size();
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

#if !defined(_WIN32)

// A name this module gives its temporary files: prefix, token, suffix.
bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + TOKEN_LENGTH + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    std::string_view token = name.substr(prefix.size(), TOKEN_LENGTH);
    return token.find_first_not_of(TOKEN_ALPHABET) == std::string_view::npos;
}

// Serialises the writers of one directory, threads and processes alike, for
// as long as it lives. The kernel lets go of it when its holder dies, so a
// killed writer never blocks the next one.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& dir) {
        _fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (_fd < 0)
            throw_errno(errno);
        while (::flock(_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int code = errno;
                ::close(_fd);
                throw_errno(code);
            }
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() { ::close(_fd); } // releases the lock

private:
    int _fd = -1;
};

// Under the directory's lock no writer is between naming a temporary file and
// renaming it, so any such name is what a killed writer left behind.
void remove_leftovers(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_temporary_name(it->path().filename().string(), prefix, suffix)) {
            std::error_code ignored; // another program's file system quirks are not ours to report
            fs::remove(it->path(), ignored);
        }
    }
}

#endif

#if defined(O_TMPFILE)

// Writes into an unnamed file in the directory and names it only for the
// instant between linking and renaming it over the target, so that a writer
// killed at any other moment leaves nothing behind. False when the file
// system has no unnamed files (or /proc is not there to name one): the
// caller then writes a named temporary file.
bool write_unnamed(const fs::path& dir, const fs::path& target, std::string_view bytes,
                   std::string_view prefix, std::string_view suffix) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return false;
        throw_errno(errno);
    }
    struct Close {
        int& fd;
        ~Close() {
            if (fd >= 0)
                ::close(fd);
        }
    } close_on_exit{fd};
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0)
        throw_errno(errno);
    // A link cannot replace a file, so the new file takes a temporary name
    // and the rename replaces the target in one step.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path temp = dir / (std::string(prefix) + random_token() + std::string(suffix));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            if (errno == ENOENT && !fs::exists("/proc/self/fd"))
                return false;
            throw_errno(errno);
        }
        int closing = std::exchange(fd, -1);
        std::error_code ec;
        if (::close(closing) != 0)
            ec = std::error_code(errno, std::generic_category());
        if (!ec)
            fs::rename(temp, target, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::system_error(ec);
        }
        return true;
    }
    throw_errno(EEXIST);
}

#endif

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
    if (dir.empty())
        dir = ".";
#if !defined(_WIN32)
    DirectoryLock lock(dir);
    remove_leftovers(dir, temp_prefix, temp_suffix);
#endif
#if defined(O_TMPFILE)
    if (write_unnamed(dir, target, bytes, temp_prefix, temp_suffix))
        return;
#endif
    TempFile temp(dir, temp_prefix, temp_suffix);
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
