// A user tool (lumivex-atem-sim, lumivex-unit-monitor) as a child of the
// test: standard input from a pipe the test writes to, standard output and
// error into one file the test reads. The tools are always the native build,
// beside the native program: they are the program's peers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace lumivex::testing {

inline std::filesystem::path tool(const std::string& name) {
    return std::filesystem::path(LUMIVEX_BINARY).parent_path() / name;
}

// Killed and reaped when the object goes, its output file removed.
class Tool {
public:
    Tool(const std::string& name, std::vector<std::string> args) {
        _out = std::filesystem::temp_directory_path() /
               (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++_serial) + ".txt");
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        std::string path = tool(name).string();
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            int out = ::open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        _stdin = in[1];
    }
    ~Tool() {
        if (_stdin >= 0)
            ::close(_stdin);
        if (!_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove(_out, ignored);
    }

    void type(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string output() const { return read_text_file(_out); }
    // Waits until the output holds `text`; returns whether it came.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return _status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    static inline int _serial = 0;
    std::filesystem::path _out;
    pid_t _pid = -1;
    int _stdin = -1;
    std::optional<int> _status;
};

} // namespace lumivex::testing
