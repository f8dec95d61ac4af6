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

#include "base/seam.h"
#include "containers/container.h"
#include "containers/container_paths.h"
#include "containers/image_internal.h"
#include "host/host_names.h"

namespace dos::images {

using detail::seam_fails;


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
// Asked for every file the walk names (split in place: no list of parts).
std::optional<std::string> key_of(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            if (!name_is_fit(part)) return std::nullopt;
            if (!key.empty()) key += '/';
            key += part;
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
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


// The image over its bytes, read by that route, with no volume yet; null
// when the library does not open it.
std::shared_ptr<Image> new_image(std::unique_ptr<ByteReader> bytes, const std::string& host_path, ImageRoute route) {
    if (!bytes) return nullptr;
    auto image = std::make_shared<Image>();
    image->bytes = std::move(bytes);
    image->route = route;
    image->raw = route == ImageRoute::raw;
    image->host_path = host_path;
    image->img = open_tsk_image(*image->bytes, host_path, route);
    if (image->img == nullptr) return nullptr;
    return image;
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

int ImageFiles::volumes() const {
    const std::size_t n = image_->volumes.size();
    return n > 1 ? static_cast<int>(n) : 0;
}

Container::Listed ImageFiles::list(int volume, std::string_view dir, const EntrySink& sink) {
    Volume* v = volume_of(volume);
    const std::optional<std::string> key = key_of(dir);
    if (v == nullptr || !key) return Listed::no_directory;
    if (!file_system(*v)) return Listed::unreadable;
    TSK_INUM_T inum = 0;
    const Named found = directory(*v, *key, inum);
    if (found != Named::directory) return found == Named::unreadable ? Listed::unreadable : Listed::no_directory;
    if (!load_listing(*v, *key, inum)) return Listed::unreadable;
    // Held: a sink's look-up may not drop what is handed out.
    const std::shared_ptr<const FolderListing> listing = v->listed;
    for (const auto& [name, entry] : listing->names) {
        if (!sink.wants(sink.context, name)) continue;
        if (!sink.take(sink.context, name, entry.info)) return Listed::unreadable;
    }
    return Listed::all;
}

Container::Named ImageFiles::look_up(int volume, std::string_view path, EntryInfo* info) {
    Entry entry;
    const Named found = find(volume, path, entry);
    if (info != nullptr && (found == Named::file || found == Named::directory)) *info = entry.info;
    if (info != nullptr && found == Named::file) info->plain = image_->raw && plain(volume, entry.inum);
    return found;
}

std::unique_ptr<ByteReader> ImageFiles::open(int volume, std::string_view path, bool) {
    Entry entry;
    const Named found = find(volume, path, entry);
    if (found != Named::file) {
        errno = found == Named::directory ? EISDIR : found == Named::unreadable ? EIO : ENOENT;
        return nullptr;
    }
    return open_meta(volume, entry.inum);
}

bool ImageFiles::record_of(int volume, std::string_view path, std::uint64_t& record, std::uint64_t* first_block) {
    Entry entry;
    if (find(volume, path, entry) != Named::file) return false;
    record = entry.inum;
    if (first_block != nullptr) *first_block = entry.first_block;
    return true;
}

// The library reads every record of an ISO 9660 disc when it opens one,
// keeps them all, and finds a file by a search through them: each worker's
// opening would cost the memory of the walk's and a walk of its own.
bool ImageFiles::volume_opens_again(int volume) {
    Volume* v = volume_of(volume);
    return v != nullptr && file_system(*v) && v->fs->ftype != TSK_FS_TYPE_ISO9660;
}

std::unique_ptr<ByteReader> ImageFiles::open_record(int volume, std::uint64_t record) {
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

std::unique_ptr<ByteReader> ImageFiles::open_meta(int volume, TSK_INUM_T inum) {
    TSK_FS_INFO* fs = image_->volumes[index_of(volume)].fs.get();
    FilePtr file(tsk_fs_file_open_meta(fs, nullptr, inum));
    if (!file || file->meta == nullptr || file->meta->type != TSK_FS_META_TYPE_REG) {
        errno = EIO;
        return nullptr;
    }
    return std::make_unique<ImageFile>(image_, std::move(file));
}

Volume* ImageFiles::volume_of(int volume) {
    const int count = volumes();
    if (count == 0 ? volume != 0 : volume < 1 || volume > count) return nullptr;
    return &image_->volumes[index_of(volume)];
}

bool ImageFiles::file_system(Volume& v) {
    if (!v.tried) {
        v.tried = true;
        const FailureWatch watch;
        v.fs.reset(tsk_fs_open_img(image_->img, v.offset, family_of(v.known)));
        // Given a type, the library takes the volume as that type: one of its
        // family is asked for and the type found must be the one known (a
        // FAT12 volume is not read as FAT16, nor a volume rewritten since).
        if (watch.failed() || (v.fs && v.known != TSK_FS_TYPE_DETECT && v.fs->ftype != v.known)) v.fs.reset();
        if (v.fs && TSK_FS_TYPE_ISFAT(v.fs->ftype)) v.fat = fat_geometry(v.fs.get());
        if (v.fs && one_look_up_) v.head = file_system_head(*v.fs);
        if (v.fs) v.directories.emplace(std::string(), v.fs->root_inum);
    }
    return v.fs != nullptr;
}

// The type to ask the library for to open a volume known to hold a file
// system of that type: the type's family, whose opener tells its members apart.
TSK_FS_TYPE_ENUM ImageFiles::family_of(TSK_FS_TYPE_ENUM type) {
    if (TSK_FS_TYPE_ISFAT(type)) return TSK_FS_TYPE_FAT_DETECT;
    if (TSK_FS_TYPE_ISEXT(type)) return TSK_FS_TYPE_EXT_DETECT;
    if (TSK_FS_TYPE_ISFFS(type)) return TSK_FS_TYPE_FFS_DETECT;
    if (TSK_FS_TYPE_ISHFS(type)) return TSK_FS_TYPE_HFS_DETECT;
    return type;
}

Container::Reopen ImageFiles::reopener() const {
    if (!opens_again()) return {};
    std::vector<std::pair<TSK_OFF_T, TSK_FS_TYPE_ENUM>> learnt;
    for (const Volume& v : image_->volumes) learnt.emplace_back(v.offset, v.fs ? v.fs->ftype : TSK_FS_TYPE_DETECT);
    return [learnt = std::move(learnt), host = image_->host_path](std::unique_ptr<ByteReader> bytes) {
        std::unique_ptr<Container> opened;
        try {
            const std::shared_ptr<Image> image = new_image(std::move(bytes), host, ImageRoute::raw);
            if (!image) return opened;
            for (const auto& [offset, type] : learnt) {
                image->volumes.emplace_back();
                image->volumes.back().offset = offset;
                image->volumes.back().known = type;
            }
            opened = std::make_unique<ImageFiles>(image);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
        return opened;
    };
}

Container::Named ImageFiles::find(int volume, std::string_view path, Entry& entry) {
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
    const Named found = entry_in(*v, parent, inum, name, entry);
    if (found != Named::file) return found;
    return entry.info.directory ? Named::directory : Named::file;
}

Container::Named ImageFiles::entry_in(Volume& v, const std::string& key, TSK_INUM_T inum, const std::string& name,
                                      Entry& entry) {
    if (one_look_up_) return checked_entry(v, key, inum, name, entry);
    if (!load_listing(v, key, inum)) return Named::unreadable;
    const auto at = v.listed->names.find(name);
    if (at == v.listed->names.end()) return Named::no_such_name;
    entry = at->second;
    return Named::file;
}

Container::Named ImageFiles::directory(Volume& v, const std::string& key, TSK_INUM_T& inum) {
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
        Entry found;
        const Named in = entry_in(v, key.substr(0, known), inum, key.substr(from, end - from), found);
        if (in == Named::unreadable) return Named::unreadable;
        if (in != Named::file || !found.info.directory) return Named::no_directory;
        inum = found.inum;
        known = end;
        v.directories.emplace(key.substr(0, known), inum);
    }
    return Named::directory;
}

bool ImageFiles::read_directory(Volume& v, TSK_INUM_T inum, bool root, std::unordered_map<std::string, Entry>& names,
                                const std::string* only) {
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
        if ((only != nullptr && text != *only) || names.count(text) != 0) continue;
        Entry entry;
        if (!entry_of(v, name->meta_addr, entry)) continue;
        names.emplace(text, entry);
    }
    return true;
}

bool ImageFiles::listed_name(const TSK_FS_INFO& fs, const TSK_FS_NAME& name, bool root) {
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

bool ImageFiles::entry_of(Volume& v, TSK_INUM_T inum, Entry& entry) {
    TSK_FS_INFO* fs = v.fs.get();
    FilePtr file(tsk_fs_file_open_meta(fs, nullptr, inum));
    if (!file || file->meta == nullptr) return false;
    const TSK_FS_META& meta = *file->meta;
    if (meta.type != TSK_FS_META_TYPE_REG && meta.type != TSK_FS_META_TYPE_DIR) return false;
    entry.inum = inum;
    entry.first_block = first_block_of(*fs, meta);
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

}  // namespace dos::images

namespace dos {

using images::Image;
using images::ImageFiles;
using images::ImageRoute;
using images::image_route;
using images::new_image;
using images::partitions;

// With no partition table (or none the library reads) the file system at
// the start is the one tree, and it must open for the bytes to be an image;
// a partitioned image's volumes are opened at the first question about each,
// and one that does not open is unreadable while the others still work.
std::unique_ptr<Container> open_image(std::unique_ptr<ByteReader> bytes, const std::string& host_path) {
    if (!bytes) return nullptr;
    try {
        const ImageRoute route = image_route(*bytes, host_path);
        const std::shared_ptr<Image> image = new_image(std::move(bytes), host_path, route);
        if (!image) return nullptr;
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
