// The end of a run on Windows: the console control handler.
#include "ts_signals.h"

#include <windows.h>

namespace tessra {

namespace {

BOOL WINAPI end_run_on_console_event(DWORD)
{
    if (end_outputs()) {
        // The new output is in place: the run ends by itself, with its own
        // status. (For a closed console the system ends it after its grace
        // time, which is longer than a commit takes.)
        for (;;)
            Sleep(INFINITE);
    }
    // The temporary files are gone and no output can be put in place now.
    // The status is the one Windows' own handler ends the process with;
    // wine's would end it with 0, which a script reads as success. The
    // process is terminated rather than exited: ExitProcess would run the
    // C runtime's exit handlers and the libraries' detach code while the
    // main thread and the packing threads still run, which under wine
    // crashed the 32-bit program now and then (SIGSEGV in about one test
    // run of 40 Ctrl-Cs in three; none in 240 Ctrl-Cs since).
    // The call may return before the termination reaches this thread.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    for (;;)
        Sleep(INFINITE);
}

} // namespace

void install_console_handler()
{
    static bool installed = false;
    if (!installed)
        installed = SetConsoleCtrlHandler(end_run_on_console_event, TRUE) != 0;
}

} // namespace tessra
