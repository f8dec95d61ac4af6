// Disk images read through The Sleuth Kit: a partition table's volumes, each
// with its file system, as trees of files that are only read.
//
// How the image is read, from its first bytes (and its name):
//   - EWF ("EVF\x09\x0d\x0a\xff\x00" at the start), VMDK ("KDMV", or a text
//     descriptor "# Disk DescriptorFile"), VHD ("conectix" in the footer at the
//     end) and split raw (a first segment named .001 or .aa) are opened by
//     their host path with the library's own reader of that format, which
//     finds the other files of the set and decodes it: the seam is asked before the
//     open, and before each of the library's reads of the image. These files
//     are not opened with O_NOATIME: the readers are the library's.
//   - Anything else is raw: every read goes to the ByteReader (the host file
//     as the platform layer opened it, or a file inside another container).
//   An image inside another container has no host path, so only its raw form
//   can be read.
//
// State kept: one volume per allocated partition (or one for the whole image
// when it holds no partition table or a single partition), each with its file
// system opened at the first question about it, the directories whose
// path has been resolved, and the names of the directory listed last, so that
// the look-ups and opens a walk makes right after listing a folder cost no
// second reading of it.
#include <tsk/libtsk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "container.h"
#include "container_paths.h"
#include "dos_internal.h"

