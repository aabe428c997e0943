// Finds, starts and talks to the dialog program vorbind-dialog. Compiled into every library that
// shows a dialog (libVorbind64's error dialog, the first generation's task dialog), so that each
// finds the program next to its own file and the first generation links no other deliverable. GTK
// never runs inside the client's process. Any thread; each call blocks until the program has ended.
#ifndef VORBIND64_DIALOG_LAUNCHER_H
#define VORBIND64_DIALOG_LAUNCHER_H

#include <string>
#include <vector>

namespace vorbind::launcher {

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool IsDisplayAvailable() noexcept;

// Whether the process runs with privileges that its caller does not have (set-user-ID,
// set-group-ID, capabilities gained at exec: the kernel's AT_SECURE).
bool IsSecureProcess() noexcept;

// The absolute path of the file this code was loaded from (the library, or the executable it is
// linked into), as the kernel maps it (links resolved); empty when it cannot be found.
std::string OwnFilePath();

// VORBIND_DIALOG when it is an absolute path, except in a secure process, which ignores it;
// otherwise, from OwnFilePath(), the installed program in the libexec directory beside the library
// directory (<prefix>/lib/../libexec/vorbind-dialog), or, when that is missing and one lies next to
// the library (the build tree), that one. Empty when the own file cannot be found: the caller then
// reports on the console.
std::string FindDialogProgram();

// The environment the program gets: the client's own, or, in a secure process, only the display,
// the language settings and a fixed PATH.
std::vector<std::string> DialogEnvironment();

// Starts program with contents on its standard input (never its command line: texts are arbitrary
// and may be long) and returns its standard output in answer, at most a few KiB: the answer line.
// Standard input and output are one socket, so that writing to a program that died fails instead of
// raising SIGPIPE in the client. The program inherits none of the client's other descriptors,
// blocked signals or ignored SIGPIPE, and gets DialogEnvironment(). Returns whether the program
// could be started; an empty or relative program is never started.
bool RunDialogProgram(const std::string& program, const std::string& contents, std::string& answer);

}  // namespace vorbind::launcher

#endif  // VORBIND64_DIALOG_LAUNCHER_H
