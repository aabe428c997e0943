// Ends the test program when a case does not finish in time (a deadlock under test, a wait for a
// notification that never comes), so that the fault fails the case instead of stalling the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qox_test {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit, const char* what = "the case")
        : m_thread([this, limit, what] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::fprintf(stderr, "watchdog: %s did not end within %lld s (deadlock)\n", what,
                               static_cast<long long>(limit.count()));
                  std::_Exit(99);
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace qox_test
