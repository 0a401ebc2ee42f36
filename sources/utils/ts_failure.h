// Why a step of a conversion failed, as a value that the failing room
// hands up beside its false or null: the support layer gives the system's
// error in these words, the container the codec's and its own. The
// message functions print it (report_cause, ts_messages.h).
#pragma once

namespace tessra {

enum class ts_failure {
    none,                    // nothing failed
    no_such_file,            // the path names nothing
    a_folder,                // an input that is a folder
    not_a_regular_file,      // an input that is a FIFO, a device, a socket
    too_large_for_format,    // 4 GiB or more, which the packed header cannot say
    too_large_to_read,       // an input of 4 GiB or more, which no save of either form is
    no_permission,           // the system refused this user
    read_only_file_system,   // a disk mounted or made read-only
    no_space_left,           // a full disk, or a quota
    file_too_large,          // the process's file-size limit
    own_input,               // the output is the file this run reads
    folder_at_output,        // a folder where the output is to go
    names_no_file,           // an output path that ends with a separator
    file_in_folder_path,     // a file where a folder of the path should be
    not_open_for_writing,    // a descriptor named by its path, open to read only
    name_too_long,           // a name longer than the file system takes
    held_by_another_program, // another program has the file open (Windows)
    stream_damaged,          // the packed stream is not one the format allows
    shorter_than_header,     // a packed save shorter than its header
    stream_ends_early,       // the packed stream stops inside an instruction
    extra_bytes,             // bytes after the packed stream's end
    out_of_memory,           // no memory (or address space) for the result
    cut_short,               // another program shortened the input meanwhile
    output_changed,          // another program cut the new file short or added to it
    io_error,                // the device failed
    other,                   // any other error
};

} // namespace tessra
