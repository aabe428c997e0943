// Linux implementation of the platform layer.
#include "platform.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// gettid() is a system call; exceptions ask for it on every creation. 0 means "not read yet" (no
// thread has id 0). A forked child's only thread has a new id, so the child forgets the cached one.
thread_local constinit std::uint32_t tlsThreadId = 0;

void ForgetThreadIdInChild() noexcept { tlsThreadId = 0; }

// getpid() is a system call too, and the error log writes the id on every line. Relaxed: the value
// is the same whichever thread reads it, and a thread that reads 0 reads it again itself.
std::atomic<std::int64_t> s_processId{0};

void ForgetProcessIdInChild() noexcept { s_processId.store(0, std::memory_order_relaxed); }

std::string TakeLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown dynamic loader error");
}

}  // namespace

std::uint32_t GetCurrentThreadId() noexcept {
    if (tlsThreadId == 0) {
        // Registered on first use, not at load: loading the library does nothing else. Every thread
        // passes here before it caches an id, so no cached id predates the registration.
        [[maybe_unused]] static const int atForkRegistered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
        tlsThreadId = static_cast<std::uint32_t>(gettid());
    }
    return tlsThreadId;
}

std::int64_t GetProcessId() noexcept {
    std::int64_t id = s_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        [[maybe_unused]] static const int atForkRegistered = pthread_atfork(nullptr, nullptr, &ForgetProcessIdInChild);
        id = static_cast<std::int64_t>(getpid());
        s_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

bool IsMainThread() noexcept { return gettid() == getpid(); }

void ReturnFreeHeapMemory() noexcept {
    // One call at a time: when another allocator stands in for the C library's (a sanitizer's, or one
    // preloaded), malloc_trim first initialises the C library's unused heap, and two first calls at
    // once would race there. Trimming is for idle moments, so waiting costs nothing.
    static std::mutex trimming;
    const std::lock_guard<std::mutex> lock(trimming);
    malloc_trim(0);
}

void LoadTimeZone() noexcept { tzset(); }

void AdviseHugePages(void* start, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    if (bytes < kHuge || begin > ~std::uintptr_t{0} - bytes) {
        return;
    }
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
    if (to > from) {
        // A refusal (no transparent huge pages) leaves ordinary pages, which work the same.
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
}

std::int64_t GetLocalTimeOffset(std::int64_t secondsSinceEpoch) noexcept {
    // localtime_r, unlike localtime, does not read the zone setting again on every call (glibc).
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

bool GetExecutablePath(std::string& path, std::string& error) {
    // readlink does not say whether it truncated: grow the buffer until the result leaves room.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            error = GetLastErrorText();
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

ModuleHandle LoadModule(const char* name, std::string& error) {
    dlerror();
    void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        error = TakeLoaderError();
    }
    return module;
}

void* ResolveSymbol(ModuleHandle module, const char* name, std::string& error) {
    if (module == nullptr) {
        error = "no library loaded";
        return nullptr;
    }
    dlerror();
    void* address = dlsym(module, name);
    if (address == nullptr) {
        // A symbol may legitimately have the address 0; only dlerror tells a failure apart.
        const char* text = dlerror();
        if (text != nullptr) {
            error = text;
            return nullptr;
        }
        error = std::string("symbol ") + name + " has a null address";
    }
    return address;
}

bool FreeModule(ModuleHandle module, std::string& error) {
    if (module == nullptr) {
        return true;
    }
    dlerror();
    if (dlclose(module) != 0) {
        error = TakeLoaderError();
        return false;
    }
    return true;
}

ScopedModule& ScopedModule::operator=(ScopedModule&& other) noexcept {
    if (this != &other) {
        ModuleHandle incoming = other.Detach();
        std::string ignored;
        FreeModule(m_module, ignored);
        m_module = incoming;
    }
    return *this;
}

ScopedModule::~ScopedModule() {
    std::string ignored;
    FreeModule(m_module, ignored);
}

ModuleHandle ScopedModule::Detach() noexcept {
    ModuleHandle module = m_module;
    m_module = nullptr;
    return module;
}

std::string GetLastErrorText() { return GetErrorText(errno); }

std::string GetErrorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return std::string(text);
}

}  // namespace platform
