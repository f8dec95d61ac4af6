// Cleaning into copies (--output-dir=DIR) and keeping a file's bytes before
// a cleaning in place (--backup-dir=DIR).
//
// How a program uses it:
//   1. Once, after its options (script_options::copies_misuse first):
//        dos::CopyFolder folder;
//        if (!dos::open_copy_folder(options.output_dir, folder, problem)) -> a usage error, with problem
//      DIR is made when missing (its parent must exist; mode 0777 & ~umask)
//      and held open for the run. From then on is_copy_folder() tells the
//      walk which folder never to enter.
//   2. --output-dir, for a file the run would clean, opened for reading only
//      (a Stream* or a handle, of the host or inside an image or archive):
//        dos::CopyFile copy;
//        if (!dos::start_copy(folder, reported_path, source, copy)) -> not cleaned, copy.reason
//      copy.stream (Stream* source) or copy.handle (handle source) is then
//      the temporary copy, open for reading and writing, holding the whole
//      source: test it again, plan and clean it as a file in place; then
//        if (dos::finish_copy(copy)) -> cleaned; say copy.shown (and put it in "written_to")
//        else -> not cleaned, copy.reason
//      or, when the cleaning of the copy is given up, dos::abandon_copy(copy).
//      Never close copy.stream or copy.handle: finish and abandon do. The
//      source is closed by its owner as always.
//   3. --backup-dir, for a file to be cleaned in place, after it was tested
//      again and the plan made, before its first write: dos::keep_copy over
//      the file open for writing (start_copy, then finish_copy at once); when
//      it fails the file is not cleaned (its reason says why).
// finish_copy gives the copy the source's permission bits (from a host file;
// else 0666 & ~umask) and its times as start_copy read them; a program that
// keeps other times may change copy.mode and copy.times before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/copy_names.h"
#include "base/file_types.h"
#include "dos/dos_files.h"

namespace dos {

// How both programs' text forms name the copy a cleaning was written to:
// Quarnel's "Virus removed from PATH; cleaned copy written to COPY."
inline constexpr const char* cleaned_copy_text = "cleaned copy written to";
// Why a cleaning into a copy was given up when the copy, tested again, did
// not show what the file showed; the copy's path follows after a space.
inline constexpr const char* copy_read_back_text = "the copy did not read back as the file reads; nothing was written to";

namespace detail {
class CopyWriter;
}

struct CopyFolder {
    int fd = -1;                // the folder, open for the run
    std::string shown;          // DIR as typed, without a trailing separator ("/" for the root)
    DirectoryId id;             // the folder the walk never enters
    std::uint32_t new_file_mode = 0666;  // 0666 & ~umask
    CopyFolder() = default;
    CopyFolder(const CopyFolder&) = delete;
    CopyFolder& operator=(const CopyFolder&) = delete;
    ~CopyFolder();
};

// Makes DIR where it is missing and opens it (a link typed as DIR is taken
// for what it leads to). False with problem ("DIR: not a folder", "DIR: No
// such file or directory") when it names something other than a folder, or
// cannot be made or opened.
bool open_copy_folder(std::string_view typed, CopyFolder& folder, std::string& problem);
// Whether the host folder id is a folder of copies opened in this run.
bool is_copy_folder(const DirectoryId& id);

struct CopyFile {
    Stream* stream = nullptr;  // with a Stream* source: the copy, open for reading and writing
    int handle = invalid_handle;  // with a handle source: the same as a handle
    std::string relative;      // its path below the folder (copy_relative_path)
    std::string shown;         // the folder's shown path, "/" and relative
    std::uint32_t mode = 0;    // the mode finish_copy gives it
    FileTime times;            // the times finish_copy gives it
    std::uint64_t length = 0;  // the bytes copied
    std::string reason;        // why start, finish or abandon said no; in words for the user
    std::unique_ptr<detail::CopyWriter> writer;
    CopyFile();
    CopyFile(const CopyFile&) = delete;
    CopyFile& operator=(const CopyFile&) = delete;
    ~CopyFile();  // abandons a copy not finished
};

// Copies the whole of the source, from its first byte to the end it has now,
// read as every read of it is (its failed reads counted), into a temporary
// file beside the copy's name under folder; reported is the source's path as
// the reports name it. False, with copy.reason, when the copy's name is
// taken already, a link or a file stands where a folder on its way should be,
// or any step fails: nothing is left under the folder then.
bool start_copy(const CopyFolder& folder, std::string_view reported, Stream* source, CopyFile& copy);
bool start_copy(const CopyFolder& folder, std::string_view reported, int source_handle, CopyFile& copy);
// Mode, times, sync, the rename onto the copy's name (never over a file that
// came there meanwhile) and the sync of its folder; the copy's stream or
// handle is closed. False, with copy.reason, when any of it failed: the
// temporary file is removed and nothing is at the copy's name.
bool finish_copy(CopyFile& copy);
// Removes the temporary file and closes the copy's stream or handle.
void abandon_copy(CopyFile& copy);

// A backup (--backup-dir): the file open as source kept whole under folder,
// start_copy and finish_copy at once; mode and times, where not null, are
// given to the backup instead of those start_copy read. True with shown, the
// backup's path; false with reason ("its backup could not be kept: ...")
// when it could not be kept whole (nothing is left under the folder then).
bool keep_copy(const CopyFolder& folder, std::string_view reported, Stream* source, std::string& shown,
               std::string& reason);
bool keep_copy(const CopyFolder& folder, std::string_view reported, int source_handle, const std::uint32_t* mode,
               const FileTime* times, std::string& shown, std::string& reason);

// Whether the walk may enter the directory found at path as id: never a
// folder of copies opened in this run (inside an image or an archive the
// numbers name no folder of the host).
bool may_enter(std::string_view path, const DirectoryId& id);

}  // namespace dos