namespace dos {
namespace {

using detail::seam_fails;

// A hostile image can claim a directory of any size: past these bounds the
// directory is taken as unreadable, before the library loads its names (by
// the size its record claims) or after (by their number).
constexpr std::size_t max_names = 1'000'000;
constexpr TSK_OFF_T max_directory_bytes = TSK_OFF_T{64} << 20;
// Longer names are passed over: no file system of the images walked keeps them.
constexpr std::size_t max_name_bytes = 255;

// ---- the image: raw over a ByteReader, or through the library's readers --------

// The library does not pass on every failed read of the image: reading a
// file, it gives the bytes of a block it could not read as they were left.
// Every failure is counted here, so that a read, a listing or an open during
// which one came is failed as a whole.
std::uint64_t failed_reads = 0;

struct FailureWatch {
    std::uint64_t before = failed_reads;
    bool failed() const { return failed_reads != before; }
};

// The raw route: the library's image record, followed by the reader. The
// library fills the record's head and keeps its read cache in it.
struct ExternalImage {
    TSK_IMG_INFO info;
    ByteReader* bytes;
};
static_assert(offsetof(ExternalImage, info) == 0);

// Reads all that was asked unless the end or an error comes first: a read of
// the host may move fewer bytes than asked, and the library takes a short
// read inside the image as damage.
ssize_t read_external(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buffer, size_t count) {
    ByteReader& bytes = *reinterpret_cast<ExternalImage*>(img)->bytes;
    size_t done = 0;
    while (done < count) {
        const long got = bytes.read_at(static_cast<std::uint64_t>(offset) + done, buffer + done, count - done);
        if (got < 0) {
            ++failed_reads;
            tsk_error_set_errno(TSK_ERR_IMG_READ);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

void close_external(TSK_IMG_INFO* img) { std::free(img); }

void stat_external(TSK_IMG_INFO*, FILE*) {}

TSK_IMG_INFO* open_external(ByteReader& bytes) {
    const std::int64_t size = bytes.size();
    if (size <= 0) return nullptr;
    // The record holds the library's 2 MiB read cache: allocated, not on the stack.
    auto* image = static_cast<ExternalImage*>(std::calloc(1, sizeof(ExternalImage)));
    if (image == nullptr) return nullptr;
    image->bytes = &bytes;
    TSK_IMG_INFO* info = tsk_img_open_external(image, size, 512, read_external, close_external, stat_external);
    if (info == nullptr) std::free(image);
    return info;
}

// The library's own readers, each read asked of the seam first: the original
// read function of every image opened so, to call once the seam lets it.
using ImageRead = ssize_t (*)(TSK_IMG_INFO*, TSK_OFF_T, char*, size_t);
using ImageClose = void (*)(TSK_IMG_INFO*);
struct Wrapped {
    TSK_IMG_INFO* image;
    ImageRead read;
    ImageClose close;
};
// Never destroyed: images still open at exit are closed by the destructors
// of other statics, which may run after this one's would.
std::vector<Wrapped>& wrapped_images() {
    static auto* images = new std::vector<Wrapped>;
    return *images;
}

Wrapped* wrapped(TSK_IMG_INFO* image) {
    for (Wrapped& w : wrapped_images())
        if (w.image == image) return &w;
    return nullptr;
}

ssize_t read_through_seam(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t count) {
    Wrapped* w = wrapped(image);
    const fault::Verdict verdict = fault::check(fault::Op::read);
    if (w == nullptr || verdict == fault::Verdict::fail) {
        ++failed_reads;
        tsk_error_set_errno(TSK_ERR_IMG_READ);
        return -1;
    }
    if (verdict == fault::Verdict::shorten && count > 1) count /= 2;
    const ssize_t got = w->read(image, offset, buffer, count);
    if (got < 0) ++failed_reads;
    return got;
}

void close_through_seam(TSK_IMG_INFO* image) {
    std::vector<Wrapped>& images = wrapped_images();
    auto at = std::find_if(images.begin(), images.end(), [&](const Wrapped& w) { return w.image == image; });
    if (at == images.end()) return;
    const ImageClose close = at->close;
    images.erase(at);
    close(image);
}

struct ImgCloser {
    void operator()(TSK_IMG_INFO* image) const { tsk_img_close(image); }
};

// The library is told the format its first bytes showed: its own detection
// tries every reader in turn, and those that fail leak what they allocated.
TSK_IMG_INFO* open_by_name(const std::string& host_path, TSK_IMG_TYPE_ENUM type) {
    if (seam_fails(fault::Op::open)) return nullptr;
    // Owned until it is wrapped: an image whose wrapping finds no memory is
    // closed, its descriptor with it.
    std::unique_ptr<TSK_IMG_INFO, ImgCloser> image(tsk_img_open_utf8_sing(host_path.c_str(), type, 0));
    if (!image) return nullptr;
    wrapped_images().push_back(Wrapped{image.get(), image->read, image->close});
    image->read = read_through_seam;
    image->close = close_through_seam;
    return image.release();
}

bool starts_with(const std::vector<char>& head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<char> read_some(ByteReader& bytes, std::uint64_t offset, std::size_t count) {
    std::vector<char> out(count);
    const long got = bytes.read_at(offset, out.data(), count);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

// How the image is read (see the top of this file).
enum class ImageRoute { raw, ewf, vmdk, vhd, split_raw };

ImageRoute image_route(ByteReader& bytes, std::string_view host_path) {
    if (host_path.empty()) return ImageRoute::raw;
    const std::vector<char> head = read_some(bytes, 0, 64);
    if (starts_with(head, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8))) return ImageRoute::ewf;
    if (starts_with(head, "KDMV") || starts_with(head, "# Disk DescriptorFile")) return ImageRoute::vmdk;
    const std::int64_t size = bytes.size();
    if (size >= 512) {
        // A fixed VHD is the raw disk and this footer; a dynamic one has a
        // copy of it at the start too.
        const std::vector<char> footer = read_some(bytes, static_cast<std::uint64_t>(size - 512), 8);
        if (starts_with(footer, "conectix") || starts_with(head, "conectix")) return ImageRoute::vhd;
    }
    if (ends_with(host_path, ".001") || ends_with(host_path, ".aa")) return ImageRoute::split_raw;
    return ImageRoute::raw;
}

// ---- file systems and names ------------------------------------------------------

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

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint8_t attribute_bits = 0x07;  // read-only, hidden, system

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

FatGeometry fat_geometry(TSK_FS_INFO* fs) {
    FatGeometry g;
    std::array<std::uint8_t, 512> boot{};
    if (tsk_fs_read(fs, 0, reinterpret_cast<char*>(boot.data()), boot.size()) != static_cast<ssize_t>(boot.size()))
        return g;
    g.exfat = fs->ftype == TSK_FS_TYPE_EXFAT;
    if (g.exfat) {
        if (boot[108] < 9 || boot[108] > 12) return g;
        g.sector_size = std::uint64_t{1} << boot[108];
        g.first_data_sector = le32(&boot[88]);  // the cluster heap
    } else {
        g.sector_size = le16(&boot[11]);
        const std::uint64_t reserved = le16(&boot[14]);
        const std::uint64_t fats = boot[16];
        std::uint64_t per_fat = le16(&boot[22]);
        if (per_fat == 0) per_fat = le32(&boot[36]);
        g.first_data_sector = reserved + fats * per_fat;
    }
    g.known = g.sector_size >= 512 && g.sector_size % 32 == 0;
    return g;
}

// The read-only and hidden bits as the library keeps them, folded into the
// mode (read-only clears the read bits, hidden the write bits); it does not
// keep the system bit.
std::uint8_t bits_of_mode(const TSK_FS_META& meta) {
    std::uint8_t bits = 0;
    if ((meta.mode & TSK_FS_META_MODE_IRUSR) == 0) bits |= 0x01;
    if ((meta.mode & TSK_FS_META_MODE_IWUSR) == 0) bits |= 0x02;
    return bits;
}

constexpr std::uint8_t volume_label_bit = 0x08;

// The attribute byte of a FAT or exFAT file's own directory entry; nothing
// when it cannot be read or does not agree with what the library made of it.
std::optional<std::uint8_t> fat_entry_bits(TSK_FS_INFO* fs, const FatGeometry& g, const TSK_FS_META& meta) {
    constexpr TSK_INUM_T first_slot = 3;
    if (!g.known || meta.addr < first_slot) return std::nullopt;
    const std::uint64_t per_sector = g.sector_size / 32;
    const std::uint64_t slot = meta.addr - first_slot;
    const std::uint64_t at = (g.first_data_sector + slot / per_sector) * g.sector_size + slot % per_sector * 32;
    std::array<std::uint8_t, 32> entry{};
    if (tsk_fs_read(fs, static_cast<TSK_OFF_T>(at), reinterpret_cast<char*>(entry.data()), entry.size()) != 32)
        return std::nullopt;
    // An exFAT file entry (type 0x85) keeps them at 4, a FAT entry at 11.
    if (g.exfat && entry[0] != 0x85) return std::nullopt;
    const std::uint8_t bits = entry[g.exfat ? 4 : 11];
    const bool directory = (bits & 0x10) != 0;
    if (directory != (meta.type == TSK_FS_META_TYPE_DIR) || (bits & 0x03) != bits_of_mode(meta)) return std::nullopt;
    return bits;
}

// NTFS keeps them in the file's standard information record, resident in its
// MFT entry: the DOS flags come after its four times.
std::uint8_t ntfs_attributes(TSK_FS_FILE* file) {
    const TSK_FS_ATTR* info = tsk_fs_file_attr_get_type(file, TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
    constexpr std::size_t dos_flags_at = 32;
    if (info == nullptr || (info->flags & TSK_FS_ATTR_RES) == 0 || info->rd.buf == nullptr ||
        info->rd.buf_size < dos_flags_at + 4 || info->size < static_cast<TSK_OFF_T>(dos_flags_at + 4))
        return 0;
    return static_cast<std::uint8_t>(le32(info->rd.buf + dos_flags_at) & attribute_bits);
}

// Whether the file's bytes lie as they are at their places in the image:
// not resident in a record, compressed, encrypted or sparse. A run that
// begins past the file's end holds none of its bytes (ext2 and ext3 end
// their block lists with a filler run).
bool stored_plainly(TSK_FS_FILE* file) {
    const TSK_FS_ATTR* data = tsk_fs_file_attr_get(file);
    if (data == nullptr || (data->flags & TSK_FS_ATTR_NONRES) == 0) return false;
    if ((data->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC | TSK_FS_ATTR_SPARSE)) != 0) return false;
    const std::uint64_t block = file->fs_info->block_size;
    const auto length = static_cast<std::uint64_t>(data->size);
    for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr; run = run->next)
        if (run->flags != TSK_FS_ATTR_RUN_FLAG_NONE && (block == 0 || run->offset < (length + block - 1) / block))
            return false;
    return true;
}

bool name_is_fit(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > max_name_bytes) return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A name found in a directory: what the listing gives for it.
struct Entry {
    TSK_INUM_T inum = 0;
    EntryInfo info;
};

// ---- which files claim which blocks ---------------------------------------------------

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

struct ClaimWalk {
    Claims& claims;
    bool failed = false;
};

void add_claims(ClaimWalk& walk, TSK_FS_FILE& file) {
    const TSK_INUM_T owner = file.meta->addr;
    if (!walk.claims.owners.insert(owner).second) return;  // a second name of the same record
    const int count = tsk_fs_file_attr_getsize(&file);
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(&file, i);
        if (attr == nullptr || (attr->flags & TSK_FS_ATTR_NONRES) == 0) continue;
        for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run != nullptr; run = run->next) {
            if (run->len == 0 || (run->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) != 0)
                continue;
            std::vector<Claim>& out = walk.claims.stretches;
            if (!out.empty() && out.back().owner == owner && out.back().start + out.back().length == run->addr)
                out.back().length += run->len;
            else
                out.push_back(Claim{run->addr, run->len, owner});
        }
    }
}

// The library calls this from C: nothing may be thrown through it.
TSK_WALK_RET_ENUM claim_file(TSK_FS_FILE* file, const char*, void* context) {
    auto& walk = *static_cast<ClaimWalk*>(context);
    if (file == nullptr || file->meta == nullptr) return TSK_WALK_CONT;
    try {
        add_claims(walk, *file);
    } catch (const std::bad_alloc&) {
        walk.failed = true;
        return TSK_WALK_STOP;
    }
    return TSK_WALK_CONT;
}

// Walks every allocated file and folder of the file system once.
void read_claims(TSK_FS_INFO* fs, Claims& claims) {
    claims = Claims{};
    claims.built = true;
    const FailureWatch watch;
    ClaimWalk walk{claims};
    {
        // The top folder's own blocks (FAT12 and FAT16 keep it before the clusters).
        FilePtr root(tsk_fs_file_open_meta(fs, nullptr, fs->root_inum));
        if (!root || root->meta == nullptr) return;
        add_claims(walk, *root);
    }
    const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_RECURSE |
                                                              TSK_FS_DIR_WALK_FLAG_NOORPHAN);
    if (tsk_fs_dir_walk(fs, fs->root_inum, flags, claim_file, &walk) != 0 || walk.failed || watch.failed()) {
        claims.stretches.clear();
        claims.owners.clear();
        return;
    }
    std::sort(claims.stretches.begin(), claims.stretches.end(),
              [](const Claim& a, const Claim& b) { return a.start < b.start; });
    claims.reach.resize(claims.stretches.size());
    TSK_DADDR_T reach = 0;
    for (std::size_t i = 0; i < claims.stretches.size(); ++i) {
        reach = std::max(reach, claims.stretches[i].start + claims.stretches[i].length);
        claims.reach[i] = reach;
    }
    claims.complete = true;
}

// A FAT's entries for a file's chain: every copy of the FAT says the same of
// each of its clusters, and the last one ends the chain. Null when they do;
// else why not, for the user.
const char* fat_chain_problem(TSK_FS_INFO* fs, const TSK_FS_ATTR& data) {
    std::array<std::uint8_t, 512> boot{};
    if (tsk_fs_read(fs, 0, reinterpret_cast<char*>(boot.data()), boot.size()) != static_cast<ssize_t>(boot.size()))
        return "the places of the file's bytes in the image cannot be read";
    const std::uint64_t sector = le16(&boot[11]);
    const std::uint64_t per_cluster = boot[13];
    const std::uint64_t reserved = le16(&boot[14]);
    const std::uint64_t fats = boot[16];
    const std::uint64_t root_sectors = sector == 0 ? 0 : (std::uint64_t{le16(&boot[17])} * 32 + sector - 1) / sector;
    std::uint64_t per_fat = le16(&boot[22]);
    if (per_fat == 0) per_fat = le32(&boot[36]);
    if (sector != fs->block_size || per_cluster == 0 || fats == 0)
        return "the places of the file's bytes in the image cannot be read";
    const std::uint64_t first_cluster_sector = reserved + fats * per_fat + root_sectors;
    const int bits = fs->ftype == TSK_FS_TYPE_FAT12 ? 12 : fs->ftype == TSK_FS_TYPE_FAT16 ? 16 : 32;
    const std::uint32_t end_mark = bits == 12 ? 0xFF8 : bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    bool unreadable = false;
    auto entry = [&](std::uint64_t fat, std::uint64_t cluster) -> std::uint32_t {
        const std::uint64_t at = (reserved + fat * per_fat) * sector + cluster * static_cast<std::uint64_t>(bits) / 8;
        std::array<std::uint8_t, 4> b{};
        const std::size_t count = bits == 32 ? 4 : 2;
        if (tsk_fs_read(fs, static_cast<TSK_OFF_T>(at), reinterpret_cast<char*>(b.data()), count) !=
            static_cast<ssize_t>(count)) {
            unreadable = true;
            return 0;
        }
        if (bits == 12) return (cluster & 1) != 0 ? le16(b.data()) >> 4 : le16(b.data()) & 0xFFF;
        if (bits == 16) return le16(b.data());
        return le32(b.data()) & 0x0FFFFFFF;
    };
    // The clusters of the file's bytes, in order.
    std::vector<std::uint64_t> chain;
    const std::uint64_t length = static_cast<std::uint64_t>(data.size);
    const std::uint64_t cluster_bytes = per_cluster * sector;
    const std::uint64_t needed = (length + cluster_bytes - 1) / cluster_bytes;
    for (const TSK_FS_ATTR_RUN* run = data.nrd.run; run != nullptr && chain.size() < needed; run = run->next) {
        if (run->len == 0) continue;
        if (run->addr < first_cluster_sector || (run->addr - first_cluster_sector) % per_cluster != 0)
            return "the places of the file's bytes in the image cannot be read";
        const std::uint64_t first = (run->addr - first_cluster_sector) / per_cluster + 2;
        for (std::uint64_t k = 0; k < (run->len + per_cluster - 1) / per_cluster && chain.size() < needed; ++k)
            chain.push_back(first + k);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::uint32_t next = entry(0, chain[i]);
        for (std::uint64_t fat = 1; fat < fats; ++fat)
            if (entry(fat, chain[i]) != next && !unreadable) return "the copies of the FAT disagree over the file's clusters";
        if (unreadable) return "the places of the file's bytes in the image cannot be read";
        if (i + 1 == chain.size() && next < end_mark) return "the file's chain of clusters runs on past its length";
    }
    return nullptr;
}

// One volume: where its file system starts, and the file system once opened.
struct Volume {
    TSK_OFF_T offset = 0;
    bool tried = false;
    FsPtr fs;
    FatGeometry fat;
    Claims claims;  // read at the first cleaning in the volume
    // Resolved directories by path (their keys as the index keys them).
    std::unordered_map<std::string, TSK_INUM_T> directories;
    // The names of the directory listed last, by name.
    std::string listed_key;
    bool listed_valid = false;
    std::unordered_map<std::string, Entry> listed;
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

struct VsCloser {
    void operator()(TSK_VS_INFO* vs) const { tsk_vs_close(vs); }
};

// The allocated partitions in the order of their tables (the library keeps
// them by start address), as the byte offsets of their file systems.
std::vector<TSK_OFF_T> partitions(TSK_IMG_INFO* img) {
    std::vector<TSK_OFF_T> out;
    // Owned, so that a list that finds no memory does not leave it open.
    const std::unique_ptr<TSK_VS_INFO, VsCloser> vs(tsk_vs_open(img, 0, TSK_VS_TYPE_DETECT));
    if (!vs) return out;
    std::vector<const TSK_VS_PART_INFO*> parts;
    for (TSK_PNUM_T i = 0; i < vs->part_count; ++i) {
        const TSK_VS_PART_INFO* part = tsk_vs_part_get(vs.get(), i);
        if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
        if ((part->flags & (TSK_VS_PART_FLAG_META | TSK_VS_PART_FLAG_UNALLOC)) != 0) continue;
        parts.push_back(part);
    }
    std::stable_sort(parts.begin(), parts.end(), [](const TSK_VS_PART_INFO* a, const TSK_VS_PART_INFO* b) {
        return std::pair(a->table_num, a->slot_num) < std::pair(b->table_num, b->slot_num);
    });
    for (const TSK_VS_PART_INFO* part : parts)
        out.push_back(static_cast<TSK_OFF_T>(vs->offset + part->start * vs->block_size));
    return out;
}

// The path as a key: its components joined by "/", none empty. Nothing when
// a component is not a name a listing gives (".", "..", a "\").
std::optional<std::string> key_of(std::string_view path) {
    std::string key;
    for (const std::string_view part : detail::path_components(path)) {
        if (!name_is_fit(part)) return std::nullopt;
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

std::pair<std::string, std::string> split_key(const std::string& key) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos) return {std::string(), key};
    return {key.substr(0, slash), key.substr(slash + 1)};
}

// How much of a file, from its start, its data runs hold inside the image.
// The library reads a file by its runs and gives what it cannot find (a
// cluster chain that loops, points past the last cluster or ends early, a
// run past the end of an image cut short) as zeros or not at all: those bytes
// are not the file's, and a read of them fails. A hole reads as zeros, which
// are the file's. A file resident in its record is whole.
std::uint64_t readable_length(const TSK_FS_FILE& file, std::uint64_t image_size) {
    const auto length = static_cast<std::uint64_t>(file.meta->size);
    // Without its data attribute the library reads nothing of the file itself.
    const TSK_FS_ATTR* data = tsk_fs_file_attr_get(const_cast<TSK_FS_FILE*>(&file));
    if (data == nullptr || (data->flags & TSK_FS_ATTR_NONRES) == 0) return length;
    const TSK_FS_INFO& fs = *file.fs_info;
    const std::uint64_t block = fs.block_size;
    if (block == 0) return 0;
    const auto fs_offset = static_cast<std::uint64_t>(fs.offset);
    const std::uint64_t blocks_in_image = image_size > fs_offset ? (image_size - fs_offset) / block : 0;
    const std::uint64_t needed = length / block + (length % block != 0 ? 1 : 0);
    std::uint64_t covered = 0;  // in blocks, from the file's start
    for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr && covered < needed; run = run->next) {
        if (run->len == 0) continue;
        if (run->offset != covered) break;
        // A file system with holes (ext2-4, NTFS) gives one as a sparse run
        // or a filler between runs; FAT has none, and a filler there is lost.
        const bool hole = (run->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) != 0 ||
                          ((run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0 && !TSK_FS_TYPE_ISFAT(fs.ftype));
        if ((run->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) != 0 && !hole) break;
        if (!hole) {
            if (run->addr >= blocks_in_image) break;
            if (run->len > blocks_in_image - run->addr) {
                covered += blocks_in_image - run->addr;
                break;
            }
        }
        covered += std::min<std::uint64_t>(run->len, needed - covered);
    }
    return std::min(length, covered * block);
}

class ImageFile final : public ByteReader {
public:
    ImageFile(std::shared_ptr<Image> image, FilePtr file) : image_(std::move(image)), file_(std::move(file)) {
        // The size of the disk the image holds (for E01, VMDK and VHD not their files' size).
        readable_ = readable_length(*file_, static_cast<std::uint64_t>(std::max<TSK_OFF_T>(image_->img->size, 0)));
    }
    std::int64_t size() const override { return file_->meta->size; }
    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        const std::int64_t length = size();
        if (offset >= static_cast<std::uint64_t>(length) || count == 0) return 0;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(length) - offset));
        // Bytes the file's runs do not hold in the image cannot be read: a
        // read that reaches them fails.
        if (offset + count > readable_) {
            errno = EIO;
            return -1;
        }
        const FailureWatch watch;
        const ssize_t got = tsk_fs_file_read(file_.get(), static_cast<TSK_OFF_T>(offset), static_cast<char*>(buffer),
                                             count, TSK_FS_FILE_READ_FLAG_NONE);
        // Fewer bytes than the file holds there is a read that failed.
        if (got < 0 || watch.failed() || static_cast<std::size_t>(got) != count) {
            errno = EIO;
            return -1;
        }
        return static_cast<long>(got);
    }

private:
    std::shared_ptr<Image> image_;  // first in, last out: the file reads it
    FilePtr file_;
    std::uint64_t readable_ = 0;
};

