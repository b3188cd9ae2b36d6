// ServiceLifecycle: the running and stopped flags of a service whose loop runs
// on a thread of its own, and the one socket that loop serves, closed exactly
// once. A stop may come from any thread at any moment, even before the loop
// has begun or while it binds; it is never lost. The loop reads:
//
//     if (!life.begin()) return;      // stopped before it began: bind nothing
//     auto socket = bind(...);        // on failure: life.fail()
//     if (!life.adopt(socket)) return; // stopped while binding: closed here
//     while (life.running()) { ... }
//     life.close();
//
// Lock order: its mutex is held only to hand the socket over; close() of the
// socket runs outside it.
#pragma once

#include <atomic>
#include <memory>

#include "util/thread_annotations.h"

namespace lumivex {

template <class Socket> class ServiceLifecycle {
public:
    // Marks the service running, unless it has been stopped for good.
    bool begin() EXCLUDES(_mutex) {
        Lock lock(_mutex);
        if (_stopped)
            return false;
        _running = true;
        return true;
    }

    // Setting up failed: the service does not run.
    void fail() noexcept { _running = false; }

    // Takes the bound socket. When a stop came meanwhile, the socket is closed
    // at once and the service must not use it.
    bool adopt(std::shared_ptr<Socket> socket) EXCLUDES(_mutex) {
        {
            Lock lock(_mutex);
            if (!_stopped) {
                _socket = std::move(socket);
                return true;
            }
            _running = false;
        }
        socket->close();
        return false;
    }

    bool running() const noexcept { return _running.load(); }
    bool stopped() const noexcept { return _stopped.load(); }

    // Any thread, any number of times: clears running for good and releases
    // the socket, which wakes a loop that waits on it.
    void stop() noexcept EXCLUDES(_mutex) {
        std::shared_ptr<Socket> socket;
        {
            Lock lock(_mutex);
            _stopped = true;
            _running = false;
            socket.swap(_socket);
        }
        if (socket)
            socket->close();
    }

    // The loop's end: releases the socket unless stop() already has.
    void close() noexcept EXCLUDES(_mutex) {
        std::shared_ptr<Socket> socket;
        {
            Lock lock(_mutex);
            socket.swap(_socket);
        }
        if (socket)
            socket->close();
    }

    // The socket while it is held; empty before adopt() and after a close.
    std::shared_ptr<Socket> socket() const EXCLUDES(_mutex) {
        Lock lock(_mutex);
        return _socket;
    }

private:
    mutable Mutex _mutex;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopped{false};
    std::shared_ptr<Socket> _socket GUARDED_BY(_mutex);
};

} // namespace lumivex
