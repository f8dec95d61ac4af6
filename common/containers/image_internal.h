// What the files of the disk images (image_files.cpp and the image_*.cpp
// beside it) share: the image and its volumes, the route it is read by, the
// decoding of attributes, the claims map, and the container itself.
#pragma once

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "containers/container.h"
#include "containers/little_endian.h"

namespace dos::images {

// A hostile image can claim a directory of any size: past these bounds the
// directory is taken as unreadable, before the library loads its names (by
// the size its record claims) or after (by their number).
constexpr std::size_t max_names = 1'000'000;
constexpr TSK_OFF_T max_directory_bytes = TSK_OFF_T{64} << 20;
// Longer names are passed over: no file system of the images walked keeps them.
constexpr std::size_t max_name_bytes = 255;

// The library does not pass on every failed read of the image: reading a
// file, it gives the bytes of a block it could not read as they were left.
// Every failure is counted here, so that a read, a listing or an open during
// which one came is failed as a whole.
std::uint64_t& failed_reads();

struct FailureWatch {
    std::uint64_t before = failed_reads();
    bool failed() const { return failed_reads() != before; }
};

// ---- the route the image is read by (image_reading.cpp) ----

// How the image is read (see the top of this file).
enum class ImageRoute { raw, ewf, vmdk, vhd, split_raw };
ImageRoute image_route(ByteReader& bytes, std::string_view host_path);
TSK_IMG_INFO* open_tsk_image(ByteReader& bytes, const std::string& host_path, ImageRoute route);

// ---- file systems and names (image_attributes.cpp) ----

struct FsCloser {
    void operator()(TSK_FS_INFO* fs) const { tsk_fs_close(fs); }
};
struct DirCloser {
    void operator()(TSK_FS_DIR* dir) const { tsk_fs_dir_close(dir); }
};
struct FileCloser {
    void operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }
};
using FsPtr = std::unique_ptr<TSK_FS_INFO, FsCloser>;
using DirPtr = std::unique_ptr<TSK_FS_DIR, DirCloser>;
using FilePtr = std::unique_ptr<TSK_FS_FILE, FileCloser>;

constexpr std::uint8_t attribute_bits = 0x07;  // read-only, hidden, system
constexpr std::uint8_t volume_label_bit = 0x08;

// Where the library finds the directory entry of a FAT or exFAT file: it
// numbers each 32-byte slot of the data area (the fixed root folder of FAT12
// and FAT16 included) from 3 on, from the first sector after the FATs (FAT)
// or the cluster heap (exFAT). Read from the boot sector as the library
// reads it.
struct FatGeometry {
    bool known = false;
    bool exfat = false;
    std::uint64_t sector_size = 0;
    std::uint64_t first_data_sector = 0;
};
FatGeometry fat_geometry(TSK_FS_INFO* fs);
std::uint8_t bits_of_mode(const TSK_FS_META& meta);
std::optional<std::uint8_t> fat_entry_bits(TSK_FS_INFO* fs, const FatGeometry& g, const TSK_FS_META& meta);
std::uint8_t ntfs_attributes(TSK_FS_FILE* file);
bool stored_plainly(TSK_FS_FILE* file);
// Whether the run is a hole of an ext2-4 file: a sparse run or a filler
// between runs (no place in the image; it reads as zeros).
bool is_hole(const TSK_FS_INFO& fs, const TSK_FS_ATTR_RUN& run);
// Where a file's bytes start in its volume, as its record says without
// reading more (FAT and exFAT: the first cluster; ext2-4: the first block,
// or the block of the top of its extent tree): an order to read files in,
// never a place to read or write. 0 where the record does not tell.
std::uint64_t first_block_of(const TSK_FS_INFO& fs, const TSK_FS_META& meta);
bool name_is_fit(std::string_view name);

// A name found in a directory: what the listing gives for it.
struct Entry {
    TSK_INUM_T inum = 0;
    EntryInfo info;
    std::uint64_t first_block = 0;  // first_block_of its record
};

}  // namespace dos::images

