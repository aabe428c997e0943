// The one place where qox64 talks to the operating system. Everything else in the library calls these
// functions instead of the platform's own API, so that a port replaces platform_linux.cpp and nothing
// else. All functions may be called from any thread.
#ifndef QOX64_PLATFORM_H
#define QOX64_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The system identifier of the calling thread (Linux: gettid). Never 0. Cached per thread; does not
// allocate.
std::uint32_t GetCurrentThreadId() noexcept;

// The process's identifier (Linux: getpid), read once and again in a forked child, so that a caller
// that stamps every log line with it makes no system call per line. Does not allocate.
std::int64_t GetProcessId() noexcept;

// True on the process's main thread, the one that runs main (Linux: gettid equals getpid). Caches
// nothing, so it may be called while the library is being loaded. Does not allocate.
bool IsMainThread() noexcept;

// Gives the heap's free memory back to the system where the allocator can (Linux: malloc_trim), so that
// what a burst of allocations left free stops counting as resident. Takes the allocator's locks in
// turn and may take milliseconds with a large heap: for idle moments. Does not allocate.
void ReturnFreeHeapMemory() noexcept;

// Reads the time-zone setting (TZ, else the system's zone file) anew (Linux: tzset). The local-time
// conversions below use what was read last, without touching the file system again.
void LoadTimeZone() noexcept;

// The offset of local time from UTC, in seconds, at the given moment (seconds since the epoch):
// whether daylight-saving time applies is decided for that moment, not for now. 0 when the moment
// cannot be converted. Does not allocate.
std::int64_t GetLocalTimeOffset(std::int64_t secondsSinceEpoch) noexcept;

// Asks the system to back the whole 2 MiB pages inside [start, start + bytes) with huge pages when it
// first touches them (Linux: madvise MADV_HUGEPAGE), so that randomly probed large tables do not miss
// the TLB at every probe. Only a hint: nothing happens where the system offers none. Does not
// allocate.
void AdviseHugePages(void* start, std::size_t bytes) noexcept;

// The full path of the process's executable (not of the library), without any length limit.
// Returns whether it succeeded; on failure `error` is set to the system's text for the failure
// (strerror). Allocates.
bool GetExecutablePath(std::string& path, std::string& error);

// An opaque handle of a loaded shared library; null means "none".
using ModuleHandle = void*;

// Loads a shared library by name with the system's normal search (dlopen with RTLD_NOW | RTLD_LOCAL).
// Returns null on failure and sets `error` to the loader's diagnostic (dlerror).
ModuleHandle LoadModule(const char* name, std::string& error);

// Resolves an entry point by name. Returns null on failure (also for a null module) and sets `error`
// to the loader's diagnostic.
void* ResolveSymbol(ModuleHandle module, const char* name, std::string& error);

// Unloads a library loaded by LoadModule; a null module is ignored (and succeeds). Returns whether it
// succeeded; on failure `error` is set to the loader's diagnostic.
bool FreeModule(ModuleHandle module, std::string& error);

// Owns a module handle and frees it on destruction (failures there are ignored: nothing can be done
// about a library that will not unload).
class ScopedModule {
public:
    ScopedModule() noexcept = default;
    explicit ScopedModule(ModuleHandle module) noexcept : m_module(module) {}
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;
    ScopedModule(ScopedModule&& other) noexcept : m_module(other.Detach()) {}
    ScopedModule& operator=(ScopedModule&& other) noexcept;
    ~ScopedModule();

    ModuleHandle Get() const noexcept { return m_module; }
    ModuleHandle Detach() noexcept;
    explicit operator bool() const noexcept { return m_module != nullptr; }

private:
    ModuleHandle m_module = nullptr;
};

// Whether the process runs with more privilege than the user who started it: set-user-ID,
// set-group-ID, or capabilities gained at exec (the kernel's AT_SECURE). Such a process must not let
// its caller steer it through what the caller controls: the environment, and files or directories
// that the caller can write. Does not allocate.
bool IsSecureProcess() noexcept;

// Opens a log file for appending as a secure process must when the caller may be able to write the
// file's directory: the last part of the path is not followed when it is a symbolic link, a missing
// file is created exclusively (mode 0644, less the umask), and the opened file must be a regular
// file owned by the effective user and linked once (no FIFO or device, no hard link to another
// file). Directories above it are followed as usual. Returns the descriptor (close-on-exec), or -1
// with `error` set to why, in words. Allocates only for the error.
int OpenLogFileSafely(const std::string& path, std::string& error);

// Whether the file at `path` can be changed only by the users whom a secure process trusts, as such
// a process must require of a file that steers it (sudo and sshd require it of theirs): the file and
// every directory above it, up to the root, must be owned by root or by the effective user (the
// latter only when it differs from the real user, i.e. the user whom the program runs as), and must
// not be writable by group or others. A directory with the sticky bit (/tmp) may be writable by
// others when its owner is trusted: others may add entries but cannot rename or replace those of the
// trusted users. A symbolic link is checked where it lies, and its target and the target's directories
// as well. A missing file in a trusted directory passes (opening it then fails as usual). Returns
// whether so; otherwise `why` names the part and the reason, in words.
// Allocates.
bool IsTrustedFile(const std::string& path, std::string& why);

// Closes a descriptor that OpenLogFileSafely returned; -1 is ignored. Never fails.
void CloseFile(int descriptor) noexcept;

// The text of the calling thread's last system error (errno), as strerror gives it.
std::string GetLastErrorText();

// The text of a given system error number.
std::string GetErrorText(int errorNumber);

}  // namespace platform

#endif  // QOX64_PLATFORM_H
