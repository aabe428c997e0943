// Helpers for tests that start the first-generation framework: a temporary directory with a complete
// configuration, and a small client smart pointer for the collector.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "dll_management.h"
#include "garbage_collection.h"
#include "watchdog.h"

namespace fg_test {

struct FrameworkConstants {
    std::string reportToConsole = "true";
    std::string recordErrLog = "false";
    std::string poolInitSize = "4";
    std::string poolFactor = "1.5";
};

// The configuration text, the error log at logPath.
inline std::string FrameworkConfig(const std::string& logPath, const FrameworkConstants& constants = {}) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><framework>\n"
           "<exceptions><constants><EXCP_REPORT_TO_CONSOLE type=\"boolean\">" +
           constants.reportToConsole +
           "</EXCP_REPORT_TO_CONSOLE></constants></exceptions>\n"
           "<runtime_management><constants><RECORD_ERRLOG type=\"boolean\">" +
           constants.recordErrLog + "</RECORD_ERRLOG><ERRLOG_FILE_PATH type=\"string\">" + logPath +
           "</ERRLOG_FILE_PATH></constants></runtime_management>\n"
           "<garbage_collection><constants><MEMBLOCK_OBJPOOL_INIT_SIZE type=\"integer\">" +
           constants.poolInitSize + "</MEMBLOCK_OBJPOOL_INIT_SIZE><MEMBLOCK_OBJPOOL_INCREASING_FACTOR type=\"float\">" +
           constants.poolFactor +
           "</MEMBLOCK_OBJPOOL_INCREASING_FACTOR></constants></garbage_collection>\n"
           "</framework></root>\n";
}

// A temporary directory holding a configuration file; removed with the object.
class ConfigDirectory {
public:
    ConfigDirectory() {
        char pattern[] = "/tmp/fg_framework_XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            m_dir = pattern;
        }
    }
    ConfigDirectory(const ConfigDirectory&) = delete;
    ConfigDirectory& operator=(const ConfigDirectory&) = delete;
    ~ConfigDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::filesystem::path Log() const { return m_dir / "errors.xml"; }

    // Writes text as the configuration file and returns its path.
    std::wstring Write(const std::string& text) const {
        const std::filesystem::path path = m_dir / "config.xml";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path.wstring();
    }
    std::wstring WriteDefault(const FrameworkConstants& constants = {}) const {
        return Write(FrameworkConfig(Log().string(), constants));
    }

private:
    std::filesystem::path m_dir;
};

// Waits until done() holds; false after the time-out.
template <class Done>
bool WaitFor(Done&& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

using qox_test::Watchdog;

// A client smart pointer of the first generation: it registers itself on construction, reports every
// assignment and unregisters on destruction. Objects come from Make, in blocks of the collector's
// allocation helper, freed through FreeMemAddrViaInterface.
template <class T>
class GcPtr {
public:
    GcPtr() { Collector()->RegisterSptr(Self(), 0); }
    GcPtr(const GcPtr& other) : m_object(other.m_object) { Collector()->RegisterSptr(Self(), Address(m_object)); }
    GcPtr& operator=(const GcPtr& other) {
        if (m_object != other.m_object) {
            m_object = other.m_object;
            Collector()->UpdateReference(Self(), Address(m_object));
        }
        return *this;
    }
    ~GcPtr() { Collector()->UnregisterSptr(Self()); }

    void Reset() {
        if (m_object != nullptr) {
            m_object = nullptr;
            Collector()->UpdateReference(Self(), 0);
        }
    }

    template <class... Args>
    static GcPtr Make(Args&&... args) {
        GcPtr pointer;
        void* block = garbage_collection::AllocMemoryAndRegisterWithGC(sizeof(T), pointer.Self(),
                                                                       &garbage_collection::FreeMemAddrViaInterface);
        pointer.m_object = ::new (block) T(std::forward<Args>(args)...);
        return pointer;
    }

    T* operator->() const { return m_object; }
    T* Get() const { return m_object; }

private:
    static garbage_collection::IGarbageCollector* Collector() {
        return garbage_collection::GetGarbageCollectorInstance();
    }
    std::uint64_t Self() const { return reinterpret_cast<std::uintptr_t>(this); }
    static std::uint64_t Address(T* object) { return reinterpret_cast<std::uintptr_t>(object); }

    T* m_object = nullptr;
};

// A graph node that counts its destructions.
struct Node final : garbage_collection::IManagedObject {
    explicit Node(std::atomic<std::size_t>* freedCounter = nullptr) : freed(freedCounter) {}
    ~Node() {
        if (freed != nullptr) {
            freed->fetch_add(1, std::memory_order_relaxed);
        }
    }
    void DestroyInPlace() noexcept override { this->~Node(); }

    std::atomic<std::size_t>* freed;
    GcPtr<Node> next;
    GcPtr<Node> other;
};

}  // namespace fg_test
