// Finds, starts and talks to the dialog program vorbind-dialog. Compiled into every library that
// shows a dialog (libVorbind64's error dialog, the first generation's task dialog), so that each
// finds the program next to its own file and the first generation links no other deliverable. GTK
// never runs inside the client's process. Any thread; each call blocks until the program has ended.
#ifndef VORBIND64_DIALOG_LAUNCHER_H
#define VORBIND64_DIALOG_LAUNCHER_H

#include <string>

namespace vorbind::launcher {

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool IsDisplayAvailable() noexcept;

// VORBIND_DIALOG when set and not empty; otherwise, from the real location of the library this file
// is compiled into (links resolved), the installed program in the libexec directory beside the
// library directory (<prefix>/lib/../libexec/vorbind-dialog), or, when that is missing and one lies
// next to the library (the build tree), that one. Empty when the library's own file cannot be found.
std::string FindDialogProgram();

// Starts program with contents on its standard input (never its command line: texts are arbitrary
// and may be long) and returns its standard output in answer, at most a few KiB: the answer line.
// Standard input and output are one socket, so that writing to a program that died fails instead of
// raising SIGPIPE in the client. The program inherits none of the client's other descriptors,
// blocked signals or ignored SIGPIPE. Returns whether the program could be started; an empty
// program is never started.
bool RunDialogProgram(const std::string& program, const std::string& contents, std::string& answer);

}  // namespace vorbind::launcher

#endif  // VORBIND64_DIALOG_LAUNCHER_H
