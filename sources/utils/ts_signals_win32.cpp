// The end of a run on Windows: the console control handler, and the
// handler of the faults that reading a mapped input's lost pages raises.
#include "ts_messages.h"
#include "ts_signals.h"

#include <atomic>
#include <cstdio>

#include <windows.h>

namespace tessra {

namespace {

// The views watched; the fault handler reads the list, the file system
// changes it.
SRWLOCK watch_lock = SRWLOCK_INIT;
ts_list<ts_watched_view> watched_views;
// Called between a view's unmap and its zeros, for the tests.
void (*replace_pause)(const void* start) = nullptr;

// The files to remove on a console event, and where the commit stands. The
// console handler runs on a thread of its own, so they change under the
// lock that a signal_block holds.
SRWLOCK outputs_lock = SRWLOCK_INIT;
ts_list<ts_removable_file> removable_files;
// Set while an output is being put in place; commit_ended wakes a console
// event that waits for the outcome.
bool committing = false;
CONDITION_VARIABLE commit_ended = CONDITION_VARIABLE_INIT;
// Set once an output is in place, until the next file is registered: a
// console event then lets the run end with its own status.
bool output_in_place = false;
// Set by a console event that came while an output was being put in place.
std::atomic<bool> interrupted{false};

// Waits for a commit under way to end. True when an output is then in
// place, and the run is to end by itself with its own status. Otherwise
// removes every registered file, holds off every commit from then on and
// gives false: the run is to end at once.
bool end_outputs()
{
    AcquireSRWLockExclusive(&outputs_lock);
    interrupted = true;
    while (committing)
        SleepConditionVariableSRW(&commit_ended, &outputs_lock, INFINITE, 0);
    bool in_place = output_in_place;
    if (in_place) {
        ReleaseSRWLockExclusive(&outputs_lock);
        return true;
    }
    // The temporary files were opened with delete sharing, so they can go
    // while the main thread still writes; a file still marked for deletion
    // refuses this, and goes when the process ends. The lock stays held: no
    // output may be put in place now.
    for (const ts_removable_file* file = removable_files.first(); file;
         file = ts_list<ts_removable_file>::after(*file))
        DeleteFileA(file->path);
    return false;
}

// The address of a read that may have met a lost page of a mapped file,
// or 0. Windows raises EXCEPTION_IN_PAGE_ERROR for it; wine raises an
// access violation, which in a view mapped for reading only a lost page
// can give for a read. A write there is the tool's own fault, and is left
// to end the run.
ULONG_PTR lost_page_read(const EXCEPTION_RECORD& record)
{
    if (record.NumberParameters < 2)
        return 0;
    bool lost =
        record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
        (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.ExceptionInformation[0] == 0);
    return lost ? record.ExceptionInformation[1] : 0;
}

// The first thread to fault replaces the whole view: a view's pages cannot
// be replaced one by one, and once one is lost the file cannot be trusted
// anyway. Threads that read the view meanwhile fault on its unmapped
// addresses and wait here until the zeros are there. Between the unmap and
// the allocation another thread can take the addresses (under wine the
// main thread starting the packer's helpers took them for a stack in about
// one run of ten on 4 processors); the view is then lost.
view_state replace_with_zeros(ts_watched_view& view)
{
    view_state expected = view_state::mapped;
    if (view.state.compare_exchange_strong(expected, view_state::replacing)) {
        void* start = const_cast<void*>(view.start);
        if (!UnmapViewOfFile(start)) {
            view.state.store(view_state::mapped);
            return view_state::mapped;
        }
        if (replace_pause)
            replace_pause(start);
        bool zeros =
            VirtualAlloc(start, view.size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) == start;
        view.state.store(zeros ? view_state::zeros : view_state::lost);
        return view.state.load();
    }
    view_state now;
    while ((now = view.state.load()) == view_state::replacing)
        SwitchToThread();
    return now;
}

// A read of a lost page that no zeros can answer cannot go on, and left
// to the system it would end the run as a crash: a dialog on Windows, a
// debugger under wine, a status a script may read as success. The run
// ends here as a failed read ends it: the temporary outputs removed (as a
// console event removes them), the two lines, status 2.
[[noreturn]] void end_run_on_lost_view(const ts_watched_view& view)
{
    end_outputs();
    if (report("can't read %s", view.path))
        report_cause(ts_failure::cut_short);
    // The error stream is buffered when it is a file or a pipe, and the
    // termination below would lose what it holds, the run's first line too.
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 2);
    for (;;)
        Sleep(INFINITE);
}

LONG CALLBACK go_on_after_lost_page(EXCEPTION_POINTERS* exception)
{
    ULONG_PTR address = lost_page_read(*exception->ExceptionRecord);
    if (!address)
        return EXCEPTION_CONTINUE_SEARCH;
    LONG outcome = EXCEPTION_CONTINUE_SEARCH;
    AcquireSRWLockShared(&watch_lock);
    for (ts_watched_view* view = watched_views.first(); view;
         view = ts_list<ts_watched_view>::after(*view)) {
        auto start = reinterpret_cast<ULONG_PTR>(view->start);
        if (address < start || address - start >= view->size)
            continue;
        if (replace_with_zeros(*view) != view_state::zeros)
            end_run_on_lost_view(*view);
        outcome = EXCEPTION_CONTINUE_EXECUTION; // the read again, of a zero
        break;
    }
    ReleaseSRWLockShared(&watch_lock);
    return outcome;
}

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

void watch_view(ts_watched_view& view)
{
    static bool installed = false;
    AcquireSRWLockExclusive(&watch_lock);
    if (!installed)
        installed = AddVectoredExceptionHandler(1, go_on_after_lost_page) != nullptr;
    watched_views.push(view);
    ReleaseSRWLockExclusive(&watch_lock);
}

void unwatch_view(ts_watched_view& view)
{
    AcquireSRWLockExclusive(&watch_lock);
    watched_views.remove(view);
    ReleaseSRWLockExclusive(&watch_lock);
}

void set_replace_pause(void (*pause)(const void* start))
{
    replace_pause = pause;
}

// The mask's room is the POSIX block's; here the lock is all.
signal_block::signal_block() : saved_{}
{
    AcquireSRWLockExclusive(&outputs_lock);
}

signal_block::~signal_block()
{
    ReleaseSRWLockExclusive(&outputs_lock);
}

// Nothing to set: the outputs that need the console handler install it.
void output_opened() {}
void output_closed() {}

void remove_file_on_signal(ts_removable_file& file)
{
    removable_files.push(file);
    output_in_place = false; // a new output: console events end the run again
}

void dont_remove_file_on_signal(ts_removable_file& file)
{
    removable_files.remove(file);
}

void begin_commit()
{
    signal_block block;
    committing = true;
    interrupted = false;
}

void end_commit(bool in_place)
{
    committing = false;
    output_in_place = in_place;
    WakeAllConditionVariable(&commit_ended);
}

bool commit_interrupted()
{
    return interrupted.load();
}

void install_console_handler()
{
    static bool installed = false;
    if (!installed)
        installed = SetConsoleCtrlHandler(end_run_on_console_event, TRUE) != 0;
}

} // namespace tessra
