// Where a copy of a file goes under the folder of copies (--output-dir,
// --backup-dir): the file's path as the reports name it, made relative to
// that folder. No system call.
#pragma once

#include <string>
#include <string_view>

namespace dos {

// The path below the folder of copies for the file reported as `reported`
// ("/" between the parts, no leading or trailing one): a drive "C:" and a
// leading separator dropped, "." and ".." parts and empty ones dropped (so
// that no copy ever lies outside the folder), and each container's "!" made
// a folder: "disk.img!/WINDOWS/CALC.EXE" gives "disk.img/WINDOWS/CALC.EXE",
// "a.iso!/B.ZIP!/C.EXE" gives "a.iso/B.ZIP/C.EXE", a volume of a partitioned
// image "disk.img!p2/X.EXE" gives "disk.img/p2/X.EXE". Both "/" and "\"
// separate parts; every other byte of a name is kept as it is. "" when
// nothing is left to name a file by.
std::string copy_relative_path(std::string_view reported);

}  // namespace dos
