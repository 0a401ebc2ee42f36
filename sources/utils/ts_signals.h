// The end of a run ended from outside: by a signal on POSIX systems, by a
// console control event (Ctrl-C, Ctrl-Break, a closed console window) on
// Windows. While an output is open, the run first removes the output's
// unfinished temporary file, then ends as it would have; once an output is
// in place, it ends with its own status instead (the commit hold). The file
// system says what it has open and gives the handler what it is to clean
// up; one source file per platform does the rest. Nothing here names a
// platform type.
#pragma once

#include <atomic>
#include <cstddef>

namespace tessra {

// --- POSIX systems -----------------------------------------------------------
// While an output is open, each signal that would end the process meets a
// handler; while an input or output is mapped, SIGBUS does too.

// Sets or puts back the action of each signal for what is open now:
// `writing` while any writer exists, `mapping` while any input or output
// is mapped. A signal ignored when the first output was opened (nohup, a
// background job) stays ignored, and SIGXFSZ is ignored while writing, so
// that a file-size limit fails the write instead of ending the run. Call
// under a signal_block.
void update_signal_actions(bool writing, bool mapping);

// Holds off the signals that would end the process while the file system's
// lists of writers and readers, its files and the signal actions change
// together; a signal sent meanwhile waits for the block to end. The faults
// the thread's own instructions raise (SIGBUS, SIGSEGV, SIGFPE, SIGILL)
// are not masked: blocked, one would end the process at once. One of them
// sent from outside (kill) waits all the same, in the handler's keeping,
// until the block ends (or, after hold_until_exit, for good).
class signal_block {
public:
    signal_block();
    ~signal_block();

    // The output is in place: the signals stay blocked from here on, until
    // the process exits or release_commit_hold() is called, so that a run
    // whose new file is in place ends with its own status, never by a
    // signal.
    void hold_until_exit();

    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;

private:
    // The signal mask the block found, to be put back, in the platform's
    // own form: the POSIX file checks that it fits.
    alignas(8) unsigned char saved_[128];
    bool hold_ = false;
};

// Ends the hold of hold_until_exit(), if there is one: the next file the
// process opens, should it open one, may be ended by a signal again.
void release_commit_hold();

// Given by the file system to the handler. Both are called from the
// handler, with the signals blocked: only async-signal-safe calls. The
// handler may run on any thread, on several at once for lost pages, while
// another thread goes on: the lists they walk are published with atomic
// stores, and what they mark is atomic.
//
// Removes the temporary file of every output not yet in place.
void remove_pending_files();
// Whether `address`, where a bus error was raised, is in a page of a mapped
// input or output that its file lost (an input cut short by another
// process, an output its file system found no room for). The page is then
// replaced by one of zeros and its reader or writer marked, so that the
// run goes on to fail as it should, and the handler returns.
bool replace_lost_page(const void* address);

// --- Windows -----------------------------------------------------------------
// A console control event comes on a thread of its own: it waits for a
// commit under way, then either lets the run end by itself (an output is
// in place) or removes the temporary files and ends the process with the
// status Windows' own handler ends it with.

// Installs the console control handler once; outputs call it as they open.
void install_console_handler();

// A mapped input's view, watched while it is mapped. A read of a page that
// its file lost (a save on a network share or a removable disk that fails:
// EXCEPTION_IN_PAGE_ERROR; under wine, a file that a Linux program cut
// short: an access violation) would end the process on whichever thread
// read it, the decoder's and the packer's helpers included. The handler
// puts fresh pages of zeros in the place of the whole view instead, so
// that the read goes on, and marks it: the run then fails as its input is
// not intact. Nothing here names the reader: the file system registers
// its views and asks how each ended.
enum class view_state {
    mapped,    // the file's own pages
    replacing, // the handler is putting zeros in their place
    zeros,     // fresh pages of zeros, to be released with VirtualFree
    lost,      // unmapped, and the zeros could not be had there: nothing to release
};
struct ts_watched_view {
    const void* start = nullptr;
    std::size_t size = 0;
    std::atomic<view_state> state{view_state::mapped};
    ts_watched_view* next = nullptr;
};

// Watches `view` (its start and size set, its state `mapped`) from now
// until unwatch_view; installs the handler once.
void watch_view(ts_watched_view& view);
// Ends the watch of `view`, with no thread reading it any more; its state
// then says what is at its addresses.
void unwatch_view(ts_watched_view& view);

// Given by the file system to the handler, as the run is ended: waits for a
// commit under way to end. True when an output is then in place, and the
// run is to end by itself with its own status. Otherwise removes the
// temporary file of every output not yet in place, holds off every commit
// from then on and gives false: the run is to end at once.
bool end_outputs();

} // namespace tessra
