// Disk images and archives as trees of files that are only ever read.
//
// A container is opened over a ByteReader: the bytes of a host file, or of a
// file inside another container (so that containers nest). It holds one tree
// of files, or, for a partitioned disk image, one tree per volume. Paths
// inside are "" for the top and components split by "/" (a leading or
// trailing "/" is allowed); they are never host paths and never lead out of
// the container: a path holding ".." finds nothing. An image's name holding
// a "\" or a NUL is passed over by the listing; an archive gives every file a
// name of its own inside its tree (archive_files.cpp).
//
// Nothing here writes to the container's bytes. What a container can tell
// is where a file's bytes lie in a raw image (plain_runs), so that the
// platform layer may write a cleaning there itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_types.h"
#include "host/byte_reader.h"

namespace dos {

struct FolderListing;

// What a container keeps about one of its names.
struct EntryInfo {
    bool directory = false;
    // The hidden, system and read-only bits where the file system keeps them
    // (FAT, exFAT, NTFS), else 0.
    std::uint8_t attributes = 0;
    std::int64_t length = 0;  // a regular file's length in bytes
    FileTime time{};          // access and modification times where kept, else 0
    // Given by an image's look_up of a regular file: its bytes lie as they
    // are at their places in a raw image (not resident in a file-system
    // record, compressed, encrypted or sparse), so that they could be written
    // there. False for archives, listings and images in other formats.
    bool plain = false;
};

// A stretch of a file's bytes at its place in the image file: the file's
// bytes from file_offset on are the image file's from image_offset on.
struct Run {
    std::uint64_t file_offset = 0;
    std::uint64_t image_offset = 0;
    std::uint64_t length = 0;
    bool hole = false;  // a hole of the file (no place in the image; reads as zeros)
};

class Container {
public:
    virtual ~Container() = default;

    // 0 for a container that holds one tree; else the number of volumes,
    // numbered from 1, each with a tree of its own.
    virtual int volumes() const = 0;

    struct EntrySink {
        void* context = nullptr;
        // Asked by name first, so that an entry not wanted costs nothing more.
        bool (*wants)(void* context, std::string_view name) = nullptr;
        // Each wanted entry; false (no room) makes the listing fail as unreadable.
        bool (*take)(void* context, std::string_view name, const EntryInfo& info) = nullptr;
    };
    enum class Listed { all, no_directory, unreadable };
    // The regular files and directories directly in dir of the volume (0 for
    // a container of one tree), each name once, in no particular order. The
    // sink may throw std::bad_alloc; the listing then passes it on.
    virtual Listed list(int volume, std::string_view dir, const EntrySink& sink) = 0;

    enum class Named { file, directory, no_such_name, no_directory, unreadable };
    // What path names in the volume; no_directory when its folder is not
    // there either. info, when given, is filled for a file or directory.
    virtual Named look_up(int volume, std::string_view path, EntryInfo* info) = 0;

    // The bytes of the regular file at path, null with errno when they cannot
    // be read. An image gives every byte of the file. An archive decodes,
    // unless whole is set, only the first head_cap bytes at first: size() is
    // still the entry's length (-1 where the archive does not say it and the
    // entry is longer than the head), a read that runs past the head gives
    // the bytes up to it, and the first read that starts past it has the
    // entry decoded whole (as with whole set) for the reads there; where that
    // cannot be done, such reads fail (EIO, or the decoding's own errno, as
    // ENOSPC), as failed reads. With whole set the entry is decoded into an
    // unnamed temporary file of the host (for a container inside it), up to
    // whole_cap bytes (null with EFBIG past them). An encrypted entry is null with EACCES, one
    // that cannot be decoded with EIO; a missing name ENOENT, a folder EISDIR.
    static constexpr std::size_t head_cap = 64 * 1024;
    static constexpr std::int64_t whole_cap = std::int64_t{4} << 30;
    virtual std::unique_ptr<ByteReader> open(int volume, std::string_view path, bool whole) = 0;

