#include "dialog_test_support.h"

#include <X11/Xlib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorbind_test {

std::string DisplayUnavailableReason() {
    const char* x11 = std::getenv("DISPLAY");
    if (x11 == nullptr || *x11 == '\0') return "no X display (DISPLAY is not set); run the tests under xvfb-run";
    for (const char* tool : {"xdotool", "xclip"}) {
        int status = 0;
        Shell(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
        if (status != 0) return std::string(tool) + " is not installed";
    }
    return {};
}

std::string Shell(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int result = ::pclose(pipe);
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

LayoutFile::LayoutFile() {
    char pattern[] = "/tmp/vorbind-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_dir = dir ? dir : "/tmp";
    m_path = m_dir + "/layout";
    ::setenv("VORBIND_DIALOG_LAYOUT_FILE", m_path.c_str(), 1);
}

LayoutFile::~LayoutFile() {
    ::unsetenv("VORBIND_DIALOG_LAYOUT_FILE");
    std::remove(m_path.c_str());
    std::remove((m_path + ".tmp").c_str());
    ::rmdir(m_dir.c_str());
}

void LayoutFile::Reset() { std::remove(m_path.c_str()); }

namespace {

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool Parse(const std::string& content, Layout& layout) {
    std::istringstream in(content);
    std::string line;
    bool ready = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name;
        fields >> kind >> name;
        if (kind == "widget") {
            WidgetState state;
            int sensitive = 0, mapped = 0;
            fields >> state.x >> state.y >> state.width >> state.height >> sensitive >> mapped;
            state.sensitive = sensitive != 0;
            state.mapped = mapped != 0;
            layout.widgets[name] = state;
        } else if (kind == "text" || kind == "state" || kind == "row") {
            const std::size_t start = kind.size() + 1 + name.size() + 1;
            const std::string value = start <= line.size() ? Unescape(line.substr(start)) : std::string();
            if (kind == "text") layout.texts[name] = value;
            if (kind == "state") layout.states[name] = value;
            if (kind == "row") layout.rows[name].push_back(value);
        } else if (kind == "ready") {
            ready = true;
        }
    }
    return ready;
}

}  // namespace

Layout LayoutFile::WaitFor(const std::string& title, const std::string& stateKey, const std::string& stateValue,
                           std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(m_path, std::ios::binary);
        if (file) {
            std::stringstream content;
            content << file.rdbuf();
            Layout layout;
            if (Parse(content.str(), layout) && layout.texts["title"] == title &&
                (stateKey.empty() || layout.states[stateKey] == stateValue)) {
                return layout;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no dialog titled \"" << title << "\" reported its layout in time";
    return {};
}

void Click(const WidgetState& widget) {
    Shell("xdotool mousemove " + std::to_string(widget.x + widget.width / 2) + " " +
          std::to_string(widget.y + widget.height / 2) + " sleep 0.1 click 1");
}

namespace {

// The X window of the dialog with the layout's title; 0 when there is none.
unsigned long FindWindow(const Layout& layout) {
    const auto title = layout.texts.find("title");
    if (title == layout.texts.end()) {
        ADD_FAILURE() << "no title in the layout";
        return 0;
    }
    // Test titles are plain words, safe inside the regular expression and the shell's quotes.
    const std::string ids = Shell("xdotool search --onlyvisible --name '^" + title->second + "$' 2>/dev/null");
    const unsigned long id = std::strtoul(ids.c_str(), nullptr, 10);
    if (id == 0) ADD_FAILURE() << "no visible window titled " << title->second;
    return id;
}

}  // namespace

void PressKey(const Layout& layout, const std::string& key) {
    const unsigned long id = FindWindow(layout);
    if (id == 0) return;
    Shell("xdotool windowfocus --sync " + std::to_string(id) + " 2>/dev/null; xdotool key --clearmodifiers " + key);
}

void Resize(const Layout& layout, int width, int height) {
    const unsigned long id = FindWindow(layout);
    if (id == 0) return;
    Shell("xdotool windowsize --sync " + std::to_string(id) + " " + std::to_string(width) + " " +
          std::to_string(height) + " 2>/dev/null");
}

void PressCloseBox(const Layout& layout) {
    const unsigned long id = FindWindow(layout);
    if (id == 0) return;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        ADD_FAILURE() << "cannot open the display";
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, id, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

std::string ReadClipboard() { return Shell("xclip -selection clipboard -o 2>/dev/null"); }

}  // namespace vorbind_test
