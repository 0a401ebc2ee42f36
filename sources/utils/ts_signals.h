// The end of a run ended from outside: by a signal on POSIX systems, by a
// console control event (Ctrl-C, Ctrl-Break, a closed console window) on
// Windows. While an output is open, the run first removes the output's
// unfinished temporary file, then ends as it would have; once an output is
// in place, it ends with its own status instead (the commit hold). The
// rooms above register what the handler is to clean up, and take it off
// again, here: the handler never calls up into them. One source file per
// platform does the rest. Nothing here names a platform type.
#pragma once

#include "ts_list.h"

#include <atomic>
#include <cstddef>

namespace tessra {

// --- Both platforms ----------------------------------------------------------

// A file that the handler removes should the run be ended meanwhile: an
// output's temporary file, not yet in place.
struct ts_removable_file : ts_list_node<ts_removable_file> {
    const char* path = nullptr; // unchanged while registered
};

// Holds off the end of a run from outside while what the handler walks,
// the files it removes and (POSIX) the signal actions change together. On
// POSIX systems it blocks the signals that would end the process; a signal
// sent meanwhile waits for the block to end. The faults the thread's own
// instructions raise (SIGBUS, SIGSEGV, SIGFPE, SIGILL) are not masked:
// blocked, one would end the process at once. One of them sent from
// outside (kill) waits all the same, in the handler's keeping, until the
// block ends (or, after hold_until_exit, for good). On Windows it holds
// the lock that a console event takes, and is not to be nested.
class signal_block {
public:
    signal_block();
    ~signal_block();

    // POSIX systems. The output is in place: the signals stay blocked from
    // here on, until the process exits or release_commit_hold() is
    // called, so that a run whose new file is in place ends with its own
    // status, never by a signal.
    void hold_until_exit();

    signal_block(const signal_block&) = delete;
    signal_block& operator=(const signal_block&) = delete;

private:
    // The signal mask the block found, to be put back, in the platform's
    // own form: the POSIX file checks that it fits.
    alignas(8) unsigned char saved_[128];
    bool hold_ = false;
};

// Registers `file`, its path set, for removal by the handler, until
// dont_remove_file_on_signal. Call under a signal_block. On Windows a file
// registered also means a new output: a console event ends the run again,
// whatever output was put in place before.
void remove_file_on_signal(ts_removable_file& file);
// Takes `file` off again: it is in place, or gone. Under the same block.
void dont_remove_file_on_signal(ts_removable_file& file);

// Counts an output open, or one closed. On POSIX systems, while any is
// open, each signal that would end the process meets the handler. A signal
// ignored when the first output was opened (nohup, a background job) stays
// ignored, and SIGXFSZ is ignored while writing, so that a file-size limit
// fails the write instead of ending the run. On Windows nothing changes:
// the outputs that need the console handler install it. Call under a
// signal_block.
void output_opened();
void output_closed();

// --- POSIX systems -----------------------------------------------------------
// While an output is open, each signal that would end the process meets a
// handler; while an input or output is mapped, SIGBUS does too.

// Ends the hold of hold_until_exit(), if there is one: the next file the
// process opens, should it open one, may be ended by a signal again.
void release_commit_hold();

// A mapped input or output, watched for the pages its file loses (an input
// cut short by another process, an output its file system found no room
// for), which raise SIGBUS when touched, on whichever thread touches them.
// The handler maps a page of zeros in the place of a lost one, readable
// and, for an output, writable, and marks the range, so that the run goes
// on to fail as it should. The handler may run on several threads at once
// while another goes on: the list is published with atomic stores, and the
// mark is atomic.
struct ts_mapped_range : ts_list_node<ts_mapped_range> {
    unsigned char* start = nullptr;
    std::size_t size = 0;
    bool writable = false;
    std::atomic<bool> lost_page{false}; // set by the handler
};

// Watches `range`, its start, size and writable set, from now until
// unwatch_mapped_range: SIGBUS meets the handler meanwhile. Call under a
// signal_block.
void watch_mapped_range(ts_mapped_range& range);
// Ends the watch, before the range is unmapped. Call under a signal_block.
void unwatch_mapped_range(ts_mapped_range& range);

// --- Windows -----------------------------------------------------------------
// A console control event comes on a thread of its own: it waits for a
// commit under way, then either lets the run end by itself (an output is
// in place) or removes the registered files and ends the process with the
// status Windows' own handler ends it with.

// Installs the console control handler once; outputs call it as they open.
void install_console_handler();

// From here until end_commit a console event waits for the outcome of the
// commit: the run ends by it with the old file kept, or with its own
// status and the new file in place. Call without a signal_block.
void begin_commit();
// Ends the commit; `in_place` when the output is now in place, and a
// console event is to let the run end by itself. Call under a
// signal_block.
void end_commit(bool in_place);
// Whether a console event has come since the commit began: the commit then
// stops waiting for another program's handle.
bool commit_interrupted();

// A mapped input's view, watched while it is mapped. A read of a page that
// its file lost (a save on a network share or a removable disk that fails:
// EXCEPTION_IN_PAGE_ERROR; under wine, a file that a Linux program cut
// short: an access violation) would end the process on whichever thread
// read it, the decoder's and the packer's helpers included. The handler
// puts fresh pages of zeros in the place of the whole view instead, so
// that the read goes on, and marks it: the run then fails as its input is
// not intact. Where no zeros can be had at the view's addresses, the
// handler ends the run itself as a failed read: the registered files
// removed, "can't read PATH" and its cause, status 2. Nothing here names
// the reader: the file system registers its views and asks how each ended.
enum class view_state {
    mapped,    // the file's own pages
    replacing, // the handler is putting zeros in their place
    zeros,     // fresh pages of zeros, to be released with VirtualFree
    lost,      // unmapped, and the zeros could not be had there: the run is ending
};
struct ts_watched_view : ts_list_node<ts_watched_view> {
    const void* start = nullptr;
    std::size_t size = 0;
    std::atomic<view_state> state{view_state::mapped};
    const char* path = ""; // the input's, as the run names it, for the failure's line
};

// Watches `view` (its start and size set, its state `mapped`) from now
// until unwatch_view; installs the handler once.
void watch_view(ts_watched_view& view);
// Ends the watch of `view`, with no thread reading it any more; its state
// then says what is at its addresses.
void unwatch_view(ts_watched_view& view);
// For the tests: `pause` (or none, null) is called between the unmap of a
// view and the allocation of its zeros, with the view's start.
void set_replace_pause(void (*pause)(const void* start));

} // namespace tessra
