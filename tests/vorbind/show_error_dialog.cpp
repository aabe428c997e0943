// A client of libVorbind64 for the lookup tests: shows one report and prints how the dialog ended.
#include <Vorbind64/ErrorDialog.h>

#include <cstdio>

int main() {
    vorbind::ErrorDialog dialog;
    const vorbind::ErrorDialog::ButtonCode result =
        dialog.Show("Lookup", "Lookup on thread 1", "", {{"Priority", "Error"}, {"Message", "m"}}, "", true);
    std::printf("%s\n", dialog.ShownOnConsole()                          ? "console"
                        : result == vorbind::ErrorDialog::InnerException ? "inner"
                                                                         : "closed");
    return 0;
}