    // Where every byte of the regular file at path lies in the image file
    // named by the container's host path, in the order of the file, covering
    // it exactly: true only for a raw image read where it lies on the host
    // (not inside another container) and a file stored plainly there. Else
    // false, and why_not says why in words for the user.
    virtual bool plain_runs(int /*volume*/, std::string_view /*path*/, std::vector<Run>& /*runs*/,
                            std::string& why_not) {
        why_not = "the file lies inside an archive, where nothing is written";
        return false;
    }
    // Bytes of the image file (length of them from offset) were written
    // behind the container's back: what it keeps of them is read again.
    virtual void bytes_changed(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
    // The number of the file-system record of the regular file at path
    // (false when there is none), and a file opened by that number, found
    // without its path: a new opening of the same image reads the file that
    // this one knows, without listing a folder again. first_block, when
    // given, receives where the file's bytes start as its record tells (an
    // order to read files in; 0 when not known).
    virtual bool record_of(int /*volume*/, std::string_view /*path*/, std::uint64_t& /*record*/,
                           std::uint64_t* /*first_block*/ = nullptr) {
        return false;
    }
    // The places of the file at path as the image holds them now, and the
    // number of its record, without the checks of plain_runs: for a fresh
    // opening of the image, to see that a file is still where it was.
    virtual bool runs_now(int /*volume*/, std::string_view /*path*/, std::vector<Run>& /*runs*/,
                          std::uint64_t& /*record*/) {
        return false;
    }
    virtual std::unique_ptr<ByteReader> open_record(int /*volume*/, std::uint64_t /*record*/) { return nullptr; }
    // Whether the container reads the host file open at fd: the file its
    // places were found in is the one about to be written.
    virtual bool reads_host_file(int /*fd*/) const { return false; }
    // Whether a second opening over the same bytes reads its files at their
    // places, with handles of its own (a raw image; an archive whose entries
    // are reached where they lie), so that workers may each have one.
    virtual bool opens_again() const { return false; }
    // Where opens_again: whether another opening pays for the files of this
    // volume (false where it would read the whole file system again first).
    virtual bool volume_opens_again(int /*volume*/) { return true; }
    // Where opens_again: a second opening over bytes of its own (the same
    // file), made from what this one learnt of them when it was opened (an
    // archive's index), so that it reads nothing more to find its files; safe
    // to call from any thread while this opening is in use, and to keep past
    // it. Empty where a second opening is made by open_container.
    using Reopen = std::function<std::unique_ptr<Container>(std::unique_ptr<ByteReader>)>;
    virtual Reopen reopener() const { return {}; }
    // The names of the folder dir as this opening has them (read now if it
    // has them not), for a worker to find the folders in it: null where the
    // container keeps no such listing or dir is no folder that can be read.
    virtual std::shared_ptr<const FolderListing> listing_of(int /*volume*/, std::string_view /*dir*/) {
        return nullptr;
    }
    // The names of the folder dir, the folder of that record (as another
    // opening found it), read through this opening for another opening of
    // the same container (a worker's, ahead of the walk's); null where the
    // container keeps no such listing, or the folder cannot be read here or
    // holds more names than a listing read ahead keeps.
    virtual std::shared_ptr<const FolderListing> read_folder(int /*volume*/, std::string_view /*dir*/,
                                                             std::uint64_t /*record*/) {
        return nullptr;
    }
    // Such a listing, kept for the folder's turn here: it serves only a
    // folder that this opening finds as the same record it was read from.
    virtual void offer_folder(std::shared_ptr<const FolderListing> /*listing*/) {}
    // This opening is made for one look-up of a path (a check of a file's
    // places): it reads, of each folder on the way, only the record of the
    // name it looks for, not those of every name there.
    virtual void for_one_look_up() {}
    // Such an opening kept for the checks of later files: it forgets what it
    // keeps of the image's bytes and of its folders, so that what it answers
    // next is read from the image as it is now; a folder read before is
    // parsed again only when its bytes or places changed. False when it
    // cannot be kept: the first blocks of a file system changed since it was
    // opened (the image was written over), or it is no such opening.
    // beside: the opening the file was found in (the walk's), whose folder
    // listings read from now on keep the bytes they were parsed from, so that
    // this opening takes a folder's names from there while the folder reads
    // the same.
    virtual bool look_afresh(Container* /*beside*/) { return false; }
};

// What a listing holds for a walk: the record of the folder of that name in
// it (false: none), and the folders in it that a walk enters (neither hidden
// nor system), in its order.
bool folder_record_in(const FolderListing& listing, std::string_view name, std::uint64_t& record);
void folders_in(const FolderListing& listing, std::vector<std::string>& names);

// unreadable: the bytes that tell could not be read (the file is neither
// known to be a container nor known not to be one).
enum class ContainerKind { none, image, archive, unreadable };

// What the bytes hold, from their first bytes (and, for an image format that
// keeps it there, their last ones): a disk image or file system, an archive,
// or neither. A PE or DOS program (MZ) is never a container, whatever else it
// holds, so that a self-extracting archive is tested as the program it is.
ContainerKind sniff_container(ByteReader& bytes);
// How many of their first bytes sniff_container reads. It also reads the
// footer_span bytes that lie footer_back before their end (where a fixed VHD
// keeps its footer), in bytes at least twice footer_back long.
std::size_t sniffed_bytes();
inline constexpr std::uint64_t footer_back = 512;
inline constexpr std::uint64_t footer_span = 8;
// The bytes begin as a stream of one of the compressions (gzip, bzip2, xz,
// compress, zstd): a tar inside one is an archive, any other file is not.
bool compressed_stream(ByteReader& bytes);

// Opens the container the bytes hold; null when they hold none that can be
// read. host_path is the host file the bytes are (empty for a file inside a
// container): images in formats of several files or with their own readers
// (split raw, E01, VMDK, VHD) are opened by it.
std::unique_ptr<Container> open_container(std::unique_ptr<ByteReader> bytes, ContainerKind kind,
                                          const std::string& host_path);

// The two kinds, each over its library (image_files.cpp: The Sleuth Kit;
// archive_files.cpp: libarchive); null when the bytes hold nothing readable.
std::unique_ptr<Container> open_image(std::unique_ptr<ByteReader> bytes, const std::string& host_path);
std::unique_ptr<Container> open_archive(std::unique_ptr<ByteReader> bytes);

// What a stream archive (a compressed tar or cpio, decoded from its start)
// keeps of each file while it decodes, for the program's test: the first
// bytes the test reads at once (4096 unless set), and, where the walk asks
// each file whether it holds a container, the bytes that tell one. Set
// before the walk starts.
void sample_archives_for(std::size_t first_bytes, bool containers_entered);

}  // namespace dos