class ImageFiles final : public Container {
public:
    explicit ImageFiles(std::shared_ptr<Image> image) : image_(std::move(image)) {}

    int volumes() const override {
        const std::size_t n = image_->volumes.size();
        return n > 1 ? static_cast<int>(n) : 0;
    }

    Listed list(int volume, std::string_view dir, const EntrySink& sink) override {
        Volume* v = volume_of(volume);
        const std::optional<std::string> key = key_of(dir);
        if (v == nullptr || !key) return Listed::no_directory;
        if (!file_system(*v)) return Listed::unreadable;
        TSK_INUM_T inum = 0;
        const Named found = directory(*v, *key, inum);
        if (found != Named::directory) return found == Named::unreadable ? Listed::unreadable : Listed::no_directory;
        if (!load_listing(*v, *key, inum)) return Listed::unreadable;
        for (const auto& [name, entry] : v->listed) {
            if (!sink.wants(sink.context, name)) continue;
            if (!sink.take(sink.context, name, entry.info)) return Listed::unreadable;
        }
        return Listed::all;
    }

    Named look_up(int volume, std::string_view path, EntryInfo* info) override {
        Entry entry;
        const Named found = find(volume, path, entry);
        if (info != nullptr && (found == Named::file || found == Named::directory)) *info = entry.info;
        if (info != nullptr && found == Named::file) info->plain = image_->raw && plain(volume, entry.inum);
        return found;
    }

