// One archive file (ZIP, 7z, CAB, LHA, RAR, tar, cpio, each maybe compressed
// as a whole) as a read-only file source: its folders are listed, its names
// looked up, and the first bytes of an entry read without unpacking the rest.
// Paths here are paths inside the archive, "" the top, components split by
// "/", with or without a leading or trailing "/".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "file_source.h"

namespace dos {

class ArchiveSource final : public FileSource {
public:
    // The archive is not read until it is first asked about; it is opened as
    // any file is, through a link in its last component only if follow_link.
    explicit ArchiveSource(std::string archive_path, bool follow_link = false);
    ~ArchiveSource() override;
    ArchiveSource(const ArchiveSource&) = delete;
    ArchiveSource& operator=(const ArchiveSource&) = delete;

    // The regular files and directories directly in request.dir, each name
    // once; an archive that cannot be read through is unreadable.
    Listed list(const ListRequest& request, const EntrySink& sink) override;
    // file, directory or no_such_name (no_directory when its folder is not
    // there either); inaccessible when the archive cannot be read through.
    Named look_up(const std::string& path, std::string_view dir) override;
    // An entry has no descriptor of its own: its bytes exist only as the
    // decoder gives them out, in order, so nothing can seek or write in them.
    // Always -1 with errno ENOTSUP; read_head gives the bytes instead.
    int open(const std::string& path, OpenMode mode, bool follow_link, std::int64_t* length) override;

    static constexpr std::size_t default_head = 64 * 1024;
    // Up to cap bytes from the start of the regular file path, decoding no
    // further than that: the count read, or -1 when the entry is not there,
    // is encrypted, or cannot be decoded.
    long read_head(const std::string& path, void* buffer, std::size_t cap = default_head);

private:
    struct Index;
    std::string archive_;
    bool follow_link_ = false;
    std::unique_ptr<Index> index_;  // built at the first question
    bool indexed_ = false;
    bool readable_ = false;

    const Index* index();
};

}  // namespace dos
