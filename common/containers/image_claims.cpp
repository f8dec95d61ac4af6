// Which files of a disk image claim which of its blocks, read once per
// volume, and whether a FAT's copies agree on a file's chain: a cleaning
// writes only blocks nothing else claims.
#include <tsk/libtsk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "containers/image_internal.h"

namespace dos::images {

struct ClaimWalk {
    Claims& claims;
    TSK_OFF_T block_size = 0;
    bool failed = false;
};

// The blocks a run claims. The library gives each block of an ext4 extent
// tree's index as a run whose length is the block's size in bytes, not one
// block: taken as it stands, it would claim the thousands of blocks after the
// index block, and the files stored there would be taken for cross-linked.
TSK_DADDR_T claimed_blocks(const ClaimWalk& walk, const TSK_FS_ATTR& attr, const TSK_FS_ATTR_RUN& run) {
    if (attr.type == TSK_FS_ATTR_TYPE_UNIX_EXTENT && walk.block_size > 0 &&
        run.len >= static_cast<TSK_DADDR_T>(walk.block_size) && run.len % static_cast<TSK_DADDR_T>(walk.block_size) == 0)
        return run.len / static_cast<TSK_DADDR_T>(walk.block_size);
    return run.len;
}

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
            const TSK_DADDR_T length = claimed_blocks(walk, *attr, *run);
            std::vector<Claim>& out = walk.claims.stretches;
            if (!out.empty() && out.back().owner == owner && out.back().start + out.back().length == run->addr)
                out.back().length += length;
            else
                out.push_back(Claim{run->addr, length, owner});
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
    ClaimWalk walk{claims, static_cast<TSK_OFF_T>(fs->block_size)};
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
const char* fat_chain_problem(TSK_FS_INFO* fs, const TSK_FS_ATTR& data, bool links) {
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
        if (links && i + 1 < chain.size() && next != chain[i + 1]) return "the file's chain of clusters changed";
    }
    return nullptr;
}

}  // namespace dos::images