namespace dos {

// The names of one folder of an image's volume, by name, read at once: what
// an opening of the image keeps of a folder, and what one opening reads for
// another (a worker's for the walk's, Container::read_folder).
struct FolderListing {
    int volume = 0;
    std::string key;
    TSK_INUM_T inum = 0;
    std::unordered_map<std::string, images::Entry> names;
    // Where read while cleanings check their files (images::FolderCheck):
    // the folder's places and bytes, as it read before and after the names
    // were parsed.
    bool read_as = false;
    std::string places;
    std::string bytes;
};

// Whether listing (none: false) was read from the folder of that key and record.
inline bool read_from(const std::shared_ptr<const FolderListing>& listing, const std::string& key,
                      TSK_INUM_T inum) {
    return listing && listing->key == key && listing->inum == inum;
}

}  // namespace dos

namespace dos::images {

// A path inside as the key of a folder: its components joined by "/";
// nothing for a component no listing gives (image_files.cpp).
std::optional<std::string> key_of(std::string_view path);

// The listings an opening keeps besides the current one, and those read
// ahead for it that wait; a listing of more names is kept only while current.
constexpr std::size_t kept_listings = 4;
// While cleanings are checked: the walk lists folders ahead of the
// cleanings of the files it found before (those waiting for their turn),
// and the checks take their names from these listings.
// Bounded in number, in names and in the folders' bytes kept with them.
constexpr std::size_t kept_listings_while_cleaning = 80;
constexpr std::size_t kept_names_while_cleaning = 16384;
constexpr std::size_t kept_bytes_while_cleaning = std::size_t{4} << 20;
constexpr std::size_t kept_listing_names = 4096;
constexpr std::size_t offered_listings = 48;
constexpr std::size_t offered_names = 16384;

// ---- which files claim which blocks (image_claims.cpp) ---------------------------------------------------

// The blocks the allocated files and folders of a file system claim, each
// stretch with the record that claims it, read once per volume: a cleaning
// writes only blocks that no other file and no structure of the file system
// claims too (a cross-linked FAT, an ext2 block in two inodes).
struct Claim {
    TSK_DADDR_T start = 0;
    TSK_DADDR_T length = 0;
    TSK_INUM_T owner = 0;
};

struct Claims {
    bool built = false;
    bool complete = false;          // every allocated file's blocks were read
    std::vector<Claim> stretches;   // by start
    std::vector<TSK_DADDR_T> reach; // the furthest end of the stretches up to each
    std::unordered_set<TSK_INUM_T> owners;

