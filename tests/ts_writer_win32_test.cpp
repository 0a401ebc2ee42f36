// The Windows writer's replacement: another program's handle on the save,
// and every outcome ReplaceFileA can leave.
#include "ts_file_system.h"
#include "ts_memory.h"
#include "ts_messages.h"
#include "ts_paths_win32.h"
#include "ts_threads.h"
#include "ts_writer_win32.h"

#include "windows_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

using namespace tessra;

namespace {

// The holder's half: opens `path` for reading without delete sharing, as a
// scanner or a sync client does, says so by making `ready`, and holds it
// for `hold_ms`.
void hold_open(const std::string& path, DWORD hold_ms, const std::string& ready)
{
    HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    write_file(ready, {1});
    Sleep(hold_ms);
    CloseHandle(held);
}

} // namespace

// --- another program's handle on the save -------------------------------------

// A scanner, the indexer or a sync client that holds the save open without
// delete sharing for a moment delays the replacement; one that holds it
// for long makes it fail after about 2 s, with the old save kept and no
// file left behind.
TEST_F(win32_file_system_test, a_save_held_open_elsewhere_is_replaced_once_let_go_or_kept)
{
    if (const char* value = std::getenv(child_variable)) {
        std::vector<std::string> parts = parts_of(value);
        return hold_open(parts[0], static_cast<DWORD>(std::atoi(parts[1].c_str())), parts[2]);
    }
    const bytes old_content = {'o', 'l', 'd'};
    const bytes new_content = random_bytes(100000, 6);
    // `made_after_open`: the save appears only once the output is open, so
    // the new file is moved over it rather than replacing it.
    struct {
        DWORD hold_ms;
        bool replaced;
        bool made_after_open;
    } cases[] = {{300, true, false}, {10000, false, false}, {300, true, true}};
    make_folder("saves");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hold_ms << (c.made_after_open ? " moved" : ""));
        if (!c.made_after_open)
            write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, new_content));
        if (c.made_after_open)
            write_file("saves\\save.bin", old_content);
        std::string ready = path("held");
        HANDLE holder =
            start_child(path("saves\\save.bin") + "|" + std::to_string(c.hold_ms) + "|" + ready);
        ASSERT_NE(holder, nullptr);
        ASSERT_TRUE(wait_for_file(ready));
        ULONGLONG started = GetTickCount64();
        bool replaced = writer->finish();
        ULONGLONG took = GetTickCount64() - started;
        std::printf("save held for %lu ms: %s after %llu ms\n", c.hold_ms,
                    replaced ? "replaced" : "kept", took);
        EXPECT_EQ(replaced, c.replaced);
        if (!c.replaced) {
            // Retried for its 2 s, and not for as long as the save was held.
            EXPECT_GE(took, 1900u);
            EXPECT_LT(took, 8000u);
        }
        writer.reset();
        TerminateProcess(holder, 0); // ends the long hold early
        wait_for_child(holder);
        ASSERT_TRUE(DeleteFileA(ready.c_str()));
        EXPECT_EQ(read_file("saves\\save.bin"), c.replaced ? new_content : old_content);
        EXPECT_EQ(folder_entries("saves"), std::vector<std::string>{"save.bin"});
        ASSERT_TRUE(DeleteFileA("saves\\save.bin"));
    }
}

// --- what ReplaceFileA can leave ----------------------------------------------

