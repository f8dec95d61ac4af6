// Where the bytes of a file of a disk image lie in the image file, checked
// for a cleaning to write there (no other claim, a whole FAT chain), and
// the library's cache of the image's bytes told of a write.
#include <tsk/libtsk.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "containers/image_internal.h"

namespace dos::images {

// Turns a path in a volume of the image into the stretches of the image file that hold its bytes,
// or into a reason why they may not be written. Both entry points go through places: this one adds
// the checks for other claims and for the FAT chain, and ImageWriter::open plans with it, while
// runs_now gives the places again so the writer can compare them before its first write and at the
// sync. bytes_changed works the other way, telling the library's cache of each piece written.
bool ImageFiles::plain_runs(int volume, std::string_view path, std::vector<Run>& runs, std::string& why_not) {
    std::uint64_t record = 0;
    return places(volume, path, runs, record, why_not, true);
}

// The reason for a refusal is dropped: the writer only compares the record and runs with those it
// was opened with.
bool ImageFiles::runs_now(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record) {
    std::string why_not;
    return places(volume, path, runs, record, why_not, false);
}

// The runs are empty on each false return, so a caller cannot take up half a list. The record is
// set once the runs are read, and may be set even when a later check refuses.
bool ImageFiles::places(int volume, std::string_view path, std::vector<Run>& runs, std::uint64_t& record,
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
    // Made before the file's record is opened, because a failed read can leave the library with a
    // partial answer that looks whole; it is asked after the runs and again after the checks.
    const FailureWatch watch;
    TSK_FS_INFO* fs = image_->volumes[index_of(volume)].fs.get();
    if (!written_in_place(fs->ftype)) {
        why_not = "the file system of the image (ISO 9660, HFS+ or exFAT) is only read";
        return false;
    }
    // An image cut short holds less than its file system claims: what
    // the file system says of its files is not to be written on.
    const auto image_size = static_cast<std::uint64_t>(image_->bytes->size());
    // Each test guards the next: no division by zero, no subtraction below zero. Dividing avoids a
    // product that could overflow. With an image of 1000000 bytes, an offset of 32256 and blocks
    // of 512, 1890 blocks fit and a claim of 1891 is refused.
    if (fs->block_size == 0 || static_cast<std::uint64_t>(fs->offset) > image_size ||
        fs->block_count > (image_size - static_cast<std::uint64_t>(fs->offset)) / fs->block_size) {
        why_not = "the image is shorter than its file system says (cut short or damaged)";
        return false;
    }
    FilePtr file(tsk_fs_file_open_meta(fs, nullptr, entry.inum));
    // An opening for checks may have found the entry as a folder read
    // before gave it: the record read now says what it is.
    if (file && file->meta != nullptr && one_look_up_ && file->meta->type != TSK_FS_META_TYPE_REG) {
        why_not = "the file cannot be found in the image again";
        return false;
    }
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
    // The library keeps a cache of the FAT's sectors: an opening kept for
    // checks finds the chain in the FAT as the image holds it now.
    if (!checked && one_look_up_ && TSK_FS_TYPE_ISFAT(fs->ftype) &&
        fat_chain_problem(fs, *tsk_fs_file_attr_get(file.get()), true) != nullptr) {
        runs.clear();
        why_not = "the places of the file's bytes in the image cannot be read";
        return false;
    }
    if (!checked) return true;
    const char* problem = claimed_by_others(image_->volumes[index_of(volume)], *file);
    if (problem == nullptr && TSK_FS_TYPE_ISFAT(fs->ftype)) problem = fat_chain_problem(fs, *tsk_fs_file_attr_get(file.get()));
    // Asked last, since the checks above read the image too: finding no problem counts only if no
    // read failed.
    if (problem == nullptr && watch.failed()) problem = "the places of the file's bytes in the image cannot be read";
    if (problem != nullptr) {
        runs.clear();
        why_not = problem;
        return false;
    }
    return true;
}

void ImageFiles::bytes_changed(std::uint64_t offset, std::uint64_t length) {
    TSK_IMG_INFO* img = image_->img;
    if (img == nullptr) return;
    for (std::size_t i = 0; i < TSK_IMG_INFO_CACHE_NUM; ++i) {
        const auto begin = static_cast<std::uint64_t>(img->cache_off[i]);
        // Both ranges exclude their end. For a cached 65536 to 131072, a write at 131072 leaves
        // the entry, while two bytes at 131071 empty it, so the next read goes to the image.
        if (img->cache_len[i] != 0 && begin < offset + length && offset < begin + img->cache_len[i])
            img->cache_len[i] = 0;
    }
}

bool ImageFiles::written_in_place(TSK_FS_TYPE_ENUM type) {
    // The library's FAT test takes in exFAT, which is therefore excluded by name.
    return (TSK_FS_TYPE_ISFAT(type) && type != TSK_FS_TYPE_EXFAT) || TSK_FS_TYPE_ISNTFS(type) ||
           TSK_FS_TYPE_ISEXT(type);
}

const char* ImageFiles::unwritable_image() const {
    switch (image_->route) {
    case ImageRoute::raw: break;
    case ImageRoute::ewf: return "the image is in the E01 format, which is only read";
    case ImageRoute::vmdk: return "the image is in the VMDK format, which is only read";
    case ImageRoute::vhd: return "the image is in the VHD format, which is only read";
    case ImageRoute::split_raw: return "the image is split into several files, which are only read";
    }
    // An image without a host path is also given the raw route, so the route alone does not show
    // that there is a file to write.
    if (image_->host_path.empty()) return "the image lies inside another image or archive, where nothing is written";
    return nullptr;
}

bool ImageFiles::runs_of(const TSK_FS_INFO& fs, TSK_FS_FILE& file, std::vector<Run>& runs) const {
    const TSK_FS_ATTR* data = tsk_fs_file_attr_get(&file);
    const auto length = static_cast<std::uint64_t>(file.meta->size);
    // Bytes skipped at the start, or a tail not yet initialised, would make the file read
    // otherwise than its blocks do.
    if (data == nullptr || data->nrd.skiplen != 0 || data->nrd.initsize < data->size ||
        static_cast<std::uint64_t>(data->size) != length)
        return false;
    const std::uint64_t block = fs.block_size;
    const auto image_size = static_cast<std::uint64_t>(image_->bytes->size());
    std::uint64_t covered = 0;
    for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run != nullptr && covered < length; run = run->next) {
        if (run->len == 0) continue;
        const bool hole = is_hole(fs, *run);
        // Runs must follow each other in the file without a gap. The limits on length and address
        // keep the products below from overflowing.
        if (covered % block != 0 || run->offset != covered / block ||
            (!hole && (run->len > image_size / block || run->addr > image_size / block)))
            return false;
        Run place;
        place.file_offset = covered;
        place.hole = hole;
        place.image_offset = place.hole ? 0 : static_cast<std::uint64_t>(fs.offset) + run->addr * block;
        // The last run is cut at the file's end. With blocks of 4096, a file of 10000 bytes in
        // blocks 100 to 101 and then 102 gets 8192 and 1808 bytes, joined below into one run.
        place.length = run->len > (length - covered) / block ? length - covered : run->len * block;
        if (!place.hole && (place.image_offset > image_size || place.length > image_size - place.image_offset))
            return false;
        if (!runs.empty() && runs.back().hole && place.hole)
            runs.back().length += place.length;
        else if (!runs.empty() && !runs.back().hole && !place.hole &&
                 runs.back().image_offset + runs.back().length == place.image_offset)
            runs.back().length += place.length;
        else
            runs.push_back(place);
        covered += place.length;
    }
    // False when the runs end before the file does; an empty file passes with no runs.
    return covered == length;
}

const char* ImageFiles::claimed_by_others(Volume& v, TSK_FS_FILE& file) {
    TSK_FS_INFO* fs = v.fs.get();
    // Built at the first check in a volume and kept for the later ones.
    if (!v.claims.built) read_claims(fs, v.claims);
    // A file missing from its own volume's claims shows that they cannot answer for it.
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

bool ImageFiles::plain(int volume, TSK_INUM_T inum) {
    FilePtr file(tsk_fs_file_open_meta(image_->volumes[index_of(volume)].fs.get(), nullptr, inum));
    return file && file->meta != nullptr && stored_plainly(file.get());
}


}  // namespace dos::images
