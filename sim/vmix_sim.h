// A vMix that answers its TCP API (port 8099) as vMix does, for the tests,
// the benchmarks and lumivex-vmix-sim: "VERSION OK" on connecting, TALLY,
// SUBSCRIBE TALLY (then "TALLY OK" to that client on every change), XML (its
// inputs with their numbers and titles), and the functions that cut and set
// preview. Cuts may come from any thread, from a client's FUNCTION or from
// the owner; raw bytes and closed connections let tests play a faulty vMix.
//
// One accept thread and a thread per client, detached; they share State
// (held by shared_ptr, so the threads may outlive the simulator) under its
// mutex. The trace callback runs under it, so lines come out in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace lumivex::sim {

class VmixSim {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0; // 0: any free port
        int inputs = 8;
        std::string version = "27.0.0.49";
        // One line per request and per tally sent; empty: silent.
        std::function<void(const std::string&)> trace{};
    };

    explicit VmixSim(Options options);
    ~VmixSim();
    VmixSim(const VmixSim&) = delete;
    VmixSim& operator=(const VmixSim&) = delete;

    int port() const noexcept { return _port; }

    // The main mix, as vMix's Cut, CutDirect/ActiveInput and PreviewInput
    // change it. Inputs count from 1; false for an input that does not exist.
    bool set_program(int input);
    bool set_preview(int input);
    void cut();
    bool rename(int input, const std::string& title);
    // Adds or removes inputs at the end (at least one stays).
    void set_inputs(int count);

    int program() const;
    int preview() const;
    int inputs() const;
    // One digit per input: 0 off, 1 program, 2 preview.
    std::string tally() const;
    std::string xml() const;

    // Connected clients, and those subscribed to tally.
    int clients() const;
    int subscribers() const;
    // Every line the clients sent, in order.
    std::vector<std::string> received() const;
    // Waits until `pred` holds (checked on every change), up to `timeout`.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    // Sends bytes as they are to every client (a faulty vMix).
    void send_raw(const std::string& bytes);
    // Ends every client connection, as vMix does when it closes.
    void drop_clients();
    // Stops answering: no client is accepted or served from now on.
    void stop();

    struct State;

private:
    std::shared_ptr<State> _state;
    int _port = 0;
};

// The value of a FUNCTION's query parameter (Input=3&Duration=500), decoded.
std::string query_value(const std::string& query, const std::string& key);

} // namespace lumivex::sim
