// The folders an opening of a disk image keeps (image_files.cpp reads them):
// the one listed last and a few before it, and those another opening of the
// same image read ahead for it (a worker's for the walk's), each taken only
// for the folder record it was read from.
#include <tsk/libtsk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "containers/container.h"
#include "containers/image_internal.h"

namespace dos::images {

bool ImageFiles::load_listing(Volume& v, const std::string& key, TSK_INUM_T inum) {
    const auto same = [&key, inum](const std::shared_ptr<const FolderListing>& l) { return read_from(l, key, inum); };
    if (same(v.listed)) return true;
    std::shared_ptr<const FolderListing> found;
    for (auto* from : {&v.kept, &v.offered}) {
        const auto at = std::find_if(from->begin(), from->end(), same);
        if (at == from->end()) continue;
        found = std::move(*at);
        from->erase(at);
        break;
    }
    if (!found) {
        auto read = std::make_shared<FolderListing>();
        read->key = key;
        read->inum = inum;
        const FailureWatch watch;
        // While cleanings are checked, the bytes the names are parsed from:
        // the opening for the checks takes its names from here while the
        // folder reads the same.
        const bool keep_bytes = keeps_folder_bytes_ &&
                                read_folder_now(*v.fs, inum, key.empty(), read->places, read->bytes) == FolderRead::read;
        if (!read_directory(v, inum, key.empty(), read->names) || watch.failed()) {
            v.listed.reset();
            return false;
        }
        if (keep_bytes) {
            std::string places, bytes;
            read->read_as = read_folder_now(*v.fs, inum, key.empty(), places, bytes) == FolderRead::read &&
                            !watch.failed() && places == read->places && bytes == read->bytes;
        }
        if (!read->read_as) {
            read->places.clear();
            read->bytes.clear();
        }
        found = std::move(read);
    }
    if (v.listed && v.listed->names.size() <= kept_listing_names) {
        if (keeps_folder_bytes_) {
            std::size_t names = v.listed->names.size(), bytes = v.listed->bytes.size();
            for (const auto& kept : v.kept) {
                names += kept->names.size();
                bytes += kept->bytes.size();
            }
            while (!v.kept.empty() && (v.kept.size() >= kept_listings_while_cleaning ||
                                       names > kept_names_while_cleaning || bytes > kept_bytes_while_cleaning)) {
                names -= v.kept.front()->names.size();
                bytes -= v.kept.front()->bytes.size();
                v.kept.erase(v.kept.begin());
            }
        } else if (v.kept.size() >= kept_listings) {
            v.kept.erase(v.kept.begin());
        }
        v.kept.push_back(std::move(v.listed));
    }
    v.listed = std::move(found);
    return true;
}

// The library reads a FAT or exFAT record with its times converted through
// the C library's time zone, under one lock of the whole process: workers
// reading folders there at once only wait on each other, on the workers
// reading files and on the walk (measured: several times slower), so the
// folders of these file systems are read by the walk alone. Besides, the
// library finds a FAT folder's ".." only from a listing of the folder above
// in the same opening, else by walking the whole file system from its top:
// a worker's opening must list the folder above first. Even so, and with
// only one worker at a time reading such folders (a try-lock, the others
// leaving the folder to the walk), the walk came first to most folders and
// the run was slower, warm and cold (20,000 files in FAT32: 0.31 s
// against 0.22 s warm, 0.40 against 0.27 s cold).
bool ImageFiles::reads_folders_ahead(Volume& v) { return file_system(v) && !TSK_FS_TYPE_ISFAT(v.fs->ftype); }

std::shared_ptr<const FolderListing> ImageFiles::listing_of(int volume, std::string_view dir) {
    Volume* v = volume_of(volume);
    const std::optional<std::string> key = key_of(dir);
    if (v == nullptr || !key || !reads_folders_ahead(*v)) return nullptr;
    TSK_INUM_T inum = 0;
    if (directory(*v, *key, inum) != Named::directory || !load_listing(*v, *key, inum)) return nullptr;
    return v->listed;
}

std::shared_ptr<const FolderListing> ImageFiles::read_folder(int volume, std::string_view dir, std::uint64_t record) {
    Volume* v = volume_of(volume);
    const std::optional<std::string> key = key_of(dir);
    if (v == nullptr || !key || !reads_folders_ahead(*v)) return nullptr;
    auto read = std::make_shared<FolderListing>();
    read->volume = volume;
    read->key = *key;
    read->inum = static_cast<TSK_INUM_T>(record);
    const FailureWatch watch;
    if (!read_directory(*v, read->inum, key->empty(), read->names) || watch.failed() ||
        read->names.size() > kept_listing_names)
        return nullptr;
    return read;
}

void ImageFiles::offer_folder(std::shared_ptr<const FolderListing> listing) {
    Volume* v = listing ? volume_of(listing->volume) : nullptr;
    if (v == nullptr) return;
    // Bounded in number and in names: the oldest, which the walk has most
    // likely passed by, goes first.
    std::size_t names = listing->names.size();
    for (const auto& waiting : v->offered) names += waiting->names.size();
    while (!v->offered.empty() && (v->offered.size() >= offered_listings || names > offered_names)) {
        names -= v->offered.front()->names.size();
        v->offered.erase(v->offered.begin());
    }
    v->offered.push_back(std::move(listing));
}

}  // namespace dos::images

namespace dos {

bool folder_record_in(const FolderListing& listing, std::string_view name, std::uint64_t& record) {
    const auto at = listing.names.find(std::string(name));
    if (at == listing.names.end() || !at->second.info.directory) return false;
    record = at->second.inum;
    return true;
}

void folders_in(const FolderListing& listing, std::vector<std::string>& names) {
    names.clear();
    for (const auto& [name, entry] : listing.names)
        if (entry.info.directory && (entry.info.attributes & (attr_hidden | attr_system)) == 0) names.push_back(name);
    std::sort(names.begin(), names.end());
}

}  // namespace dos
