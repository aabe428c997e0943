// Linux implementation of the platform layer.
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

bool IsSecureProcess() noexcept { return ::getauxval(AT_SECURE) != 0; }

int OpenLogFileSafely(const std::string& path, std::string& error) {
    // O_NONBLOCK: a FIFO put in the log's place must not stall the process until someone reads it
    // (it is refused below once opened, or fails at once without a reader).
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int descriptor = -1;
    // The file may appear between the two attempts (another process creating the same log): the
    // exclusive creation then fails and the existing file is opened on the next round.
    for (int attempt = 0; attempt < 3 && descriptor < 0; ++attempt) {
        descriptor = ::open(path.c_str(), kFlags);
        if (descriptor < 0 && errno == ENOENT) {
            descriptor = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
            if (descriptor < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (descriptor < 0) {
            break;
        }
    }
    if (descriptor < 0) {
        const int reason = errno;
        if (reason == ELOOP) {
            error = "it is a symbolic link, which a set-user-ID or set-group-ID process does not follow";
        } else {
            error = GetErrorText(reason);
        }
        return -1;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = GetLastErrorText();
    } else if (!S_ISREG(status.st_mode)) {
        error = "it is not a regular file";
    } else if (status.st_uid != ::geteuid()) {
        error = "it is owned by user " + std::to_string(status.st_uid) + ", not by the effective user " +
                std::to_string(::geteuid());
    } else if (status.st_nlink != 1) {
        error =
            "it has " + std::to_string(status.st_nlink) + " hard links (it may be another file under a second name)";
    } else {
        return descriptor;
    }
    ::close(descriptor);
    return -1;
}

namespace {

// The users a secure process trusts with its files: root, and the effective user when the program
// runs as another user than its caller (in a set-group-ID program the effective user is the caller).
bool IsTrustedOwner(uid_t owner) noexcept { return owner == 0 || (owner == ::geteuid() && ::geteuid() != ::getuid()); }

std::string TrustedOwners() {
    return ::geteuid() != 0 && ::geteuid() != ::getuid() ? "root or user " + std::to_string(::geteuid()) : "root";
}

// One part of a checked path, which is a real path (no symbolic link in it): its owner and mode.
bool IsTrustedPart(const std::string& part, bool isFile, std::string& why) {
    struct stat status {};
    if (::lstat(part.c_str(), &status) != 0) {
        why = part + ": " + GetLastErrorText();
        return false;
    }
    if (!IsTrustedOwner(status.st_uid)) {
        why = part + " is owned by user " + std::to_string(status.st_uid) + ", not by " + TrustedOwners();
        return false;
    }
    const bool stickyDirectory = !isFile && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !stickyDirectory) {
        why = part + " is writable by others";
        return false;
    }
    if ((status.st_mode & S_IWGRP) != 0 && !stickyDirectory) {
        why = part + " is writable by its group";
        return false;
    }
    return true;
}

// The real path (every link resolved) and each directory above it, up to the root.
bool IsTrustedRealPath(const std::string& path, bool isFile, std::string& why) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        why = path + ": " + GetLastErrorText();
        return false;
    }
    std::string part(resolved);
    std::free(resolved);
    for (;;) {
        if (!IsTrustedPart(part, isFile, why)) {
            return false;
        }
        isFile = false;
        if (part == "/") {
            return true;
        }
        const std::size_t slash = part.rfind('/');
        part.erase(slash == 0 ? 1 : slash);
    }
}

}  // namespace

bool IsTrustedFile(const std::string& path, std::string& why) {
    // 1. The directory that holds the name: whoever can write it can put any file or link there.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!IsTrustedRealPath(directory, false, why)) {
        return false;
    }
    // 2. The file itself, a link's target included, and the target's directories. A missing file
    //    (not a dangling link) is nothing to distrust: in a trusted directory nobody else can put one
    //    there, and whoever opens it learns that it is missing.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
        return true;
    }
    return IsTrustedRealPath(path, true, why);
}

void CloseFile(int descriptor) noexcept {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

std::string GetLastErrorText() { return GetErrorText(errno); }

std::string GetErrorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return std::string(text);
}

}  // namespace platform
