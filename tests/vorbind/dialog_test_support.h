// Driving the real dialog program under a display: the program's layout report
// (VORBIND_DIALOG_LAYOUT_FILE) tells where its widgets are, xdotool clicks and types as a user does,
// xclip reads the clipboard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vorbind_test {

struct WidgetState {
    int x = 0, y = 0, width = 0, height = 0;
    bool sensitive = false;
    bool mapped = false;
};

struct Layout {
    std::map<std::string, WidgetState> widgets;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> states;
    std::map<std::string, std::vector<std::string>> rows;
};

// Why the display tests cannot run here, or empty when they can.
std::string DisplayUnavailableReason();

// Runs a shell command; returns its standard output (exit status in *status when given).
std::string Shell(const std::string& command, int* status = nullptr);

// A temporary layout file named in the environment for the programs that this process starts.
class LayoutFile {
public:
    LayoutFile();
    ~LayoutFile();
    LayoutFile(const LayoutFile&) = delete;
    LayoutFile& operator=(const LayoutFile&) = delete;

    // Waits until a dialog reported its layout with this title (and, when given, the state
    // key=value); fails the test after the timeout.
    Layout WaitFor(const std::string& title, const std::string& stateKey = {}, const std::string& stateValue = {},
                   std::chrono::seconds timeout = std::chrono::seconds(15));
    // Forgets the last report so that the next WaitFor sees only a newer one.
    void Reset();
    const std::string& Path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
};

// Clicks the middle of a widget with the primary button.
void Click(const WidgetState& widget);
// Gives the keyboard focus to the dialog's window and types a key ("Escape", "Return").
void PressKey(const Layout& layout, const std::string& key);
// Asks the window manager's way (an X configure request) for a new size of the dialog's window.
void Resize(const Layout& layout, int width, int height);
// Asks the dialog's window to close as a window manager's close box does (WM_DELETE_WINDOW).
void PressCloseBox(const Layout& layout);
// The clipboard's text, read through xclip.
std::string ReadClipboard();

}  // namespace vorbind_test