    // Whether a block of start..start+length is claimed by another record than owner.
    bool claimed_elsewhere(TSK_DADDR_T start, TSK_DADDR_T length, TSK_INUM_T owner) const {
        const TSK_DADDR_T end = start + length;
        auto at = std::lower_bound(stretches.begin(), stretches.end(), end,
                                   [](const Claim& c, TSK_DADDR_T e) { return c.start < e; });
        for (std::size_t i = static_cast<std::size_t>(at - stretches.begin()); i-- > 0;) {
            if (reach[i] <= start) break;
            const Claim& c = stretches[i];
            if (c.owner != owner && c.start + c.length > start) return true;
        }
        return false;
    }
};

void read_claims(TSK_FS_INFO* fs, Claims& claims);
// The first bytes of a file system (its boot sector or superblock and what
// follows), as the image holds them now; "" when they cannot be read.
std::string file_system_head(TSK_FS_INFO& fs);
// links: also that each cluster's entry names the next cluster of the
// chain as the library gave it (a check that the runs are those of the FAT
// as the image holds it now, past any cache of the library's).
const char* fat_chain_problem(TSK_FS_INFO* fs, const TSK_FS_ATTR& data, bool links = false);

// ---- the image and its container (image_files.cpp; the writes: image_write_runs.cpp) ----

// What an opening for the checks of a cleaning knows of a folder on the
// path to a file: its places and bytes when it was read, and the entries
// of the names looked up in it then (none: the name was not there). It
// stands while the folder reads the same at the same places.
struct FolderCheck {
    std::string places;  // each attribute's type, id, size and runs, as bytes
    std::string bytes;   // each attribute's content
    std::unordered_map<std::string, std::optional<Entry>> names;
};
// Folders past these bounds are read afresh each time.
constexpr std::size_t checked_folders = 512;
constexpr std::size_t checked_folder_bytes = 1 << 20;

// The folder's attributes as the image holds them now: their types, sizes
// and runs into places, their content into bytes; on FAT its chain of
// clusters is also found in the FAT as the image holds it now
// (image_checks.cpp).
enum class FolderRead { read, too_big, failed };
FolderRead read_folder_now(TSK_FS_INFO& fs, TSK_INUM_T inum, bool root, std::string& places, std::string& bytes);

// One volume: where its file system starts, and the file system once opened.
struct Volume {
    TSK_OFF_T offset = 0;
    // The type another opening of the image found here (an opening made
    // from it): the volume opens only as that type, or not at all.
    TSK_FS_TYPE_ENUM known = TSK_FS_TYPE_DETECT;
    bool tried = false;
    FsPtr fs;
    FatGeometry fat;
    Claims claims;  // read at the first cleaning in the volume
    // Resolved directories by path (their keys as the index keys them).
    std::unordered_map<std::string, TSK_INUM_T> directories;
    // The names of the directory listed last, and a few listed before it
    // (the folder a walk is in and the one above it, which it asks about
    // in turn), the newest last; and those read ahead by other openings of
    // the image, until the walk comes to them.
    std::shared_ptr<const FolderListing> listed;
    std::vector<std::shared_ptr<const FolderListing>> kept;
    std::vector<std::shared_ptr<const FolderListing>> offered;
    // Of an opening for the checks of cleanings: the first bytes of the file
    // system when it was opened, and the folders on the paths checked.
    std::string head;
    std::unordered_map<TSK_INUM_T, FolderCheck> checked;
};

// What the readers of its files share with the container, kept until the
// last of them goes: the image and its file systems.
struct Image {
    std::unique_ptr<ByteReader> bytes;
    TSK_IMG_INFO* img = nullptr;
    ImageRoute route = ImageRoute::raw;
    bool raw = true;        // read through the ByteReader
    std::string host_path;  // empty for an image inside another container
    std::vector<Volume> volumes;

    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        volumes.clear();  // the file systems before the image they read
        if (img != nullptr) tsk_img_close(img);
    }
};

std::shared_ptr<Image> new_image(std::unique_ptr<ByteReader> bytes, const std::string& host_path, ImageRoute route);

class ImageFiles final : public Container {
public:
    explicit ImageFiles(std::shared_ptr<Image> image) : image_(std::move(image)) {}

    int volumes() const override;

    Listed list(int volume, std::string_view dir, const EntrySink& sink) override;

    Named look_up(int volume, std::string_view path, EntryInfo* info) override;

    bool plain_runs(int volume, std::string_view path, std::vector<Run>& runs, std::string& why_not) override;

    bool runs_now(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record) override;

    // The places of the file's bytes (plain_runs); checked, also that no
    // other file and no structure of the file system claims any of them, and
    // on FAT that the chain is whole and the same in every copy of the FAT.
    bool places(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record,
                std::string& why_not, bool checked);

    bool reads_host_file(int fd) const override { return image_->bytes->reads_host_file(fd); }
    bool opens_again() const override { return image_->raw && !image_->host_path.empty(); }
    bool volume_opens_again(int volume) override;
    // Over the volumes' offsets and file-system types this opening found:
    // no partition table read, no file-system type detected again.
    Reopen reopener() const override;

    // The library keeps a cache of the image's bytes in its record.
    void bytes_changed(std::uint64_t offset, std::uint64_t length) override;

    std::unique_ptr<ByteReader> open(int volume, std::string_view path, bool) override;

    bool record_of(int volume, std::string_view path, std::uint64_t& record,
                   std::uint64_t* first_block = nullptr) override;

    std::unique_ptr<ByteReader> open_record(int volume, std::uint64_t record) override;

