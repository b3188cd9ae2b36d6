// Resource exhaustion: the running program's limits are lowered from outside
// (prlimit), so that descriptors or thread stacks cannot be had. Each accept
// loop must refuse what it cannot serve, log it, and go on; once the limits
// are lifted everything works again.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "web_test_support.h"

namespace lumivex::testing {
namespace {

using namespace std::chrono_literals;

rlimit get_limit(pid_t pid, int resource) {
    rlimit current{};
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &current) != 0)
        throw std::runtime_error("prlimit failed");
    return current;
}

void set_soft_limit(pid_t pid, int resource, rlim_t soft) {
    rlimit l = get_limit(pid, resource);
    l.rlim_cur = soft;
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), &l, nullptr) != 0)
        throw std::runtime_error("prlimit failed");
}

std::size_t vm_size_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(4096, '\n');
    }
    throw std::runtime_error("no VmSize");
}

// Under Wine the program's sockets live in the wineserver, so the program's
// own descriptor and address-space limits never bind them.
#define SKIP_UNDER_WINE()                                                                          \
    if (under_wine())                                                                              \
    GTEST_SKIP() << "Wine keeps the program's sockets in the wineserver, beyond the program's "    \
                    "own resource limits"

TEST(ResourceLimits, OutOfDescriptorsRefusesUnitsAndKeepsServing) {
    SKIP_UNDER_WINE();
    Rig rig;
    rig.start();
    auto good = rig.unit();
    auto seq = rig.log_seq();
    pid_t pid = rig.process.pid();
    rlimit original = get_limit(pid, RLIMIT_NOFILE);

    // Room for a couple more descriptors, then none.
    set_soft_limit(pid, RLIMIT_NOFILE, fd_count(pid) + 2);
    std::vector<int> clients;
    for (int i = 0; i < 30; ++i)
        clients.push_back(connect_nowait(rig.hub_port));
    // A web request now waits in the listen queue.
    auto pending = std::async(std::launch::async, [&] { return http_get(rig.web, "/api/status"); });
    std::this_thread::sleep_for(1500ms);
    auto peak = fd_count(pid);

    // The tally still reaches the unit that was connected before.
    EXPECT_TRUE(rig.tally_reaches(*good, 4));

    for (int fd : clients)
        ::close(fd);
    set_soft_limit(pid, RLIMIT_NOFILE, original.rlim_cur);
    EXPECT_EQ(pending.get().status, 200);

    auto refused = rig.count_since(seq, "Hollyland connection refused: Too many open files");
    EXPECT_GE(refused, 1u);
    EXPECT_LT(refused, clients.size()) << "one line per shortage, not one per retry";
    auto fresh = rig.unit();
    EXPECT_TRUE(rig.tally_reaches(*fresh, 5));
    EXPECT_TRUE(rig.tally_reaches(*good, 6));
    std::printf("[limits] descriptors: limit at %zu, %zu connects, %zu refusal lines, web request "
                "served after the limit was lifted\n",
                peak, clients.size(), refused);
}

TEST(ResourceLimits, NoThreadForAConnectionRefusesIt) {
    SKIP_UNDER_WINE();
    if (SANITIZED)
        GTEST_SKIP() << "address-space limits do not work under sanitizers";
    Rig rig;
    rig.start();
    auto good = rig.unit();
    auto seq = rig.log_seq();
    pid_t pid = rig.process.pid();
    rlimit original = get_limit(pid, RLIMIT_AS);

    // No room for another thread stack (8 MiB), some for the heap. Stacks of
    // ended threads are kept for reuse, so units are held until they run out.
    set_soft_limit(pid, RLIMIT_AS, vm_size_bytes(pid) + (2 << 20));
    std::vector<std::unique_ptr<sim::SimUnit>> held;
    int refused_units = 0;
    for (int i = 0; i < 40 && refused_units < 3; ++i) {
        auto u = std::make_unique<sim::SimUnit>("127.0.0.1", rig.hub_port);
        wait_for([&] { return u->dump_count() > 0 || u->closed(); }, 5s);
        if (u->dump_count() == 0 && u->closed())
            ++refused_units;
        else
            held.push_back(std::move(u));
    }
    // Each unit takes two threads and a refused one gives back the first
    // one's stack: event streams, which keep their threads, use up what is left.
    std::vector<std::unique_ptr<EventStream>> streams;
    int during = 0;
    for (int i = 0; i < 10; ++i) {
        during = http_get(rig.web, "/api/status").status;
        if (during != 200)
            break;
        auto stream = std::make_unique<EventStream>(rig.web);
        if (stream->head.starts_with("HTTP/1.1 503")) {
            during = 503; // the stream was the request that found no thread
            break;
        }
        streams.push_back(std::move(stream));
    }
    EXPECT_TRUE(rig.tally_reaches(*good, 7));

    set_soft_limit(pid, RLIMIT_AS, original.rlim_cur);
    EXPECT_EQ(refused_units, 3);
    EXPECT_EQ(during, 503);
    EXPECT_GE(
        rig.count_since(seq, "Hollyland connection refused: Resource temporarily unavailable"), 1u);
    EXPECT_EQ(rig.count_since(seq, "Web request refused: Resource temporarily unavailable"), 1u);

    auto fresh = rig.unit();
    EXPECT_TRUE(rig.tally_reaches(*fresh, 8));
    EXPECT_EQ(http_get(rig.web, "/api/status").status, 200);
    std::printf("[limits] threads: %zu units served, then %d refused; web answered %d; both "
                "loops go on\n",
                held.size(), refused_units, during);
}

} // namespace
} // namespace lumivex::testing
