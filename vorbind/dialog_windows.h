// The windows of the dialog program. Each one runs inside GTK's main loop and ends by calling
// Session::Finish with its result.
#ifndef VORBIND64_DIALOG_WINDOWS_H
#define VORBIND64_DIALOG_WINDOWS_H

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialog_protocol.h"

namespace vorbind::dialog {

enum class Result { Closed, Inner, Link };

// What outlives the window: the result, and the clipboard text that the program keeps serving after
// the window is gone (an X11 clipboard lives only as long as its owner).
class Session {
public:
    // Called once by the window when the user ends it.
    virtual void Finish(Result result) = 0;
    // Puts text on the clipboard; shows the failure texts in a message box over parent.
    virtual void CopyToClipboard(GtkWindow* parent, const std::string& text) = 0;

protected:
    ~Session() = default;
};

// Texts are made valid UTF-8 before GTK sees them (GTK refuses anything else).
std::string ValidUtf8(std::string_view text);

// Widgets that a test driver may ask for through VORBIND_DIALOG_LAYOUT_FILE: their screen geometry,
// state and text are written there whenever the window settles, so that a driver can click what a
// user clicks and check what a user sees.
class LayoutReport {
public:
    void AddWidget(const char* name, GtkWidget* widget);
    void AddText(const char* name, const std::string& text);
    void SetState(const char* name, const std::string& value);
    void ClearRows();
    void AddRow(const char* list, const std::string& text);
    // Writes the report (atomically: a temporary file renamed over the target) if one was asked for.
    void Write(GtkWidget* toplevel) const;
    // Writes it once the toplevel has been drawn with its current layout.
    void WriteWhenDrawn(GtkWidget* toplevel);

private:
    struct Item {
        std::string name;
        GtkWidget* widget;
    };
    std::vector<Item> m_widgets;
    std::vector<std::pair<std::string, std::string>> m_texts;
    std::vector<std::pair<std::string, std::string>> m_states;
    std::vector<std::pair<std::string, std::string>> m_rows;
};

void ShowErrorWindow(const protocol::Contents& contents, Session& session);
void ShowTaskWindow(const protocol::Contents& contents, Session& session);

}  // namespace vorbind::dialog

#endif  // VORBIND64_DIALOG_WINDOWS_H
