// The DOS file and directory services on POSIX.
//
// Paths: "/" and "\" both separate directories. A leading "C:" (or "c:") names
// the one drive, whose root is "/"; "C:" followed by a name is relative to the
// current directory. Any other drive letter names a drive that does not exist:
// every call on it fails and every search on it finds nothing.
//
// Searches: patterns match names without regard to ASCII case ("*" any run,
// "?" one character, "*.*" every name); an entry is returned when each of its
// hidden, system, directory and volume bits is also set in the mask. Only
// regular files and directories are returned, never links, devices, FIFOs or
// sockets; "." and ".." come first where the host has them, then the other
// names in byte order.
//
// Every call passes through the fault seam (base/seam.h) before it touches
// the system. Nothing here prints anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_types.h"

namespace dos {

// ---- search result codes ------------------------------------------------------
inline constexpr int ok = 0;
inline constexpr int err_file_not_found = 2;  // not used on POSIX
inline constexpr int err_path_not_found = 3;  // directory part names no directory (a wildcard there is no pattern)
inline constexpr int err_no_more_files = 18;  // no (further) match, or the directory cannot be read

// ---- find first / find next -------------------------------------------------------
struct SearchState;  // the listing kept between calls

struct FindRecord {
    std::uint8_t attributes = 0;  // directory, hidden and archive bits (read-only is not looked up here)
    std::string name;             // the name as the directory holds it
    std::shared_ptr<SearchState> state;
};

struct DirectoryId;
struct ListedAhead;

struct FindOptions {
    // The final component is matched with letter case and found even when it is
    // hidden (the path the user typed); the masks then apply only below it. It
    // is resolved as the host resolves it: a symbolic link there is taken for
    // what it leads to, and the entry has the name as typed. A final
    // component with wildcards is matched with letter case, masks applied.
    bool exact = false;
    // The last directory of the directory part is not reached through a
    // symbolic link (a walk entering a directory it listed, which may have
    // been swapped for a link since); such a part gives 3.
    bool directory_not_a_link = false;
    // When set, the directory of the directory part must be this one (device
    // and inode) as it is opened: one renamed into its place, or reached
    // through a link put in its place or higher up the path, gives 3 and is
    // not read.
    const DirectoryId* directory_id = nullptr;
    // The entries of the directory as a worker listed them ahead of the walk
    // (list_folder_ahead), for a search of every name ("*.*") with the mask
    // they were listed with: when the directory opened now is the one that
    // was listed (device and inode), they are taken from here (moved out)
    // instead of being read again. Anything else is searched as without it.
    ListedAhead* listed_ahead = nullptr;
    // When set, a copy of the entries of a host directory searched for every
    // name ("*.*") goes here (listed false for any other search, or one whose
    // times cannot tell a later change), to serve as listed_ahead for the
    // next search of the same directory: a walk that lists one folder again
    // and again (a list of paths in one folder) reads it once while it does
    // not change.
    ListedAhead* keep_listing = nullptr;
    // With exact: the path was just found to name a regular file of the host
    // (names_typed_plain_file), and is taken as found by its name, not looked
    // up again.
    bool known_file = false;
};

// What a search gives: the result code (0 an entry was found, 18 no (further)
// match, 3 no such directory), and for an 18 whether the directory was there
// but could not be read (also a path longer than the host takes) or memory
// ran out while it was listed. It compares as its code.
struct FindResult {
    enum class Why { none, unreadable, out_of_memory };
    int code = err_no_more_files;
    Why why = Why::none;

