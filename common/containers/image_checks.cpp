// An opening of a disk image for the checks of cleanings (for_one_look_up):
// kept from one cleaning to the next of the same image, it forgets before
// each check what it keeps of the image's bytes (look_afresh), and finds a
// file's path again by reading each folder on the way as the image holds it
// now, parsing its entries again only when the folder's bytes or places
// differ from the last time they were parsed.
#include <tsk/libtsk.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "containers/image_internal.h"

namespace dos::images {

namespace {

// The bytes of the file system's first blocks compared: its boot sector or
// superblock (and, on FAT32, the information sector), where a file system
// made anew or grown over the image shows first.
constexpr std::size_t head_bytes = 4096;

template <class T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

FolderRead read_folder_now(TSK_FS_INFO& fs, TSK_INUM_T inum, bool root, std::string& places, std::string& bytes) {
    FilePtr self(tsk_fs_file_open_meta(&fs, nullptr, inum));
    if (!self || self->meta == nullptr || self->meta->type != TSK_FS_META_TYPE_DIR ||
        self->meta->size > max_directory_bytes)
        return FolderRead::failed;
    put(places, self->meta->size);
    put(places, static_cast<int>(self->meta->flags));
    const int count = tsk_fs_file_attr_getsize(self.get());
    for (int i = 0; i < count; ++i) {
        const TSK_FS_ATTR* attr = tsk_fs_file_attr_get_idx(self.get(), i);
        if (attr == nullptr) return FolderRead::failed;
        put(places, static_cast<int>(attr->type));
        put(places, attr->id);
        put(places, static_cast<int>(attr->flags));
        put(places, attr->size);
        if ((attr->flags & TSK_FS_ATTR_NONRES) != 0) {
            for (const TSK_FS_ATTR_RUN* run = attr->nrd.run; run != nullptr; run = run->next) {
                put(places, run->offset);
                put(places, run->addr);
                put(places, run->len);
                put(places, static_cast<int>(run->flags));
            }
        }
        if (attr->size < 0 || static_cast<std::uint64_t>(attr->size) > checked_folder_bytes - bytes.size())
            return FolderRead::too_big;
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(attr->size));
        if (attr->size > 0 &&
            tsk_fs_attr_read(attr, 0, bytes.data() + at, static_cast<std::size_t>(attr->size),
                             TSK_FS_FILE_READ_FLAG_NONE) != attr->size)
            return FolderRead::failed;
    }
    // The fixed top folder of FAT12 and FAT16 lies before the clusters.
    const bool chained = TSK_FS_TYPE_ISFAT(fs.ftype) && fs.ftype != TSK_FS_TYPE_EXFAT &&
                         (!root || fs.ftype == TSK_FS_TYPE_FAT32);
    if (chained) {
        const TSK_FS_ATTR* data = tsk_fs_file_attr_get(self.get());
        if (data == nullptr || (data->flags & TSK_FS_ATTR_NONRES) == 0 || fat_chain_problem(&fs, *data, true) != nullptr)
            return FolderRead::failed;
    }
    return FolderRead::read;
}

std::string file_system_head(TSK_FS_INFO& fs) {
    std::string head(head_bytes, '\0');
    const ssize_t got = tsk_fs_read(&fs, 0, head.data(), head.size());
    if (got <= 0) return std::string();
    head.resize(static_cast<std::size_t>(got));
    return head;
}

void ImageFiles::for_one_look_up() {
    one_look_up_ = true;
    for (Volume& v : image_->volumes)
        if (v.fs) v.head = file_system_head(*v.fs);
}

bool ImageFiles::look_afresh(Container* beside) {
    if (!one_look_up_) return false;
    beside_ = dynamic_cast<ImageFiles*>(beside);
    if (beside_ == this || (beside_ != nullptr && beside_->image_->volumes.size() != image_->volumes.size()))
        beside_ = nullptr;
    if (beside_ != nullptr) beside_->keeps_folder_bytes_ = true;
    bytes_changed(0, UINT64_MAX);
    const FailureWatch watch;
    for (Volume& v : image_->volumes) {
        if (!v.fs) continue;
        if (v.head.empty() || file_system_head(*v.fs) != v.head) return false;
        v.directories.clear();
        v.directories.emplace(std::string(), v.fs->root_inum);
    }
    return !watch.failed();
}

std::shared_ptr<const FolderListing> ImageFiles::listing_read_as(std::size_t volume, const std::string& key,
                                                                 TSK_INUM_T inum) const {
    if (beside_ == nullptr || volume >= beside_->image_->volumes.size()) return nullptr;
    const Volume& there = beside_->image_->volumes[volume];
    const auto same = [&key, inum](const std::shared_ptr<const FolderListing>& l) {
        return read_from(l, key, inum) && l->read_as;
    };
    if (same(there.listed)) return there.listed;
    for (const auto& kept : there.kept)
        if (same(kept)) return kept;
    return nullptr;
}

Container::Named ImageFiles::checked_entry(Volume& v, const std::string& key, TSK_INUM_T inum,
                                           const std::string& name, Entry& entry) {
    const bool root = key.empty();
    TSK_FS_INFO& fs = *v.fs;
    const FailureWatch watch;
    std::string places, bytes;
    const FolderRead now = read_folder_now(fs, inum, root, places, bytes);
    if (now == FolderRead::failed || watch.failed()) return Named::unreadable;
    auto known = v.checked.find(inum);
    const bool same = now == FolderRead::read && known != v.checked.end() && known->second.places == places &&
                      known->second.bytes == bytes;
    if (same) {
        const auto at = known->second.names.find(name);
        if (at != known->second.names.end()) {
            if (!at->second) return Named::no_such_name;
            entry = *at->second;
            return Named::file;
        }
    }
    // The walk's opening parsed the folder from the bytes it holds now.
    if (now == FolderRead::read) {
        const std::shared_ptr<const FolderListing> walked =
            listing_read_as(static_cast<std::size_t>(&v - image_->volumes.data()), key, inum);
        if (walked && walked->places == places && walked->bytes == bytes) {
            const auto at = walked->names.find(name);
            if (at == walked->names.end()) return Named::no_such_name;
            entry = at->second;
            return Named::file;
        }
    }
    std::unordered_map<std::string, Entry> one;
    if (!read_directory(v, inum, root, one, &name) || watch.failed()) return Named::unreadable;
    std::optional<Entry> found;
    if (const auto at = one.find(name); at != one.end()) found = at->second;
    // Kept only when the folder reads after the parse as it read before it:
    // what was parsed is what was compared.
    std::string places_after, bytes_after;
    if (now == FolderRead::read &&
        read_folder_now(fs, inum, root, places_after, bytes_after) == FolderRead::read && !watch.failed() &&
        places_after == places && bytes_after == bytes) {
        if (!same) {
            if (v.checked.size() >= checked_folders) v.checked.clear();
            FolderCheck& check = v.checked[inum];
            check.places = std::move(places);
            check.bytes = std::move(bytes);
            check.names.clear();
        }
        v.checked[inum].names[name] = found;
    }
    if (!found) return Named::no_such_name;
    entry = *found;
    return Named::file;
}

}  // namespace dos::images
