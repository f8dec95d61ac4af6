// Reads every #include "..." of the shared folders (common/<layer>/, the
// injector in tests/seam/) and of the two programs, and fails on one whose
// arrow runs up or across the layers: each names the file, the line and the
// folder it may not reach. Run as: check_include_arrows SOURCE_DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What each folder may include besides itself: the arrows point down only.
const std::map<std::string, std::set<std::string>> may_include = {
    {"base", {}},
    {"pe", {}},
    {"host", {"base"}},
    {"containers", {"host", "base"}},
    {"dos", {"containers", "host", "base"}},
    {"run", {"base"}},
    {"console", {"run", "base"}},
    {"seam", {"base"}},
    // The programs see the DOS services, never the host or the containers
    // below them, and never each other.
    {"scanner", {"dos", "pe", "run", "console", "base"}},
    {"cleaner", {"dos", "pe", "run", "console", "base"}},
};

bool is_source(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".cpp";
}

struct Checker {
    int faults = 0;

    void fault(const fs::path& file, int line, const std::string& what) {
        std::printf("%s:%d: %s\n", file.string().c_str(), line, what.c_str());
        ++faults;
    }

    void check_file(const fs::path& root, const fs::path& file, const std::string& layer) {
        std::ifstream in(file);
        std::string text;
        int line = 0;
        const fs::path shown = fs::relative(file, root);
        while (std::getline(in, text)) {
            ++line;
            std::size_t at = text.find_first_not_of(" \t");
            if (at == std::string::npos || text[at] != '#') continue;
            at = text.find_first_not_of(" \t", at + 1);
            if (at == std::string::npos || text.compare(at, 7, "include") != 0) continue;
            const std::size_t open = text.find('"', at + 7);
            if (open == std::string::npos) continue;  // <...>: not ours
            const std::size_t close = text.find('"', open + 1);
            if (close == std::string::npos) {
                fault(shown, line, "an include that does not end");
                continue;
            }
            const std::string target = text.substr(open + 1, close - open - 1);
            const std::size_t slash = target.find('/');
            if (slash == std::string::npos) {
                // A header beside the file, of its own folder.
                if (!fs::exists(file.parent_path() / target))
                    fault(shown, line, "includes \"" + target + "\", which is not beside it");
                continue;
            }
            const std::string folder = target.substr(0, slash);
            if (folder == layer) continue;
            const auto rule = may_include.find(folder);
            if (rule == may_include.end()) {
                fault(shown, line, "includes \"" + target + "\": " + layer + "/ may not include " + folder + "/");
                continue;
            }
            if (may_include.at(layer).count(folder) == 0)
                fault(shown, line,
                      "includes \"" + target + "\": the arrow " + layer + "/ -> " + folder + "/ runs up or across");
        }
    }

    void check_folder(const fs::path& root, const fs::path& dir, const std::string& layer) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) check_file(root, f, layer);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_include_arrows SOURCE_DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    Checker checker;
    std::size_t folders = 0;
    // Every shared file lies in one of the layers' folders.
    for (const auto& entry : fs::directory_iterator(root / "common")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            if (may_include.count(name) == 0 || name == "seam" || name == "scanner" || name == "cleaner") {
                checker.fault(fs::relative(entry.path(), root), 0, "a folder that is no layer");
                continue;
            }
            checker.check_folder(root, entry.path(), name);
            ++folders;
        } else if (is_source(entry.path())) {
            checker.fault(fs::relative(entry.path(), root), 0, "a shared file outside the layers' folders");
        }
    }
    checker.check_folder(root, root / "tests" / "seam", "seam");
    checker.check_folder(root, root / "scanner", "scanner");
    checker.check_folder(root, root / "cleaner", "cleaner");
    if (folders != 7) checker.fault("common", 0, "expected the seven layers' folders, found " + std::to_string(folders));
    if (checker.faults != 0) {
        std::printf("%d include(s) against the arrows\n", checker.faults);
        return 1;
    }
    std::printf("every include points down the layers\n");
    return 0;
}
