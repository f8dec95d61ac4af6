// The SHA-256 of a whole open file, read through the DOS read services (so
// that a file inside an image or an archive is hashed as its bytes are read
// there). Only a cleaning asks for it, for the file it cleans.
#pragma once

#include <string>

#include "dos/dos_files.h"

namespace dos {

// Lowercase hex of the SHA-256 of the file's bytes from 0 to its end, or ""
// when a read failed (a digest of part of a file is no digest of it).
std::string file_sha256(int handle);
std::string file_sha256(Stream* stream);

}  // namespace dos