    bool plain_runs(int volume, std::string_view path, std::vector<Run>& runs, std::string& why_not) override {
        std::uint64_t record = 0;
        return places(volume, path, runs, record, why_not, true);
    }

    bool runs_now(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record) override {
        std::string why_not;
        return places(volume, path, runs, record, why_not, false);
    }

    // The places of the file's bytes (plain_runs); checked, also that no
    // other file and no structure of the file system claims any of them, and
    // on FAT that the chain is whole and the same in every copy of the FAT.
    bool places(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record,
                std::string& why_not, bool checked) {
        runs.clear();
        if (const char* refused = unwritable_image()) {
            why_not = refused;
            return false;
        }
        Entry entry;
        if (find(volume, path, entry) != Named::file) {
            why_not = "the file cannot be found in the image again";
            return false;
        }
        const FailureWatch watch;
        TSK_FS_INFO* fs = image_->volumes[index_of(volume)].fs.get();
        if (!written_in_place(fs->ftype)) {
            why_not = "the file system of the image (ISO 9660, HFS+ or exFAT) is only read";
            return false;
        }
        // An image cut short holds less than its file system claims: what
        // the file system says of its files is not to be written on.
        const auto image_size = static_cast<std::uint64_t>(image_->bytes->size());
        if (fs->block_size == 0 || static_cast<std::uint64_t>(fs->offset) > image_size ||
            fs->block_count > (image_size - static_cast<std::uint64_t>(fs->offset)) / fs->block_size) {
            why_not = "the image is shorter than its file system says (cut short or damaged)";
            return false;
        }
        FilePtr file(tsk_fs_file_open_meta(fs, nullptr, entry.inum));
        if (!file || file->meta == nullptr || !stored_plainly(file.get())) {
            why_not = "the file's bytes are not stored plainly in the image (they are resident in a file-system "
                      "record, compressed, encrypted or sparse)";
            return false;
        }
        if (!runs_of(*fs, *file, runs) || watch.failed()) {
            runs.clear();
            why_not = "the places of the file's bytes in the image cannot be read";
            return false;
        }
        record = entry.inum;
        if (!checked) return true;
        const char* problem = claimed_by_others(image_->volumes[index_of(volume)], *file);
        if (problem == nullptr && TSK_FS_TYPE_ISFAT(fs->ftype)) problem = fat_chain_problem(fs, *tsk_fs_file_attr_get(file.get()));
        if (problem == nullptr && watch.failed()) problem = "the places of the file's bytes in the image cannot be read";
        if (problem != nullptr) {
            runs.clear();
            why_not = problem;
            return false;
        }
        return true;
    }

