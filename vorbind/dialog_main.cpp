// vorbind-dialog: shows the error dialog or the task dialog whose contents arrive on standard input
// (format: dialog_protocol.h, vorbind/README.md) and writes the button that ended it on standard
// output.
//
// The program forks once, before GTK starts any thread: the child runs the window, tells the parent
// the result through a pipe, and, when the user copied the report, goes on serving the clipboard in
// the background until another program takes it over. The parent answers the caller and ends at
// once, so the caller never waits for the clipboard.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialog_protocol.h"
#include "dialog_windows.h"

namespace vorbind::dialog {
namespace {

// Pipe bytes from the window process to the answering process.
constexpr char kByteClosed = 'C';
constexpr char kByteInner = 'I';
constexpr char kByteLink = 'L';
constexpr char kByteUnavailable = 'U';
constexpr char kByteKeepsClipboard = 'K';

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return WriteAll(STDOUT_FILENO, text.data(), text.size());
}

class WindowSession final : public Session {
public:
    explicit WindowSession(int resultFd) : m_resultFd(resultFd) {}

    void Finish(Result result) override {
        if (m_finished) return;
        m_finished = true;
        const char byte = result == Result::Inner ? kByteInner : result == Result::Link ? kByteLink : kByteClosed;
        WriteAll(m_resultFd, &byte, 1);
        if (!m_ownsClipboard) {
            gtk_main_quit();
            return;
        }
        WriteAll(m_resultFd, &kByteKeepsClipboard, 1);
        DetachFromCaller();
        // A clipboard manager, where there is one, takes a copy now (and with it the ownership).
        gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!m_ownsClipboard) QuitSoon();
    }

    void CopyToClipboard(GtkWindow* parent, const std::string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) {
            ShowFailure(parent, "Could not open the Clipboard.");
            return;
        }
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint count = 0;
        GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
        gtk_target_list_unref(list);
        // Replacing our own earlier copy calls ClearText first, which resets the flag.
        const std::string previous = m_text;
        m_text = text;
        const gboolean set = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                         &WindowSession::GetText, &WindowSession::ClearText, this);
        if (set) {
            gtk_clipboard_set_can_store(clipboard, nullptr, 0);
            m_ownsClipboard = true;
        } else {
            m_text = previous;
        }
        gtk_target_table_free(targets, count);
        if (!set) ShowFailure(parent, "Could not set the clipboard content.");
    }

private:
    static void GetText(GtkClipboard*, GtkSelectionData* data, guint, gpointer self) {
        const std::string& text = static_cast<WindowSession*>(self)->m_text;
        gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
    }

    static void ClearText(GtkClipboard*, gpointer self) {
        auto* session = static_cast<WindowSession*>(self);
        session->m_ownsClipboard = false;
        // Someone else owns the clipboard now; a process that only stayed for it can end.
        if (session->m_finished) session->QuitSoon();
    }

    // Leaves the main loop from the main loop itself (this may run inside a nested loop).
    void QuitSoon() {
        if (m_quitting) return;
        m_quitting = true;
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    static void ShowFailure(GtkWindow* parent, const char* message) {
        GtkWidget* box =
            gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message);
        gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(parent));
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
    }

    // The caller's descriptors (its socket, perhaps a test runner's output pipe) must not be held
    // open by a process that lingers for the clipboard.
    void DetachFromCaller() {
        ::close(m_resultFd);
        m_resultFd = -1;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        ::setsid();
    }

    int m_resultFd;
    bool m_finished = false;
    bool m_ownsClipboard = false;
    bool m_quitting = false;
    std::string m_text;
};

[[noreturn]] void RunWindowProcess(const protocol::Contents& contents, int resultFd) {
    // The caller's socket stays with the answering process alone, so that the caller sees its end as
    // soon as that process has answered.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    g_set_prgname("vorbind-dialog");
    if (!gtk_init_check(nullptr, nullptr)) {
        WriteAll(resultFd, &kByteUnavailable, 1);
        _exit(0);
    }
    WindowSession session(resultFd);
    if (contents.mode == "task") {
        ShowTaskWindow(contents, session);
    } else {
        ShowErrorWindow(contents, session);
    }
    gtk_main();
    _exit(0);
}

int Main() {
    protocol::Reader reader;
    char buffer[65536];
    while (reader.GetState() == protocol::Reader::State::NeedMore) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.Feed(buffer, static_cast<std::size_t>(n));
    }
    if (reader.GetState() != protocol::Reader::State::Done) {
        const std::string why =
            reader.GetState() == protocol::Reader::State::Malformed ? reader.GetError() : "input ended before \"end\"";
        std::fprintf(stderr, "vorbind-dialog: %s\n", why.c_str());
        WriteLine(protocol::kResultInvalid);
        return protocol::kExitInvalid;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("vorbind-dialog: pipe");
        WriteLine(protocol::kResultUnavailable);
        return protocol::kExitUnavailable;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("vorbind-dialog: fork");
        WriteLine(protocol::kResultUnavailable);
        return protocol::kExitUnavailable;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        RunWindowProcess(reader.GetContents(), pipeFds[1]);
    }
    ::close(pipeFds[1]);

    char byte = 0;
    ssize_t n;
    while ((n = ::read(pipeFds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    int status = protocol::kExitUnavailable;
    std::string_view result = protocol::kResultUnavailable;
    if (n == 1) {
        switch (byte) {
            case kByteClosed:
                result = protocol::kResultClosed;
                status = protocol::kExitClosed;
                break;
            case kByteInner:
                result = protocol::kResultInner;
                status = protocol::kExitChosen;
                break;
            case kByteLink:
                result = protocol::kResultLink;
                status = protocol::kExitChosen;
                break;
            default:
                break;
        }
    }
    // Reap the window process unless it stays behind for the clipboard (it then belongs to init).
    char more = 0;
    while ((n = ::read(pipeFds[0], &more, 1)) < 0 && errno == EINTR) {
    }
    if (!(n == 1 && more == kByteKeepsClipboard)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipeFds[0]);
    WriteLine(result);
    return status;
}

}  // namespace
}  // namespace vorbind::dialog

int main() { return vorbind::dialog::Main(); }
