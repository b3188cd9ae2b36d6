/*
 * Starts the program under test as a child process inside a throwaway sandbox and talks to it over
 * loopback. target() settles once which binary and launcher to use, and Sandbox builds the
 * temporary tree with a fake xdg-open that appends each URL it gets to urls.txt. LumivexProcess
 * merges the environment, spawns the child with its output sent to files in the sandbox root, and
 * polls urls.txt and waitpid to learn the port and exit status. The child's environment stays in
 * _env, so run_beside and the launcher's `--end` call reuse it. The HTTP helpers send one HTTP/1.0
 * request with `Connection: close` and parse the reply once the peer has closed.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

// The test process's own environment, copied into the child's in the constructor.
extern char** environ;

namespace lumivex::testing {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

} // namespace

const Target& target() {
    // A function-local static, so this is computed once, on the first call; later changes to the
    // environment are not seen.
    static const Target t = [] {
        Target t;
        t.program = env_or("LUMIVEX_TEST_PROGRAM", LUMIVEX_BINARY);
        t.launcher = env_or("LUMIVEX_TEST_LAUNCHER", "");
        // Whether the target is a Windows build rests only on the ".exe" extension.
        t.windows = t.program.extension() == ".exe";
        t.packaged_program = t.windows ? t.program : t.program.parent_path() / "lumivex_packaged";
        return t;
    }();
    return t;
}

std::string Target::path_text(const fs::path& path) const {
    if (!windows)
        return path.string();
    // Wine shows the host's root as drive Z:, so /tmp/a/b.txt becomes Z:\tmp\a\b.txt; a relative
    // path is first made absolute against the current directory.
    std::string text = "Z:" + fs::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::string Target::address_in_use_text() const {
    return windows ? "Only one usage of each socket address (protocol/network address/port) is "
                     "normally permitted."
                   : "Address already in use";
}

std::string read_text_file(const fs::path& path) {
    // Binary mode keeps CR bytes as written; a file that does not exist yet reads as an empty
    // string, which opened_urls relies on before any URL has come in.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "lumivex-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so root is taken from pattern only after it succeeds.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category());
    root = pattern;
    home = root / "home";
    bin_dir = root / "bin";
    url_file = root / "urls.txt";
    fs::create_directories(home);
    fs::create_directories(bin_dir);
    fs::path opener = bin_dir / "xdg-open";
    // The fake opener appends its first argument and a newline to urls.txt; owner_all below makes
    // it executable, and the constructor of LumivexProcess puts bin_dir first on PATH so the child
    // finds this script.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << url_file.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::vector<std::string> Sandbox::opened_urls() const {
    std::vector<std::string> urls;
    std::istringstream in(read_text_file(url_file));
    for (std::string line; std::getline(in, line);) {
        // Wine's browser bridge hands on the URL in canonical form, with the
        // root path "/" that the program leaves out.
        if (target().windows && line.size() > 8 && line.back() == '/' &&
            line.find('/', 8) == line.size() - 1)
            line.pop_back();
        if (!line.empty())
            urls.push_back(line);
    }
    return urls;
}

fs::path Sandbox::config_file() const {
    // Where each kind of build keeps its data under the sandbox's home.
    fs::path data = target().windows ? home / "AppData" / "Roaming" : home / ".local" / "share";
    return data / "KELVAROsLumivex" / "config_v5.json";
}

fs::path Sandbox::crash_log() const {
    return home / "Desktop" / "KELVARO_Bridge_crashlog.txt";
}

fs::path Sandbox::host_path(const std::string& program_path) const {
    if (!target().windows)
        return program_path;
    std::string text = program_path;
    std::replace(text.begin(), text.end(), '\\', '/');
    // Matches the profile prefix up to and including the slash after the user name:
    // "C:/users/u/Desktop/x.txt" matches "C:/users/u/" (11 characters) and maps to
    // home/"Desktop/x.txt".
    static const std::regex profile(R"(^[Cc]:/users/[^/]+(/|$))");
    std::smatch m;
    if (std::regex_search(text, m, profile))
        return home / text.substr(static_cast<std::size_t>(m.length(0)));
    // "Z:\tmp\a" becomes "/tmp/a"; any other drive comes back as given, only with forward slashes.
    if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':')
        return text.substr(2);
    return text;
}

LumivexProcess::LumivexProcess(ProcessOptions options) {
    // prepare runs before the environment is built and the child spawned, so what it writes is
    // there when the program starts.
    if (options.prepare)
        options.prepare(_sandbox);

    std::map<std::string, std::string> env;
    // A map keeps one value per name, so the assignments below override inherited ones; an entry
    // without '=' is dropped.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    const char* path = std::getenv("PATH");
    // The sandbox's bin comes first so the fake xdg-open is found; without PATH a minimal default
    // follows it.
    env["PATH"] = _sandbox.bin_dir.string() + ":" + (path ? path : "/usr/bin:/bin");
    env["HOME"] = _sandbox.home.string();
    // The tester's APPDATA is not inherited; options.env is applied afterwards and can still set
    // it.
    env.erase("APPDATA");
    for (auto& [k, v] : options.env)
        env[k] = v;

    // envp points into the strings of _env, which is not changed afterwards, so the pointers stay
    // valid for the spawn and for the later calls that reuse _env.
    for (auto& [k, v] : env)
        _env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : _env)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    fs::path binary =
        options.binary.is_relative() ? _sandbox.root / options.binary : options.binary;
    std::string program = binary.string();
    std::string launcher = target().launcher;
    std::vector<char*> argv;
    // With a launcher, argv[0] is the launcher and the program is its first argument, as `LAUNCHER
    // PROGRAM`; posix_spawn takes argv[0] as a path and does not search PATH.
    if (!launcher.empty())
        argv.push_back(launcher.data());
    argv.push_back(program.data());
    for (auto& arg : options.args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (_sandbox.root / "stdout.txt").string();
    std::string err = (_sandbox.root / "stderr.txt").string();
    std::string root = _sandbox.root.string();
    // Standard input reads from /dev/null, so the child never waits on the terminal; output files
    // are truncated for each start.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A glibc extension: the child starts in the sandbox root, so relative paths it writes end up
    // inside the sandbox.
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    // posix_spawn returns the error number rather than setting errno.
    int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), std::string("spawn ") + argv[0]);
}

LumivexProcess::~LumivexProcess() {
    // Kill and reap only a child that wait_exit has not already reaped.
    if (_pid > 0 && !_status) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    // The launcher's clean-up runs even when the program ended on its own; a failure to spawn it
    // is not reported.
    if (std::string launcher = target().launcher; !launcher.empty() && _pid > 0) {
        // The launcher undoes what it set up for this sandbox.
        std::string end = "--end";
        std::vector<char*> argv{launcher.data(), end.data(), nullptr};
        std::vector<char*> envp;
        for (auto& s : _env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0)
            ::waitpid(pid, nullptr, 0);
    }
}

std::optional<std::string> LumivexProcess::wait_for_url(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whether the child has ended is sampled before the URLs are read, so a URL written just
        // before exit is still picked up on this last pass.
        bool ended = !running();
        auto urls = _sandbox.opened_urls();
        if (!urls.empty())
            return urls.front();
        if (ended || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

int LumivexProcess::wait_for_port(std::chrono::milliseconds timeout) {
    auto url = wait_for_url(timeout);
    if (!url) {
        // When running() is false, wait_exit has set _status, so dereferencing it is sound.
        std::string state = running() ? "still running" : "exited " + std::to_string(*_status);
        throw std::runtime_error("the program opened no URL (" + state +
                                 "); stderr: " + stderr_text());
    }
    std::smatch m;
    if (!std::regex_search(*url, m, std::regex(R"(:(\d+)(/|$))")))
        throw std::runtime_error("no port in URL " + *url);
    return std::stoi(m[1]);
}

std::optional<int> LumivexProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the stored status answers every later call.
    if (_status)
        return _status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            // A signal is reported as 128 + its number, e.g. SIGKILL (9) gives 137.
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return _status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

bool LumivexProcess::running() {
    // A zero time-out is a single WNOHANG poll, which also records the status if the child has
    // just ended.
    return !wait_exit(0ms);
}

void LumivexProcess::send_signal(int signal) {
    // No signal after reaping, when the pid may already belong to another process.
    if (!_status)
        ::kill(_pid, signal);
}

std::optional<int> LumivexProcess::run_beside(const fs::path& program,
                                              std::vector<std::string> args,
                                              std::chrono::milliseconds timeout) {
    std::string launcher = target().launcher;
    std::string path = program.string();
    // Two inserts at the front build launcher, program, args... with a launcher, and program,
    // args... without.
    if (!launcher.empty())
        args.insert(args.begin(), path);
    args.insert(args.begin(), launcher.empty() ? path : launcher);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : _env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); rc != 0)
        throw std::system_error(rc, std::generic_category(), std::string("spawn ") + argv[0]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A program that overruns is killed and reaped before returning empty.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::string LumivexProcess::stderr_text() const {
    return read_text_file(_sandbox.root / "stderr.txt");
}

std::string LumivexProcess::stdout_text() const {
    return read_text_file(_sandbox.root / "stdout.txt");
}

namespace {

class Socket {
public:
    explicit Socket(int port, std::chrono::milliseconds timeout) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        timeval tv{};
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        // The time-out is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs; it
        // bounds each send and receive below.
        tv.tv_usec = static_cast<long>(timeout.count() % 1000 * 1000);
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::system_error(errno, std::generic_category(), "connect");
    }
    ~Socket() { ::close(_fd); }
    void send_all(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
            // end the test process; a return of zero is treated as a failure too.
            auto n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::system_error(errno, std::generic_category(), "send");
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string read_to_close() {
        std::string out;
        char buffer[8192];
        for (;;) {
            // A receive that outlasts the time-out returns -1 with EAGAIN and throws; a reset by
            // the peer ends the read, keeping what came before it.
            auto n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ECONNRESET)
                    break;
                throw std::system_error(errno, std::generic_category(), "recv");
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int _fd = -1;
};

} // namespace

// The whole reply is returned only after the peer closes the connection.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    Socket socket(port, timeout);
    socket.send_all(bytes);
    return socket.read_to_close();
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers,
                          std::chrono::milliseconds timeout) {
    // HTTP/1.0 with `Connection: close` makes the server close after its reply, which
    // read_to_close waits for.
    std::string request = method + " " + target + " HTTP/1.0\r\n";
    bool has_host = false;
    for (auto& [k, v] : headers) {
        request += k + ": " + v + "\r\n";
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // A caller's Host header is detected in any letter case; otherwise one naming the loopback
        // address and port is added.
        has_host = has_host || lower == "host";
    }
    if (!has_host)
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A POST always carries Content-Length, even 0; other methods only when there is a body.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;

    std::string raw = raw_exchange(port, request, timeout);
    HttpResponse response;
    // The head ends at the first blank line; a reply without one throws with the raw text.
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        throw std::runtime_error("no HTTP answer: " + raw);
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    std::string version;
    // The status is the second token, e.g. "HTTP/1.1 200 OK" gives 200; a token that does not
    // parse leaves 0.
    status_line >> version >> response.status;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Names are lower-cased and a repeated header keeps its last value; only leading spaces
        // are stripped from the value.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers[name] = value;
    }
    // The body is everything after the blank line, not cut to any Content-Length.
    response.body = raw.substr(head_end + 4);
    return response;
}

} // namespace lumivex::testing