    bool reads_host_file(int fd) const override { return image_->bytes->reads_host_file(fd); }

    // The library keeps a cache of the image's bytes in its record.
    void bytes_changed(std::uint64_t offset, std::uint64_t length) override {
        TSK_IMG_INFO* img = image_->img;
        if (img == nullptr) return;
        for (std::size_t i = 0; i < TSK_IMG_INFO_CACHE_NUM; ++i) {
            const auto begin = static_cast<std::uint64_t>(img->cache_off[i]);
            if (img->cache_len[i] != 0 && begin < offset + length && offset < begin + img->cache_len[i])
                img->cache_len[i] = 0;
        }
    }

    std::unique_ptr<ByteReader> open(int volume, std::string_view path, bool) override {
        Entry entry;
        const Named found = find(volume, path, entry);
        if (found != Named::file) {
            errno = found == Named::directory ? EISDIR : found == Named::unreadable ? EIO : ENOENT;
            return nullptr;
        }
        return open_meta(volume, entry.inum);
    }

    bool record_of(int volume, std::string_view path, std::uint64_t& record) override {
        Entry entry;
        if (find(volume, path, entry) != Named::file) return false;
        record = entry.inum;
        return true;
    }

    std::unique_ptr<ByteReader> open_record(int volume, std::uint64_t record) override {
        Volume* v = volume_of(volume);
        if (v == nullptr || !file_system(*v)) {
            errno = EIO;
            return nullptr;
        }
        const FailureWatch watch;
        std::unique_ptr<ByteReader> file = open_meta(volume, static_cast<TSK_INUM_T>(record));
        if (watch.failed()) file.reset();
        if (!file) errno = EIO;
        return file;
    }

private:
    std::shared_ptr<Image> image_;