namespace {

// Stand-ins for ReplaceFileA that leave the files as Windows documents for
// its partial outcomes (wine's own produces none of them at will).
unsigned long neither_moved(const char*, const char*, const char*)
{
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT; // with a backup name: both keep theirs
}

unsigned long old_moved_aside(const char* target, const char*, const char* backup)
{
    MoveFileExA(target, backup, 0);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and the new file has gone meanwhile (removed by another program).
unsigned long old_moved_aside_new_gone(const char* target, const char* replacement,
                                       const char* backup)
{
    MoveFileExA(target, backup, 0);
    DeleteFileA(replacement);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and another program has made a folder of the target's name.
unsigned long old_moved_aside_target_taken(const char* target, const char*, const char* backup)
{
    MoveFileExA(target, backup, 0);
    CreateDirectoryA(target, nullptr);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// As above, and the new file cannot take the target's name (a security
// program refuses it), while the old one can go back.
std::string refused_file;
unsigned long refuse_the_new_file(const char* from, const char* to, unsigned long flags)
{
    if (refused_file == from)
        return ERROR_ACCESS_DENIED;
    return MoveFileExA(from, to, flags) ? NO_ERROR : GetLastError();
}

unsigned long old_moved_aside_new_refused(const char* target, const char* replacement,
                                          const char* backup)
{
    MoveFileExA(target, backup, 0);
    refused_file = replacement;
    win32::set_move_call(refuse_the_new_file);
    return ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// The old file has vanished as the commit began: another program (a sync
// client) deleted it, or moved it out of the folder.
unsigned long old_deleted(const char* target, const char*, const char*)
{
    DeleteFileA(target);
    return ERROR_FILE_NOT_FOUND;
}

unsigned long old_moved_away(const char* target, const char*, const char*)
{
    std::string folder = target;
    folder.erase(folder.rfind('\\'));
    MoveFileExA(target, (folder + "-synced.bin").c_str(), 0);
    return ERROR_FILE_NOT_FOUND;
}

// The old file cannot be removed for a moment (both keep their names),
// then it can.
int not_removed_yet = 0;
unsigned long not_removed_at_first(const char* target, const char* replacement, const char* backup)
{
    if (not_removed_yet-- > 0)
        return ERROR_UNABLE_TO_REMOVE_REPLACED;
    return ReplaceFileA(target, replacement, backup, 0, nullptr, nullptr) ? 0 : GetLastError();
}

} // namespace

// Whatever ReplaceFileA leaves, the run finishes the move or puts the old
// file back; where a file really stays under a temporary name, a message
// says which and where.
TEST_F(win32_file_system_test, every_outcome_of_the_replacement_leaves_the_files_known)
{
    const bytes old_content = {'o', 'l', 'd'};
    const bytes new_content = {'n', 'e', 'w'};
    struct {
        const char* name;
        win32::replace_call replace;
        bool replaced;
        bool target_is_old; // when not replaced: else a folder took the name
        std::size_t left;   // files left beside the target
    } cases[] = {
        {"neither moved", neither_moved, false, true, 0},
        {"old moved aside", old_moved_aside, true, false, 0},
        {"old moved aside, new gone", old_moved_aside_new_gone, false, true, 0},
        {"old moved aside, target taken", old_moved_aside_target_taken, false, false, 2},
        {"old moved aside and back, new refused", old_moved_aside_new_refused, false, true, 0},
        {"old not removed at first", not_removed_at_first, true, false, 0},
        {"old deleted meanwhile", old_deleted, true, false, 0},
        {"old moved away meanwhile", old_moved_away, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("saves"));
        make_folder("saves");
        write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, new_content));
        not_removed_yet = 3;
        win32::set_replace_call(c.replace);
        testing::internal::CaptureStderr();
        bool finished = writer->finish();
        std::string messages = testing::internal::GetCapturedStderr();
        win32::set_replace_call(nullptr);
        win32::set_move_call(nullptr);
        EXPECT_EQ(finished, c.replaced);
        writer.reset();
        std::vector<std::string> names = folder_entries("saves");
        EXPECT_EQ(names.size(), 1 + c.left);
        if (c.replaced)
            EXPECT_EQ(read_file("saves\\save.bin"), new_content);
        else if (c.target_is_old)
            EXPECT_EQ(read_file("saves\\save.bin"), old_content);
        else
            EXPECT_TRUE(ts_file_system::get().folder_exists("saves\\save.bin"));
        if (c.left == 0) {
            EXPECT_EQ(messages, "");
            continue;
        }
        // Each file left is named, with its full path, by a line that says
        // what it holds.
        std::string old_line = "old file left as ", new_line = "output left as ";
        std::size_t line_end = messages.find('\n');
        ASSERT_NE(line_end, std::string::npos) << messages;
        std::string first = messages.substr(0, line_end);
        std::string second = messages.substr(line_end + 1);
        ASSERT_EQ(first.compare(0, old_line.size(), old_line), 0) << messages;
        ASSERT_EQ(second.compare(0, new_line.size(), new_line), 0) << messages;
        ASSERT_EQ(second.back(), '\n');
        EXPECT_EQ(read_file(first.substr(old_line.size())), old_content);
        EXPECT_EQ(read_file(second.substr(new_line.size(), second.size() - new_line.size() - 1)),
                  new_content);
    }
    remove_tree(path("saves"));
    remove_tree(path("saves-synced.bin"));
}

namespace {

// Where a folder is put in the save's place, the old save moved aside.
std::string swapped_target;
int replace_calls = 0;

void put_a_folder_in_the_saves_place()
{
    MoveFileExA(swapped_target.c_str(), (swapped_target + ".moved").c_str(), 0);
    CreateDirectoryA(swapped_target.c_str(), nullptr);
    write_file(swapped_target + "\\keep.txt", {'k'});
}

// As wine's ReplaceFileA does, whatever stands at the target goes to the
// backup name, a folder too.
unsigned long moves_whatever_is_there(const char* target, const char* replacement,
                                      const char* backup)
{
    ++replace_calls;
    if (!MoveFileExA(target, backup, 0) || !MoveFileExA(replacement, target, 0))
        return GetLastError();
    return NO_ERROR;
}

// The first attempt finds the save held by another program, which then
// puts a folder in its place; later attempts as above.
unsigned long held_then_a_folder(const char* target, const char* replacement, const char* backup)
{
    if (replace_calls++ == 0) {
        put_a_folder_in_the_saves_place();
        return ERROR_SHARING_VIOLATION;
    }
    return moves_whatever_is_there(target, replacement, backup);
}

} // namespace

// A folder found at the save's name before an attempt at the replacement,
// the first or a retry, stays where it is: the run fails, and the old save
// (moved aside by whoever put the folder there) is left alone.
TEST_F(win32_file_system_test, a_folder_put_in_the_saves_place_is_never_moved)
{
    const bytes old_content = {'o', 'l', 'd'};
    struct {
        const char* name;
        win32::replace_call replace;
        bool before_the_first; // else while the first attempt waits
        int calls;
    } cases[] = {
        {"before the first attempt", moves_whatever_is_there, true, 0},
        {"before a retry", held_then_a_folder, false, 1},
    };
    swapped_target = path("saves\\save.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(path("saves"));
        make_folder("saves");
        write_file("saves\\save.bin", old_content);
        std::unique_ptr<ts_writer> writer = fs.open_writer("saves\\save.bin");
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(write_all(*writer, {'n', 'e', 'w'}));
        replace_calls = 0;
        win32::set_replace_call(c.replace);
        if (c.before_the_first)
            win32::set_commit_pause([](win32::commit_stage stage) {
                if (stage == win32::commit_stage::started)
                    put_a_folder_in_the_saves_place();
            });
        testing::internal::CaptureStderr();
        bool finished = writer->finish();
        std::string messages = testing::internal::GetCapturedStderr();
        win32::set_replace_call(nullptr);
        win32::set_commit_pause(nullptr);
        writer.reset();
        EXPECT_FALSE(finished);
        EXPECT_EQ(replace_calls, c.calls);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(folder_entries("saves"),
                  (std::vector<std::string>{"save.bin", "save.bin.moved"}));
        EXPECT_EQ(folder_entries("saves\\save.bin"), std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(read_file("saves\\save.bin.moved"), old_content);
    }
    remove_tree(path("saves"));
}