    std::shared_ptr<const FolderListing> listing_of(int volume, std::string_view dir) override;
    std::shared_ptr<const FolderListing> read_folder(int volume, std::string_view dir, std::uint64_t record) override;
    void offer_folder(std::shared_ptr<const FolderListing> listing) override;
    void for_one_look_up() override;
    bool look_afresh(Container* beside) override;

private:
    std::shared_ptr<Image> image_;
    bool one_look_up_ = false;
    // Of an opening for checks: the walk's opening of the same image during
    // a check, whose folders read since the first check keep their bytes.
    ImageFiles* beside_ = nullptr;
    bool keeps_folder_bytes_ = false;

    std::size_t index_of(int volume) const { return volume == 0 ? 0 : static_cast<std::size_t>(volume - 1); }

    std::unique_ptr<ByteReader> open_meta(int volume, TSK_INUM_T inum);

    static TSK_FS_TYPE_ENUM family_of(TSK_FS_TYPE_ENUM type);

    Volume* volume_of(int volume);

    bool file_system(Volume& v);
    bool reads_folders_ahead(Volume& v);

    Named find(int volume, std::string_view path, Entry& entry);

    // The directory at key, resolved from the nearest one resolved before,
    // a component at a time.
    Named directory(Volume& v, const std::string& key, TSK_INUM_T& inum);

    // The file systems whose files' bytes are written where they lie: those
    // of disks that Windows programs are kept on, whose writing in place is
    // tested. A CD's image and HFS+ are only read, and so is exFAT, which no
    // tool here fills without a mount.
    static bool written_in_place(TSK_FS_TYPE_ENUM type);

    // Why a file of this image cannot be written where it lies; null when it can.
    const char* unwritable_image() const;

    // The file's data runs as places in the image file: every byte of the
    // file from 0 to its length, each at an offset inside the image file.
    // False when the runs leave a gap, overlap, run short or lie past the
    // image's end, which a damaged file system can claim.
    bool runs_of(const TSK_FS_INFO& fs, TSK_FS_FILE& file, std::vector<Run>& runs) const;

    // Why a block of the file's bytes may not be written because something
    // else claims it too: another allocated file or folder, or the file
    // system's own structures. Null when nothing does.
    static const char* claimed_by_others(Volume& v, TSK_FS_FILE& file);

    bool plain(int volume, TSK_INUM_T inum);

    // Reads the names of the directory into the volume's listing, unless it
    // holds them already.
    bool load_listing(Volume& v, const std::string& key, TSK_INUM_T inum);

    // only: the one name wanted, whose entry alone is read (null: all).
    bool read_directory(Volume& v, TSK_INUM_T inum, bool root, std::unordered_map<std::string, Entry>& names,
                        const std::string* only = nullptr);
    // The entry of name in the folder (key, inum): from the listing kept, or
    // for an opening of one look-up read alone.
    Named entry_in(Volume& v, const std::string& key, TSK_INUM_T inum, const std::string& name, Entry& entry);
    // The same for an opening of one look-up: the folder's places and bytes
    // read now, its entries parsed again only when they differ from the
    // last time (image_checks.cpp).
    Named checked_entry(Volume& v, const std::string& key, TSK_INUM_T inum, const std::string& name, Entry& entry);
    // The listing of the folder (key, inum) that the opening beside, the
    // walk's, read while cleanings were checked, with the names parsed from
    // the folder's bytes and places as they were then; null for none.
    std::shared_ptr<const FolderListing> listing_read_as(std::size_t volume, const std::string& key,
                                                         TSK_INUM_T inum) const;

    // The names a listing gives: allocated regular files and folders with a
    // name a host path can hold. Passed over besides: the library's own
    // entries ($MBR, $FAT1, $FAT2 and $OrphanFiles on FAT, $OrphanFiles
    // elsewhere: typed as virtual), at the top of NTFS its system files
    // ($MFT, $Bitmap, $Extend and the rest: records below 16, which hold no
    // user's file; $Recycle.Bin and the like stay), and at the top of exFAT
    // the entries of the file system's own tables.
    static bool listed_name(const TSK_FS_INFO& fs, const TSK_FS_NAME& name, bool root);

    // What the file's record says of it; false for one that is not a regular
    // file or folder, or whose record cannot be read.
    bool entry_of(Volume& v, TSK_INUM_T inum, Entry& entry);
};

}  // namespace dos::images