    std::size_t index_of(int volume) const { return volume == 0 ? 0 : static_cast<std::size_t>(volume - 1); }

    std::unique_ptr<ByteReader> open_meta(int volume, TSK_INUM_T inum) {
        TSK_FS_INFO* fs = image_->volumes[index_of(volume)].fs.get();
        FilePtr file(tsk_fs_file_open_meta(fs, nullptr, inum));
        if (!file || file->meta == nullptr || file->meta->type != TSK_FS_META_TYPE_REG) {
            errno = EIO;
            return nullptr;
        }
        return std::make_unique<ImageFile>(image_, std::move(file));
    }

    Volume* volume_of(int volume) {
        const int count = volumes();
        if (count == 0 ? volume != 0 : volume < 1 || volume > count) return nullptr;
        return &image_->volumes[index_of(volume)];
    }

    bool file_system(Volume& v) {
        if (!v.tried) {
            v.tried = true;
            const FailureWatch watch;
            v.fs.reset(tsk_fs_open_img(image_->img, v.offset, TSK_FS_TYPE_DETECT));
            if (watch.failed()) v.fs.reset();
            if (v.fs && TSK_FS_TYPE_ISFAT(v.fs->ftype)) v.fat = fat_geometry(v.fs.get());
            if (v.fs) v.directories.emplace(std::string(), v.fs->root_inum);
        }
        return v.fs != nullptr;
    }

    Named find(int volume, std::string_view path, Entry& entry) {
        Volume* v = volume_of(volume);
        const std::optional<std::string> key = key_of(path);
        if (v == nullptr) return Named::no_directory;
        if (!key) return Named::no_such_name;
        if (!file_system(*v)) return Named::unreadable;
        if (key->empty()) {
            entry.inum = v->fs->root_inum;
            entry.info = EntryInfo{};
            entry.info.directory = true;
            return Named::directory;
        }
        const auto [parent, name] = split_key(*key);
        TSK_INUM_T inum = 0;
        const Named up = directory(*v, parent, inum);
        if (up != Named::directory) return up == Named::unreadable ? Named::unreadable : Named::no_directory;
        if (!load_listing(*v, parent, inum)) return Named::unreadable;
        const auto at = v->listed.find(name);
        if (at == v->listed.end()) return Named::no_such_name;
        entry = at->second;
        return entry.info.directory ? Named::directory : Named::file;
    }

    // The directory at key, resolved from the nearest one resolved before,
    // a component at a time.
    Named directory(Volume& v, const std::string& key, TSK_INUM_T& inum) {
        std::size_t known = key.size();
        auto at = v.directories.find(key);
        while (at == v.directories.end()) {
            known = known == 0 || key.rfind('/', known - 1) == std::string::npos ? 0 : key.rfind('/', known - 1);
            at = v.directories.find(key.substr(0, known));
        }
        inum = at->second;
        while (known < key.size()) {
            const std::size_t from = known == 0 ? 0 : known + 1;
            std::size_t end = key.find('/', from);
            if (end == std::string::npos) end = key.size();
            if (!load_listing(v, key.substr(0, known), inum)) return Named::unreadable;
            const auto found = v.listed.find(key.substr(from, end - from));
            if (found == v.listed.end() || !found->second.info.directory) return Named::no_directory;
            inum = found->second.inum;
            known = end;
            v.directories.emplace(key.substr(0, known), inum);
        }
        return Named::directory;
    }