    operator int() const { return code; }
    bool unreadable() const { return why == Why::unreadable; }
    bool out_of_memory() const { return why == Why::out_of_memory; }
};

// A failed call leaves rec exactly as it was.
FindResult find_first(std::string_view pattern, std::uint8_t mask, FindRecord& rec, const FindOptions& options = {});
int find_next(FindRecord& rec);
// Whether path names a regular file (not a link, not a directory) of its
// directory by exactly the name given (its last part, no wildcard), as a
// search of that directory would find it: on the host the one name is looked
// up, its directory opened and held as a search holds it, not listed. Counts
// as one find_first where the fault seam is concerned.
bool names_plain_file(std::string_view path, std::string_view name);

// ---- directories ------------------------------------------------------------------
// Identity of the directory at path; a link in the last component is not
// followed unless follow_link is set (a path the user typed).
DirectoryKind directory_identity(std::string_view path, DirectoryId& out, bool follow_link = false);
// True when path names a directory that can be searched (search permission;
// whether it can also be listed is not asked).
bool is_searchable_directory(std::string_view path);
// True when a typed path names, as the host resolves it (a link followed),
// something on the host that is neither a regular file nor a directory: a
// FIFO, a device, a socket. Such a path is never opened; the programs refuse
// it with not_file_or_directory_text. A path that names nothing is false.
bool names_special_file(std::string_view path);
inline constexpr const char* not_file_or_directory_text = "Not a regular file or directory";
// True when a typed path names a regular file of the host, told by one
// lookup of the path that follows no link in its last component: such a
// path names no special file and no directory, and a search for it by its
// exact name may take it as found (FindOptions::known_file). False for
// anything else (a link, a directory, a path into an image or archive, one
// that names nothing), which the calls above then tell apart.
bool names_typed_plain_file(std::string_view path);

inline constexpr int drive_c = 2;  // 0 = A
int current_drive();               // always drive_c
bool select_drive(int drive);      // true only for drive_c
std::string current_directory();   // absolute POSIX path, e.g. "/home/user"

// ---- attributes and time stamps, through a pinned descriptor -------------------------
// A pin is an O_PATH descriptor of the file itself, opened without following a
// link, so that attributes are never set through a path that could have been swapped.
int pin_file(std::string_view path);  // -1 on failure
void unpin_file(int pin);

bool get_attributes(int pin, FileAttributes& out);
// Sets the DOS word: only the read-only bit changes anything (owner write permission).
// A set that would change nothing writes nothing.
bool set_attributes(int pin, std::uint16_t dos_word);
// Puts back the exact permission bits saved; writes nothing when they are unchanged.
bool restore_attributes(int pin, const FileAttributes& saved);

bool get_file_time(int handle, FileTime& out);
// Writes nothing when neither time has changed.
bool set_file_time(int handle, const FileTime& time);

// ---- handle form: a descriptor with a position kept here -----------------------------------------------------
// Never follows a link, never blocks on a FIFO or device, refuses what is not a
// regular file, never creates. read_write fails for a read-only file, also for root.
// Both modes open with O_NOATIME where the host allows it.
int open_file(std::string_view path, OpenMode mode);
// Opens the pinned file itself, as open_file would, and only while the name it
// was pinned by still leads to it (a file renamed over, swapped or removed since
// is refused with ESTALE).
int open_pinned(int pin, OpenMode mode);
std::int64_t seek_file(int handle, std::uint32_t position);  // new position or -1
long read_file(int handle, void* buffer, std::size_t count);   // bytes read or -1
// A write never makes the file longer: bytes that would lie past its end as it
// is at the moment of the write are not written (a short write). The stream
// form's writes follow the same rule.
long write_file(int handle, const void* buffer, std::size_t count);  // bytes written or -1
// fsync; a file inside an image is also read back through its file system
// and compared with what was written (see below).
bool sync_and_verify(int handle);
// A seek, then one transfer of exactly count bytes: false when either fails
// or fewer bytes move (the handle form seeks only below 4 GiB).
bool read_exact_at(int handle, std::uint64_t position, void* buffer, std::size_t count);
// *written, when given, gets the bytes the write moved: only those may have
// changed when it fails.
bool write_exact_at(int handle, std::uint64_t position, const void* buffer, std::size_t count,
                    std::size_t* written = nullptr);
// The same, for bytes of which key_length from key (offsets in the file) must
// reach the file last: inside an image, where the bytes lie in places that do
// not adjoin, the other places are written and synced first, so that a stop
// in between leaves the key as it was (a key over two places is refused).
bool write_exact_at_key_last(int handle, std::uint64_t position, const void* buffer, std::size_t count,
                             std::uint64_t key, std::uint64_t key_length, std::size_t* written = nullptr);
// Whether such a write would be taken (true for every host file); false for
// one refused because its key lies over two places, or (with the bytes to be
// written) because a byte that is not zero would land in a hole of the file,
// before anything else of a cleaning is written.
bool key_last_fits(int handle, std::uint64_t position, std::size_t count, std::uint64_t key, std::uint64_t key_length,
                   const void* bytes = nullptr);
bool close_file(int handle);
std::int64_t file_length(int handle);                          // -1 on failure (counts as a tell)

// ---- reads that failed -----------------------------------------------------------------------------
// A read, seek or length call of either form that failed with an error, and a
// read that moved fewer bytes than asked while the file holds more (only the
// true end of a file reads short), are counted per thread: an examination
// watches the count, so that a file whose bytes could not be read is never
// taken for one that is not infected.
std::uint64_t failed_reads();
struct ReadWatch {
    std::uint64_t before = failed_reads();
    bool failed() const { return failed_reads() != before; }
};

// ---- stream form: whole items, unbuffered ------------------------------------------------------------
struct Stream;
inline constexpr int seek_set = 0;
inline constexpr int seek_end = 2;

// mode "rb" or "r+b"; nullptr on failure. Opened as open_file opens, but for
// a link in the last component when follow_link is set (a path the user typed).
Stream* stream_open(std::string_view path, const char* mode, bool follow_link = false);
int stream_seek(Stream* s, std::int64_t offset, int whence);   // 0, or nonzero on failure
std::int64_t stream_tell(Stream* s);                            // -1 on failure
std::size_t stream_read(void* buffer, std::size_t size, std::size_t count, Stream* s);   // whole items
std::size_t stream_write(const void* buffer, std::size_t size, std::size_t count, Stream* s);
// A seek, then count bytes as one whole item: false when either fails.
bool stream_read_at(Stream* s, std::uint64_t position, void* buffer, std::size_t count);
bool stream_write_at(Stream* s, std::uint64_t position, const void* buffer, std::size_t count,
                     std::size_t* written = nullptr);  // as write_exact_at
// As write_exact_at_key_last and key_last_fits.
bool stream_key_last_fits(Stream* s, std::uint64_t position, std::size_t count, std::uint64_t key,
                          std::uint64_t key_length, const void* bytes = nullptr);
bool stream_write_at_key_last(Stream* s, std::uint64_t position, const void* buffer, std::size_t count,
                              std::uint64_t key, std::uint64_t key_length, std::size_t* written = nullptr);
// The length of the file now: a seek to its end and a tell; -1 when either fails.
std::int64_t stream_length(Stream* s);
int stream_flush(Stream* s);  // 0, or nonzero on failure
int stream_sync_and_verify(Stream* s);  // the same as sync_and_verify: 0, or nonzero on failure
int stream_close(Stream* s);  // 0, or nonzero on failure; always releases the stream

// ---- the folders a walk holds open ------------------------------------------------------------
// A walk lists each folder below the one it starts at through a descriptor
// opened relative to the folder above it, without following a link, and its
// files are opened, pinned and put back relative to that descriptor, never by
// a path from the current directory: a folder swapped for a link (or another
// folder renamed into its place) while the walk is inside it leads nowhere
// outside the tree. A reference keeps such a folder open for a file handed on
// to a worker after the walk has left the folder.
// The held folder that the host file at path lies directly in; nullptr for a
// path in none (a typed path, one inside an image or archive). Walk's thread.
FolderRef folder_of(std::string_view path);
// Until it is called again (nullptr: none), the files of this folder are
// opened, pinned and put back through it: the walk's thread, taking up a file
// a worker tested, from a folder it may have left since.
void set_file_folder(FolderRef folder);
// The folders held open now that the walk's way down does not hold (those of
// files handed on): a walk that hands files on keeps this bounded.
std::size_t folders_held_for_files();
inline constexpr std::size_t max_folders_for_files = 64;
// No more folder may be held for a file handed on: the oldest is taken up first.
inline bool folders_for_files_at_bound() { return folders_held_for_files() >= max_folders_for_files; }

// A folder listed ahead of the walk by a worker: its entries of every name
// that the mask keeps, sorted, and what the folder was (device and inode) as
// it was read. The walk's thread hands it to find_first in its turn
// (FindOptions::listed_ahead), which opens the folder again, checks it as it
// checks every folder it enters, and takes the entries only when the folder
// opened is the one listed: a folder swapped, renamed over or made
// unreadable meanwhile, or one whose entries changed since (its times moved),
// is searched (and said) as without them.
struct FolderStamp;
struct ListedAhead {
    bool listed = false;
    std::uint8_t mask = 0;
    // What the folder was when it was read: its identity and the times that
    // a change of its entries or its permission bits moves.
    DirectoryId id;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::shared_ptr<SearchState> state;
    void clear() {
        listed = false;
        state.reset();
    }
};
// The most a listing ahead keeps (names and attribute bytes); a folder with
// more is left for the walk's thread to list in its turn, so that the
// listings waiting hold little memory.
inline constexpr std::size_t max_listed_ahead_bytes = 256 * 1024;
// Lists the folder `name` directly below parent (a folder the walk holds)
// into out, never through a link. Safe to call from any thread at once; it
// touches no state of the other calls here and no fault seam (at --jobs=1
// nothing is listed ahead). out.listed is false when the folder could not be
// opened or read, or held too much, or memory ran out, or it changed in the
// last 20 ms (too close for its times to tell a later change): the walk
// lists it.
// opened, when given, receives the folder listed, kept open, so that the
// folders below it can be listed ahead through it (none when it could not be
// listed).
void list_folder_ahead(const FolderRef& parent, const std::string& name, std::uint8_t mask, ListedAhead& out,
                       FolderRef* opened = nullptr);
// The names of the folders in a listing ahead that a walk enters, in its
// order ("." and "..", and hidden folders, not).
void subdirectories_of(const ListedAhead& listing, std::vector<std::string>& names);
// Folders listed ahead of the walk by workers, on the host and inside disk
// images (run/folders_ahead.h with WalkFoldersAhead): a folder the walk
// holds is a host folder held open, or the place of a folder inside an image
// whose files the workers read ahead (ahead_place), with its names as the
// walk's opening of the image read them; the folders in it are read through
// the workers' own openings of the image.
struct AheadFolder {
    FolderRef host;
    AheadRef inside;
    explicit operator bool() const { return host || inside; }
};
struct AheadListing {
    ListedAhead host;
    FolderListingRef inside;
    void clear() {
        host.clear();
        inside.reset();
    }
};
// The folder that holds the folder at path, as the walk holds it (walk's
// thread): folder_of's for a host path, the place of its folder for a path
// inside an image read ahead, else empty.
AheadFolder ahead_folder_of(std::string_view path);
// The walk's thread, in the folder's turn: what a worker listed of the
// folder at path. A host folder's listing goes into out (find_first takes
// it, FindOptions::listed_ahead); a folder's inside an image is handed to
// the walk's own opening of the image, which takes it when it finds that
// folder, as it reads the folder above it, to be the one read.
void take_listing_ahead(std::string_view path, AheadListing& listing, ListedAhead& out);
struct WalkFoldersAhead {
    using Folder = AheadFolder;
    using Listing = AheadListing;
    static void list(const AheadFolder& parent, const std::string& name, std::uint8_t mask, AheadListing& out,
                     AheadFolder* opened);
    static void subdirectories(const AheadListing& listing, std::vector<std::string>& names);
    static void clear(AheadListing& listing) { listing.clear(); }
    static void hand_on(std::string_view path, AheadListing& listing, ListedAhead& out) {
        take_listing_ahead(path, listing, out);
    }
};

// The same open for a worker thread that reads ahead of the walk: safe to call
// from any number of threads at once, as are the stream calls above on what
// it returns, since it shares no state with the other calls here. A file the
// walk listed is opened relative to its folder (never following a link); with
// no folder, only a typed path (follow_link) is opened, from the current
// directory as the host resolves it, and anything else is refused (ENOTSUP).
// Only files of the host: a path into a disk image or an archive is refused
// with ENOTSUP (see ahead_place for those).
Stream* stream_open_ahead(const FolderRef& folder, std::string_view path, const char* mode, bool follow_link = false);
// A file inside an image or archive that workers can read ahead, named on
// the walk's thread: null for a host path, and for a file the walk's thread
// must open itself (in an image inside another container, in an image
// format of several files, in an archive). Each worker reads such files through an opening of the
// container of its own (one at a time, over the very file the walk reads),
// kept for the next file of the same container; when the walk names a file
// of another container, the openings of the one before are closed as the
// workers give them back, and end_ahead_places closes the last ones.
AheadRef ahead_place(std::string_view path, bool follow_link = false);
void end_ahead_places();
// Where the bytes of the file at such a place start in its image, as the
// record the walk found tells (0 when not known: an archive, a file system
// that does not say): the order the workers read the files of a folder in.
std::uint64_t ahead_order(const AheadRef& place);
// How many writes cleanings have made into disk images so far (any thread):
// a worker's answer for a file inside an image, read while this count
// moved, may hold bytes from before or amid a cleaning.
std::uint64_t image_writes();
// Opens such a file for reading ("rb" only) from any thread, as the open
// above; nullptr with errno when it cannot be had here (the walk's thread
// then opens it). Its reads are counted as failed as the walk's are.
Stream* stream_open_ahead(const AheadRef& place, const char* mode);
// Whether the file behind a stream opened for reading would open for writing
// as open_file opens it (its owner's write bit, write access for this
// process, a file system that takes writes), asked without opening it so.
bool stream_could_write(Stream* s);

// ---- disk images and archives ---------------------------------------------------------------
// A regular file that holds a disk image or an archive is also a tree of
// files: "PATH!" is its top ("PATH!/DIR/NAME" a file inside), and a
// partitioned image of more than one volume has a tree per volume, "PATH!p1",
// "PATH!p2", ... Containers nest ("A.ISO!/B.ZIP!/C.EXE") up to
// max_container_depth. Every service above takes such paths. A file inside
// is opened for writing only where it can be written at its places in the
// image: a raw image on the host that may be written and is not in use, a
// file stored plainly there, no read-only bit (else EACCES, as on the host).
// Every other open for writing inside a container fails with EROFS, and
// refusal_reason says why. Nothing but the file's own bytes is ever written
// inside: its attributes and times stay as the image keeps them (a cleared
// read-only bit lives on its pin only), and a sync of such a file reads it
// back through the file system and fails (EIO) unless it reads as written.
// Whether the regular file at path holds an image or an archive; a link in
// its last component is taken for what it leads to only when follow_link.
// A file named ".EXE" (any letter case) is a program and never looked into.
ContainerCheck check_container(std::string_view path, bool follow_link, std::vector<std::string>& roots);
// True when path leads into an image or archive.
bool inside_container(std::string_view path);
// What the program's test reads of a file at once from its start, and
// whether its walk asks each file whether it holds a container: a stream
// archive (a compressed tar or cpio) keeps those bytes of each of its files
// as it decodes, so that it is decoded once. Before the walk starts.
void set_archive_sampling(std::size_t first_bytes, bool containers_entered);
// Why the last open for writing of the file at path, inside a container,
// failed with EROFS, in words for the user.
std::string refusal_reason(std::string_view path);
// Why the last cleaning of a file inside an image failed after its open for
// writing (its places moved, a header area split where it may not be, a
// read-back that could not run), in words for the user; "" when no such
// reason is known.
std::string cleaning_failure_reason(std::string_view path);
// Where the file at path lies inside its containers (see ImageAddress); false
// for a file of the host or one that cannot be found there.
bool image_address(std::string_view path, ImageAddress& address);

}  // namespace dos
