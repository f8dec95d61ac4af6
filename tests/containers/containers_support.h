// What the tests of the programs over disk images and archives share: runs of
// the built quarnel and dervane (Dervane on a terminal, as a user sees it),
// what their reports say of the files inside, and the state of the
// containers before and after.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dervane_support.h"
#include "reliability/container_trees.h"
#include "support/file_state.h"
#include "support/process.h"

namespace ctest_support {

testsupport::RunResult quarnel(const std::vector<std::string>& args, const std::string& cwd);
// Dervane with its output on a terminal and "x" for its "Press any key".
testsupport::RunResult dervane(const std::vector<std::string>& args, const std::string& cwd);

// The files Quarnel said were infected, in the order it said them.
std::vector<std::string> quarnel_infected(const std::string& out);
// The files Quarnel said could not be cleaned.
std::vector<std::string> quarnel_not_cleaned(const std::string& out);
// The files Dervane's screen shows with a finding, in order, and the files
// of which it says " Win95.CIH virus could not be removed ".
std::vector<std::string> dervane_infected(const std::string& out);
std::vector<std::string> dervane_not_removed(const std::string& out);
// The files of which Dervane's screen says the virus was removed.
std::vector<std::string> dervane_removed(const std::string& out);

// The state of every regular file in dir (not below it), by name.
std::map<std::string, testsupport::FileState> states(const std::string& dir);
// "" when every file of dir is as it was (bytes, mode, times; the access time
// only where check_atime), else what changed.
std::string changes(const std::map<std::string, testsupport::FileState>& before,
                    const std::map<std::string, testsupport::FileState>& after, bool check_atime);

// Dervane run as a script runs it: no terminal, standard input empty.
testsupport::RunResult dervane_plain(const std::vector<std::string>& args, const std::string& cwd);
// What jq's expression gives (a text) for each JSON line of the type
// ("cleaning", "infected"), in order; dir holds the lines while jq reads them.
std::vector<std::string> json_fields(const std::string& json, const std::string& dir, const std::string& type,
                                     const std::string& expression);
// Whether the run ended by itself (not by a signal or the safety limit).
bool ended_normally(const testsupport::RunResult& r);

}  // namespace ctest_support
