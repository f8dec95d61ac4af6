// BagIt bags: a folder that holds "bagit.txt" and payload manifests
// ("manifest-ALGORITHM.txt", one "<checksum> <path in the bag>" a line) keeps
// the checksums of the files it names. A cleaning in place of such a file
// would break its bag behind the manifest's back, so the programs refuse it.
#pragma once

#include <string>
#include <string_view>

namespace dos {

inline constexpr const char* bag_refusal_text = "inside a BagIt bag; clean with --output-dir";

// True when a host folder above the file at path (a DOS or host path, as a
// walk or the user gives it) holds bagit.txt and a manifest-*.txt that names
// the file by its path in that folder; a manifest there that cannot be read
// counts as naming it. The folders looked at are those the path names, then,
// for a relative path without "..", the current directory and every folder
// above it up to "/". For a file inside a disk image or an archive, the
// folders of the host above the outermost container file are looked at, and
// the name looked up is that of the container file. Each folder is read once
// a run (the manifests' names are kept); safe to call from any thread.
bool named_in_bag_manifest(std::string_view path);

// Whether the text forms say why a cleaning was refused, as JSON always does:
// for a file inside a disk image or an archive, and for one in a BagIt bag.
bool refusal_said_in_text(const std::string& path, std::string_view reason);

}  // namespace dos
