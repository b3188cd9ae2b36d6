// An OBS Studio that speaks obs-websocket 5 (port 4455), for the tests, the
// benchmarks and lumivex-obs-sim: Hello and Identify (with the password's
// challenge when one is set; a wrong answer is closed with 4009), the
// requests that tally tools use (studio mode, scenes, scene items, groups),
// and the events of a change to each client that subscribed to them. Its
// show is small and fixed: cameras, a nested scene, a group and a hidden
// item. Changes come from clients' requests or from the owner (the console).
//
// Everything runs on one thread of its own (Boost.Asio): the owner's calls
// are posted to it and wait for their answer, so the show needs no lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumivex::sim {

class ObsSim {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;         // 0: any free port
        std::string password; // empty: no authentication
        std::string version = "5.5.2";
        bool studio_mode = true;
        // One line per connection, request and event; empty: silent.
        std::function<void(const std::string&)> trace{};
    };

    explicit ObsSim(Options options);
    ~ObsSim();
    ObsSim(const ObsSim&) = delete;
    ObsSim& operator=(const ObsSim&) = delete;

    int port() const noexcept { return _port; }

    // As OBS's own controls do; false for a scene or item that does not exist
    // (or a preview without studio mode).
    bool set_program(const std::string& scene);
    bool set_preview(const std::string& scene);
    void set_studio_mode(bool on);
    bool set_visible(const std::string& scene, const std::string& source, bool visible);
    bool toggle(const std::string& scene, const std::string& source);
    // Studio mode's Transition: preview goes to program and program to preview.
    bool transition();

    std::string program() const;
    std::string preview() const; // empty without studio mode
    bool studio_mode() const;
    std::vector<std::string> scenes() const;
    // Every item of a scene as "source" or "source (hidden)".
    std::vector<std::string> items(const std::string& scene) const;

    // When the last event began to go out (a benchmark's start of a change).
    std::chrono::steady_clock::time_point last_event_at() const;
    // Connections accepted so far, and clients identified now.
    int connections() const;
    int identified() const;
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    // Ends every connection, as OBS does when it quits.
    void drop_clients();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
    int _port = 0;
};

} // namespace lumivex::sim
