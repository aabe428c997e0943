// The Linux side of the first generation's platform calls: the native threads under the work threads
// (created suspended, counted suspensions by a signal, priorities as nice values, exit codes), and the
// checks a set-user-ID process makes on the files it opens.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <string>

#include "dll_management_internal.h"
#include "platform.h"

namespace threads::Internal {

// Shared by the NativeThread object and the thread itself, so that a thread detached by its own
// destruction keeps it alive until it ends. Everything but the semaphores is guarded by lock.
struct NativeThread::State {
    Procedure procedure = nullptr;
    void* argument = nullptr;
    int niceOffset = 0;

    std::mutex lock;
    std::condition_variable changed;
    std::uint32_t suspendCount = 1;  // created suspended
    bool idKnown = false;
    bool started = false;  // the start gate has opened
    bool parked = false;   // the thread waits in the suspend signal's handler
    bool ended = false;
    // pthread_create succeeded: there is a thread to resume, wait for and join.
    bool launched = false;
    std::uint32_t exitCode = kStillActive;
    pid_t id = 0;
    pthread_t handle{};

    // The handler posts stopped once it is inside; Resume posts resume to let it return. Semaphores,
    // because they are what a signal handler may post to and wait on.
    sem_t stopped;
    sem_t resume;

    State() {
        sem_init(&stopped, 0, 0);
        sem_init(&resume, 0, 0);
    }
    ~State() {
        sem_destroy(&stopped);
        sem_destroy(&resume);
    }
};

namespace {

// The suspend signal. glibc keeps the first real-time signals for itself; SIGRTMIN is already past
// them, and the offset keeps clear of the two signals collectors such as Boehm's use (SIGPWR, SIGXCPU).
int SuspendSignal() noexcept { return SIGRTMIN + 4; }

// The state of the calling thread when it is a NativeThread, for the signal handler. Set at the
// thread's start, before it can be signalled, so that the handler never triggers its allocation.
thread_local NativeThread::State* tlsState = nullptr;

void OnSuspendSignal(int) {
    const int savedErrno = errno;
    NativeThread::State* state = tlsState;
    if (state != nullptr) {
        sem_post(&state->stopped);
        while (sem_wait(&state->resume) != 0 && errno == EINTR) {
        }
    }
    errno = savedErrno;
}

int InstallSuspendHandler() noexcept {
    static const int result = [] {
        struct sigaction action {};
        action.sa_handler = &OnSuspendSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SuspendSignal(), &action, nullptr) == 0 ? 0 : errno;
    }();
    return result;
}

// Windows thread priorities as nice offsets: idle and time-critical at the ends of the nice range,
// the steps between them spread over it.
bool NiceOffsetOf(int priority, int& offset) noexcept {
    switch (priority) {
        case -15:
            offset = 39;
            return true;  // THREAD_PRIORITY_IDLE (clamped to 19)
        case -2:
            offset = 10;
            return true;  // THREAD_PRIORITY_LOWEST
        case -1:
            offset = 5;
            return true;  // THREAD_PRIORITY_BELOW_NORMAL
        case 0:
            offset = 0;
            return true;  // THREAD_PRIORITY_NORMAL
        case 1:
            offset = -5;
            return true;  // THREAD_PRIORITY_ABOVE_NORMAL
        case 2:
            offset = -10;
            return true;  // THREAD_PRIORITY_HIGHEST
        case 15:
            offset = -39;
            return true;  // THREAD_PRIORITY_TIME_CRITICAL (clamped to -20)
        default:
            return false;
    }
}

void* ThreadEntry(void* raw) {
    auto* owned = static_cast<std::shared_ptr<NativeThread::State>*>(raw);
    const std::shared_ptr<NativeThread::State> state = std::move(*owned);
    delete owned;
    tlsState = state.get();
    const pid_t id = gettid();
    if (state->niceOffset != 0) {
        // Threads inherit their creator's nice value; the offset is relative to it. Without the
        // privilege to raise the priority the thread keeps the inherited value.
        errno = 0;
        const int inherited = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
        if (errno == 0) {
            const int nice = std::clamp(inherited + state->niceOffset, -20, 19);
            setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice);
        }
    }
    {
        std::unique_lock<std::mutex> guard(state->lock);
        state->id = id;
        state->idKnown = true;
        state->changed.notify_all();
        state->changed.wait(guard, [&] { return state->started; });
    }
    const std::uint32_t code = state->procedure(state->argument);
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->exitCode = code;
        state->ended = true;
        state->changed.notify_all();
    }
    return nullptr;
}

}  // namespace