    // The file systems whose files' bytes are written where they lie: those
    // of disks that Windows programs are kept on, whose writing in place is
    // tested. A CD's image and HFS+ are only read, and so is exFAT, which no
    // tool here fills without a mount.
    static bool written_in_place(TSK_FS_TYPE_ENUM type) {
        return (TSK_FS_TYPE_ISFAT(type) && type != TSK_FS_TYPE_EXFAT) || TSK_FS_TYPE_ISNTFS(type) ||
               TSK_FS_TYPE_ISEXT(type);
    }

    // Why a file of this image cannot be written where it lies; null when it can.
    const char* unwritable_image() const {
        switch (image_->route) {
        case ImageRoute::raw: break;
        case ImageRoute::ewf: return "the image is in the E01 format, which is only read";
        case ImageRoute::vmdk: return "the image is in the VMDK format, which is only read";
        case ImageRoute::vhd: return "the image is in the VHD format, which is only read";
        case ImageRoute::split_raw: return "the image is split into several files, which are only read";
        }
        if (image_->host_path.empty()) return "the image lies inside another image or archive, where nothing is written";
        return nullptr;
    }

    // The file's data runs as places in the image file: every byte of the
    // file from 0 to its length, each at an offset inside the image file.
    // False when the runs leave a gap, overlap, run short or lie past the
    // image's end, which a damaged file system can claim.
    bool runs_of(const TSK_FS_INFO& fs, TSK_FS_FILE& file, std::vector<Run>& runs) const {
        const TSK_FS_ATTR* data = tsk_fs_file_attr_get(&file);
        const auto length = static_cast<std::uint64_t>(file.meta->size);
        if (data == nullptr || data->nrd.skiplen != 0 || data->nrd.initsize < data->size ||
            static_cast<std::uint64_t>(data->size) != length)
            return false;
        const std::uint64_t block = fs.block_size;
        const auto image_size = static_cast<std::uint64_t>(image_->bytes->size());
        std::uint64_t covered = 0;
        for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr && covered < length; run = run->next) {
            if (run->len == 0) continue;
            if (covered % block != 0 || run->offset != covered / block || run->len > image_size / block ||
                run->addr > image_size / block)
                return false;
            Run place;
            place.file_offset = covered;
            place.image_offset = static_cast<std::uint64_t>(fs.offset) + run->addr * block;
            place.length = std::min(run->len * block, length - covered);
            if (place.image_offset > image_size || place.length > image_size - place.image_offset) return false;
            if (!runs.empty() && runs.back().image_offset + runs.back().length == place.image_offset)
                runs.back().length += place.length;
            else
                runs.push_back(place);
            covered += place.length;
        }
        return covered == length;
    }

    // Why a block of the file's bytes may not be written because something
    // else claims it too: another allocated file or folder, or the file
    // system's own structures. Null when nothing does.
    static const char* claimed_by_others(Volume& v, TSK_FS_FILE& file) {
        TSK_FS_INFO* fs = v.fs.get();
        if (!v.claims.built) read_claims(fs, v.claims);
        if (!v.claims.complete || v.claims.owners.count(file.meta->addr) == 0)
            return "which files claim the clusters or blocks of the file cannot be read";
        const TSK_FS_ATTR* data = tsk_fs_file_attr_get(&file);
        for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr; run = run->next) {
            if (run->len == 0 || run->flags != TSK_FS_ATTR_RUN_FLAG_NONE) continue;
            if (v.claims.claimed_elsewhere(run->addr, run->len, file.meta->addr))
                return "a cluster or block of the file is claimed by another file too (cross-linked)";
            for (TSK_DADDR_T b = run->addr; b < run->addr + run->len; ++b)
                if (fs->block_getflags != nullptr && (fs->block_getflags(fs, b) & TSK_FS_BLOCK_FLAG_META) != 0)
                    return "a cluster or block of the file belongs to the file system's own structures";
        }
        return nullptr;
    }

    bool plain(int volume, TSK_INUM_T inum) {
        FilePtr file(tsk_fs_file_open_meta(image_->volumes[index_of(volume)].fs.get(), nullptr, inum));
        return file && file->meta != nullptr && stored_plainly(file.get());
    }

    // Reads the names of the directory into the volume's listing, unless it
    // holds them already.
    bool load_listing(Volume& v, const std::string& key, TSK_INUM_T inum) {
        if (v.listed_valid && v.listed_key == key) return true;
        v.listed_valid = false;
        v.listed.clear();
        const FailureWatch watch;
        if (!read_directory(v, inum, key.empty()) || watch.failed()) {
            v.listed.clear();
            return false;
        }
        v.listed_key = key;
        v.listed_valid = true;
        return true;
    }

    bool read_directory(Volume& v, TSK_INUM_T inum, bool root) {
        TSK_FS_INFO* fs = v.fs.get();
        {
            FilePtr self(tsk_fs_file_open_meta(fs, nullptr, inum));
            if (!self || self->meta == nullptr || self->meta->size > max_directory_bytes) return false;
        }
        DirPtr dir(tsk_fs_dir_open_meta(fs, inum));
        if (!dir) return false;
        const std::size_t count = tsk_fs_dir_getsize(dir.get());
        if (count > max_names) return false;
        for (std::size_t i = 0; i < count; ++i) {
            const TSK_FS_NAME* name = tsk_fs_dir_get_name(dir.get(), i);
            if (name == nullptr || name->name == nullptr || !listed_name(*fs, *name, root)) continue;
            const std::string text(name->name);
            if (v.listed.count(text) != 0) continue;
            Entry entry;
            if (!entry_of(v, name->meta_addr, entry)) continue;
            v.listed.emplace(text, entry);
        }
        return true;
    }

    // The names a listing gives: allocated regular files and folders with a
    // name a host path can hold. Passed over besides: the library's own
    // entries ($MBR, $FAT1, $FAT2 and $OrphanFiles on FAT, $OrphanFiles
    // elsewhere: typed as virtual), at the top of NTFS its system files
    // ($MFT, $Bitmap, $Extend and the rest: records below 16, which hold no
    // user's file; $Recycle.Bin and the like stay), and at the top of exFAT
    // the entries of the file system's own tables.
    static bool listed_name(const TSK_FS_INFO& fs, const TSK_FS_NAME& name, bool root) {
        if ((name.flags & TSK_FS_NAME_FLAG_UNALLOC) != 0 || (name.flags & TSK_FS_NAME_FLAG_ALLOC) == 0) return false;
        if (name.type != TSK_FS_NAME_TYPE_REG && name.type != TSK_FS_NAME_TYPE_DIR &&
            name.type != TSK_FS_NAME_TYPE_UNDEF)
            return false;
        if (!name_is_fit(std::string_view(name.name, std::strlen(name.name)))) return false;
        constexpr TSK_INUM_T first_user_record = 16;
        if (root && fs.ftype == TSK_FS_TYPE_NTFS && name.name[0] == '$' && name.meta_addr < first_user_record)
            return false;
        // exFAT keeps its allocation bitmap, up-case table, volume GUID and
        // TexFAT padding as entries of the top folder, which the library
        // gives as files of these names.
        if (root && fs.ftype == TSK_FS_TYPE_EXFAT && name.name[0] == '$') {
            for (const char* own : {"$ALLOC_BITMAP", "$UPCASE_TABLE", "$VOLUME_GUID", "$TEX_FAT"})
                if (std::strcmp(name.name, own) == 0) return false;
        }
        return true;
    }

    // What the file's record says of it; false for one that is not a regular
    // file or folder, or whose record cannot be read.
    bool entry_of(Volume& v, TSK_INUM_T inum, Entry& entry) {
        TSK_FS_INFO* fs = v.fs.get();
        FilePtr file(tsk_fs_file_open_meta(fs, nullptr, inum));
        if (!file || file->meta == nullptr) return false;
        const TSK_FS_META& meta = *file->meta;
        if (meta.type != TSK_FS_META_TYPE_REG && meta.type != TSK_FS_META_TYPE_DIR) return false;
        entry.inum = inum;
        EntryInfo& info = entry.info;
        info.directory = meta.type == TSK_FS_META_TYPE_DIR;
        info.length = info.directory ? 0 : static_cast<std::int64_t>(meta.size);
        info.time.atime_sec = static_cast<std::int64_t>(meta.atime);
        info.time.atime_nsec = meta.atime_nano;
        info.time.mtime_sec = static_cast<std::int64_t>(meta.mtime);
        info.time.mtime_nsec = meta.mtime_nano;
        // An ISO 9660 record keeps one time, the file's as it was recorded
        // (its modification time): the library gives it as the creation time.
        if (fs->ftype == TSK_FS_TYPE_ISO9660 && meta.mtime == 0) {
            info.time.mtime_sec = static_cast<std::int64_t>(meta.crtime);
            info.time.mtime_nsec = meta.crtime_nano;
        }
        if (TSK_FS_TYPE_ISFAT(fs->ftype)) {
            // The library gives a FAT volume label as a file of its own.
            const std::optional<std::uint8_t> bits = fat_entry_bits(fs, v.fat, meta);
            if (bits && (*bits & volume_label_bit) != 0) return false;
            info.attributes = bits ? *bits & attribute_bits : bits_of_mode(meta);
        } else if (fs->ftype == TSK_FS_TYPE_NTFS) info.attributes = ntfs_attributes(file.get());
        return true;
    }
};

