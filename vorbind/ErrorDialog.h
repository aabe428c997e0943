// The modal error dialog of qox64: one exception at a time, with a heading, a property list, a
// details box and a call-stack list, and buttons to close, to go on to the inner exception and to copy
// the report to the clipboard.
//
// GTK never runs inside the caller's process: Show starts the dialog program `vorbind-dialog` (named
// by the environment variable VORBIND_DIALOG as an absolute path, which set-user-ID programs ignore,
// or found from this library's real location in <prefix>/libexec/, or next to the library in the
// build tree), hands it the contents on its standard input and waits for the button it reports. The
// program's input format is documented in vorbind/README.md. Without a display (neither DISPLAY nor
// WAYLAND_DISPLAY set), or when the program cannot be started, the report is written to the standard
// error stream in the console form instead and Show returns Close.
#ifndef VORBIND64_ERRORDIALOG_H
#define VORBIND64_ERRORDIALOG_H

#include <string>
#include <utility>
#include <vector>

#include "vorbind64_export.h"

namespace vorbind {

class CErrorDialog;

class VORBIND64_API ErrorDialog {
public:
    // How the dialog ended.
    enum ButtonCode {
        Close = 0,           // "Close", the close box or Escape
        InnerException = 1,  // "Inner Exception >>"
    };

    // Creates the dialog object (no window yet). Allocates; raises std::bad_alloc.
    ErrorDialog();
    // Destroys the dialog object.
    ~ErrorDialog();
    // Each ErrorDialog owns its dialog object alone, so it cannot be copied (a copy would share the
    // object and destroy it twice). Use one object per thread, or one per report.
    ErrorDialog(const ErrorDialog&) = delete;
    ErrorDialog& operator=(const ErrorDialog&) = delete;

    // Shows one exception modally and blocks the calling thread until the user ends the dialog.
    // All texts are UTF-8; invalid sequences are shown replaced. Line feeds in details become line
    // breaks; callStack holds one frame per line. An empty callStack shows "Not available", also
    // when an earlier Show of the same object had a trace. The button "Inner Exception >>" is
    // enabled exactly when hasInner is true.
    //
    // Any thread may show a dialog; one ErrorDialog object is used by one thread at a time. Failures
    // of the dialog program are not raised: the report then goes to the standard error stream and
    // the result is Close (ShownOnConsole tells so afterwards). Raises only std::bad_alloc.
    ButtonCode Show(const std::string& title, const std::string& heading, const std::string& details,
                    const std::vector<std::pair<std::string, std::string>>& properties, const std::string& callStack,
                    bool hasInner);

    // True when the last Show wrote its report to the standard error stream instead of showing the
    // dialog (no display, or the program could not be started or failed). A caller that walks a
    // chain of reports uses it to write the rest of the chain to the console as well.
    bool ShownOnConsole() const noexcept;

    // True when a display is named in the environment (DISPLAY or WAYLAND_DISPLAY not empty), so that
    // Show will try the dialog program. Any thread.
    static bool IsDisplayAvailable() noexcept;

private:
    CErrorDialog* m_dialog;
};

}  // namespace vorbind

#endif  // VORBIND64_ERRORDIALOG_H