int NativeThread::Create(Procedure procedure, void* argument, int priority, std::unique_ptr<NativeThread>& thread) {
    thread.reset();
    int offset = 0;
    if (!NiceOffsetOf(priority, offset)) {
        return EINVAL;
    }
    if (const int error = InstallSuspendHandler(); error != 0) {
        return error;
    }
    std::shared_ptr<State> state;
    std::unique_ptr<NativeThread> created;
    auto* forThread = new (std::nothrow) std::shared_ptr<State>();
    if (forThread == nullptr) {
        return ENOMEM;
    }
    try {
        state = std::make_shared<State>();
        created.reset(new NativeThread(state));
    } catch (const std::bad_alloc&) {
        delete forThread;
        return ENOMEM;
    }
    state->procedure = procedure;
    state->argument = argument;
    state->niceOffset = offset;
    *forThread = state;
    const int error = pthread_create(&state->handle, nullptr, &ThreadEntry, forThread);
    if (error != 0) {
        // No thread: the object must not wait for one on its way out.
        delete forThread;
        return error;
    }
    state->launched = true;
    std::unique_lock<std::mutex> guard(state->lock);
    state->changed.wait(guard, [&] { return state->idKnown; });
    guard.unlock();
    thread = std::move(created);
    return 0;
}

NativeThread::NativeThread(std::shared_ptr<State> state) noexcept : m_state(std::move(state)) {}

NativeThread::~NativeThread() {
    if (!m_state->launched) {
        return;
    }
    if (IsCallingThread()) {
        pthread_detach(m_state->handle);
        return;
    }
    while (Resume() > 1) {
    }
    Wait();
    pthread_join(m_state->handle, nullptr);
}

std::uint32_t NativeThread::Resume() noexcept {
    State& state = *m_state;
    std::lock_guard<std::mutex> guard(state.lock);
    const std::uint32_t previous = state.suspendCount;
    if (previous == 0) {
        return 0;
    }
    state.suspendCount = previous - 1;
    if (previous == 1) {
        if (!state.started) {
            state.started = true;
            state.changed.notify_all();
        } else if (state.parked) {
            state.parked = false;
            sem_post(&state.resume);
        }
    }
    return previous;
}

std::uint32_t NativeThread::Suspend() noexcept {
    State& state = *m_state;
    if (IsCallingThread()) {
        // The thread would stop inside its own call and nobody could be told it has.
        return kCountFailed;
    }
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.ended) {
        return kCountFailed;
    }
    const std::uint32_t previous = state.suspendCount;
    if (previous == kCountFailed - 1) {
        return kCountFailed;
    }
    if (previous == 0 && state.started) {
        // The thread cannot pass its end while the lock is held, so the signal finds it running. It
        // is taken even when the thread waits for this lock, and its handler reports back at once.
        if (pthread_kill(state.handle, SuspendSignal()) != 0) {
            return kCountFailed;
        }
        while (sem_wait(&state.stopped) != 0 && errno == EINTR) {
        }
        state.parked = true;
    }
    state.suspendCount = previous + 1;
    return previous;
}

int NativeThread::Wait() noexcept {
    if (IsCallingThread()) {
        return EDEADLK;
    }
    State& state = *m_state;
    std::unique_lock<std::mutex> guard(state.lock);
    state.changed.wait(guard, [&] { return state.ended; });
    return 0;
}

std::uint32_t NativeThread::GetExitCode() const noexcept {
    State& state = *m_state;
    std::lock_guard<std::mutex> guard(state.lock);
    return state.ended ? state.exitCode : kStillActive;
}

std::uint32_t NativeThread::GetId() const noexcept { return static_cast<std::uint32_t>(m_state->id); }

bool NativeThread::IsCallingThread() const noexcept { return tlsState == m_state.get(); }

}  // namespace threads::Internal

namespace dll_management::Internal {

bool IsSecureProcess() noexcept { return getauxval(AT_SECURE) != 0; }

namespace {

bool OwnedByTrusted(const struct stat& status) noexcept { return status.st_uid == 0 || status.st_uid == geteuid(); }

}  // namespace

int CheckTrustedFile(int fd, bool writableAllowed, std::wstring& why) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        why = L"not a regular file";
        return EACCES;
    }
    if (!OwnedByTrusted(status)) {
        why = L"owned by user " + std::to_wstring(status.st_uid) + L", neither root nor the effective user";
        return EACCES;
    }
    if (!writableAllowed && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = L"writable by group or others";
        return EACCES;
    }
    // The directories of the file as it was opened (whatever links led there), from its own up to /.
    char real[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), real, PATH_MAX);
    if (length <= 0) {
        return errno != 0 ? errno : EACCES;
    }
    std::string directory(real, static_cast<std::size_t>(length));
    for (;;) {
        const std::size_t slash = directory.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        directory.resize(slash == 0 ? 1 : slash);
        struct stat place {};
        if (stat(directory.c_str(), &place) != 0) {
            return errno;
        }
        const std::wstring name = WidenUtf8(directory.c_str(), directory.size());
        if (!OwnedByTrusted(place)) {
            why = L"its directory " + name + L" is owned by user " + std::to_wstring(place.st_uid) +
                  L", neither root nor the effective user";
            return EACCES;
        }
        if ((place.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (place.st_mode & S_ISVTX) == 0) {
            why = L"its directory " + name + L" is writable by group or others";
            return EACCES;
        }
        if (directory == "/") {
            break;
        }
    }
    return 0;
}

}  // namespace dll_management::Internal