TSK_IMG_INFO* open_tsk_image(ByteReader& bytes, const std::string& host_path, ImageRoute route) {
    switch (route) {
    case ImageRoute::raw: return open_external(bytes);
    case ImageRoute::ewf: return open_by_name(host_path, TSK_IMG_TYPE_EWF_EWF);
    case ImageRoute::vmdk: return open_by_name(host_path, TSK_IMG_TYPE_VMDK_VMDK);
    case ImageRoute::vhd: return open_by_name(host_path, TSK_IMG_TYPE_VHD_VHD);
    // One segment given, the library finds the others by their names.
    case ImageRoute::split_raw: return open_by_name(host_path, TSK_IMG_TYPE_RAW);
    }
    return nullptr;
}

}  // namespace

// With no partition table (or none the library reads) the file system at
// the start is the one tree, and it must open for the bytes to be an image;
// a partitioned image's volumes are opened at the first question about each,
// and one that does not open is unreadable while the others still work.
std::unique_ptr<Container> open_image(std::unique_ptr<ByteReader> bytes, const std::string& host_path) {
    if (!bytes) return nullptr;
    try {
        auto image = std::make_shared<Image>();
        image->bytes = std::move(bytes);
        image->route = image_route(*image->bytes, host_path);
        image->raw = image->route == ImageRoute::raw;
        image->host_path = host_path;
        image->img = open_tsk_image(*image->bytes, host_path, image->route);
        if (image->img == nullptr) return nullptr;
        std::vector<TSK_OFF_T> starts = partitions(image->img);
        const bool table = !starts.empty();
        if (!table) starts.push_back(0);
        for (TSK_OFF_T start : starts) {
            image->volumes.emplace_back();
            image->volumes.back().offset = start;
        }
        auto container = std::make_unique<ImageFiles>(image);
        if (!table && container->look_up(0, "", nullptr) == Container::Named::unreadable) return nullptr;
        return container;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

}  // namespace dos
