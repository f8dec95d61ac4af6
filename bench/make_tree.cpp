// bench_make_tree [--files N] [--seed S] [--wide N] [--reserve-gib G] OUTDIR
//
// Writes a tree to sweep: N files in nested folders with one very wide folder,
// or (--wide N) one folder of N entries and nothing else. The mix: text and
// data files, DOS programs without PE headers, clean PE32 programs (a few of
// them several megabytes, written sparse), about 2% infected images; names end
// in .exe, .EXE, .dll, .txt, .dat or have no extension; some files and folders
// are hidden (dot names). Everything follows from the seed, so two trees made
// with the same options are identical.
//
// Infected images are never hidden, never read-only and never below a hidden
// folder, so every tool that is meant to see them does. The closing lines
// ("key value") give the counts a run can be checked against.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pe/infection_layout.h"
#include "pe/pe_image.h"
#include "fixtures/pe_builder.h"

namespace {

using fixtures::Bytes;

// splitmix64: small, fast and the same everywhere.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    bool percent(std::uint32_t p) { return below(10000) < p; }  // p in hundredths of a percent
};

enum class Kind { text, data, dos, clean, large, infected };

struct Options {
    std::uint64_t files = 20000;
    std::uint64_t seed = 1;
    std::uint64_t wide = 0;
    double reserve_gib = 8.0;  // free space that must remain after writing
    std::string out;
};

struct Stats {
    std::uint64_t files = 0, dirs = 0, hidden_files = 0, hidden_dirs = 0, read_only = 0;
    std::uint64_t text = 0, data = 0, dos = 0, clean = 0, large = 0, infected = 0;
    std::uint64_t visible = 0;           // regular files a walk that skips hidden names reaches
    std::uint64_t visible_exe = 0;       // of those, named *.exe in any case
    std::uint64_t infected_exe = 0;      // infected and named *.exe in any case
    std::uint64_t apparent_bytes = 0;
};

// ---- templates ------------------------------------------------------------------

fixtures::ImageShape synthetic_spec(Rng& rng) {
    fixtures::ImageShape shape;
    shape.sections.clear();
    const unsigned count = 1 + rng.below(6);
    static const char* const names[] = {".text", ".rdata", ".data", ".rsrc", ".reloc", ".idata"};
    for (unsigned i = 0; i < count; ++i) {
        fixtures::SectionShape s;
        s.name = names[i];
        s.size_of_raw_data = 0x200u * (1 + rng.below(8));
        // Leave slack in most sections so that an infection has room for fragments.
        s.virtual_size = s.size_of_raw_data - 0x40u - 0x10u * rng.below(16);
        s.characteristics = i == 0 ? 0x60000020u : 0xC0000040u;
        s.fill = static_cast<std::uint8_t>(0x31 + rng.below(200));
        shape.sections.push_back(s);
    }
    shape.address_of_entry_point = 0x1000 + 0x10u * rng.below(16);
    shape.image_base = rng.below(4) == 0 ? 0x10000000u : 0x400000u;
    return shape;
}

// A large program: big raw sections whose tails are zero, so the file is
// written with holes and costs little disk.
Bytes large_image(Rng& rng) {
    fixtures::ImageShape shape;
    shape.sections.clear();
    const std::uint32_t mib = 2 + rng.below(7);  // 2 to 8 MiB of raw data
    fixtures::SectionShape text;
    text.size_of_raw_data = mib << 20;
    text.virtual_size = 0x8000;
    text.fill = 0x90;
    fixtures::SectionShape data;
    data.name = ".data";
    data.size_of_raw_data = 0x1000;
    data.virtual_size = 0x800;
    data.characteristics = 0xC0000040u;
    data.fill = 0x11;
    shape.sections = {text, data};
    return fixtures::build_image(shape);
}

Bytes dos_program(Rng& rng) {
    Bytes b(512u + 0x10u * rng.below(64), 0);
    for (std::size_t i = 64; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng.next());
    b[0] = 'M';
    b[1] = 'Z';
    pe::put_u16(&b[2], static_cast<std::uint16_t>(b.size() % 512));
    pe::put_u16(&b[4], static_cast<std::uint16_t>((b.size() + 511) / 512));
    pe::put_u16(&b[8], 4);  // header paragraphs
    pe::put_u16(&b[pe::e_lfarlc_offset], 0x1C);
    const std::uint32_t form = rng.below(3);
    if (form == 0) {
        pe::put_u32(&b[pe::e_lfanew_offset], 0);  // no new header at all
    } else {
        // A new-header offset that leads to an NE signature, or past the end.
        const std::uint32_t at = form == 1 ? 0x80u : static_cast<std::uint32_t>(b.size() + 0x1000);
        pe::put_u32(&b[pe::e_lfanew_offset], at);
        if (form == 1) {
            b[at] = 'N';
            b[at + 1] = 'E';
        }
    }
    return b;
}

Bytes text_file(Rng& rng) {
    static const char* const words[] = {"the",  "program", "setup", "disk",   "install", "readme", "copy",
                                        "file", "version", "notes", "drive",  "windows", "system", "run",
                                        "and",  "of",      "to",    "driver", "update",  "config"};
    const std::size_t target = rng.below(4) == 0 ? rng.below(6000) : rng.below(1200);
    std::string s;
    while (s.size() < target) {
        s += words[rng.below(20)];
        s += rng.below(12) == 0 ? "\n" : " ";
    }
    return Bytes(s.begin(), s.end());
}

Bytes data_file(Rng& rng) {
    Bytes b(rng.below(4) == 0 ? rng.below(16384) : rng.below(2048));
    for (auto& c : b) c = static_cast<std::uint8_t>(rng.next());
    return b;
}

struct Templates {
    std::vector<Bytes> clean;
    std::vector<Bytes> infected;
    std::vector<Bytes> large;
    std::vector<Bytes> dos;
    std::vector<Bytes> host;  // real programs built by the cross compiler, when present
};

bool infect_copy(const Bytes& clean, Rng& rng, Bytes& out) {
    out = clean;
    fixtures::InfectionShape shape;
    shape.sequence = static_cast<int>(rng.below(2));
    shape.fragment_sections = fixtures::slack_sections(out);
    shape.body_seed = static_cast<std::uint8_t>(rng.next());
    const std::uint32_t version = rng.below(4);
    if (version < 3) {
        shape.texts.push_back({std::string(cih::version_texts[version]), -1, 0x70});
    }
    if (fixtures::infect(out, shape)) return true;
    out = clean;
    shape.fragment_sections.clear();
    return fixtures::infect(out, shape);
}

Templates make_templates(Rng& rng) {
    Templates t;
    for (int i = 0; i < 32; ++i) t.clean.push_back(fixtures::build_image(synthetic_spec(rng)));
    for (const std::string& path : fixtures::mingw_host_paths()) {
        Bytes b = fixtures::read_bytes(path);
        if (!b.empty()) t.host.push_back(std::move(b));
    }
    std::vector<const Bytes*> bases;
    for (const Bytes& b : t.clean) bases.push_back(&b);
    for (const Bytes& b : t.host) bases.push_back(&b);
    for (int i = 0; i < 24; ++i) {
        Bytes inf;
        if (infect_copy(*bases[rng.below(static_cast<std::uint32_t>(bases.size()))], rng, inf))
            t.infected.push_back(std::move(inf));
    }
    for (int i = 0; i < 4; ++i) t.large.push_back(large_image(rng));
    for (int i = 0; i < 8; ++i) t.dos.push_back(dos_program(rng));
    return t;
}

// ---- writing ------------------------------------------------------------------------

std::string errno_text() { return std::strerror(errno); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_make_tree: %s\n", what.c_str());
    std::exit(1);
}

// Writes the bytes; 4 KiB blocks that are all zero are left as holes.
void write_file(const std::string& path, const Bytes& bytes, bool sparse, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create " + path + ": " + errno_text());
    constexpr std::size_t block = 4096;
    bool ok = true;
    if (!sparse) {
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
    } else {
        for (std::size_t at = 0; ok && at < bytes.size(); at += block) {
            const std::size_t n = std::min(block, bytes.size() - at);
            const auto* p = bytes.data() + at;
            if (std::all_of(p, p + n, [](std::uint8_t c) { return c == 0; })) continue;
            ok = ::pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        }
        ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    }
    if (!ok) fail("cannot write " + path + ": " + errno_text());
    if (::close(fd) != 0) fail("cannot close " + path + ": " + errno_text());
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) fail("cannot create directory " + path + ": " + errno_text());
}

// Creates the folders above path that are missing.
void make_parents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create directory " + part + ": " + errno_text());
    }
}

bool has_exe_name(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return ext == ".exe";
}

Kind pick_kind(Rng& rng) {
    const std::uint32_t r = rng.below(10000);
    if (r < 200) return Kind::infected;  // 2%
    if (r < 700) return Kind::dos;       // 5%
    if (r < 5300) return Kind::clean;    // 46%
    if (r < 8300) return Kind::text;     // 30%
    return Kind::data;                   // 17%
}

const char* pick_extension(Kind kind, Rng& rng) {
    const std::uint32_t r = rng.below(100);
    switch (kind) {
        case Kind::clean:
        case Kind::large:
        case Kind::infected: return r < 55 ? ".exe" : r < 75 ? ".EXE" : r < 95 ? ".dll" : "";
        case Kind::dos: return r < 60 ? ".exe" : r < 90 ? ".EXE" : "";
        case Kind::text: return r < 70 ? ".txt" : r < 75 ? ".exe" : "";
        case Kind::data: return r < 40 ? ".dat" : r < 50 ? ".txt" : "";
    }
    return "";
}

class TreeWriter {
public:
    TreeWriter(Rng& rng, const Templates& templates) : rng_(rng), t_(templates) {}

    // Writes `count` files into dir. hidden_dir: dir is, or lies below, a hidden folder.
    void fill(const std::string& dir, std::uint64_t count, bool hidden_dir) {
        static const char* const stems[] = {"setup", "install", "game", "viewer", "tool",  "Readme", "LICENSE",
                                            "helper", "DRIVER", "update", "notes",  "config", "calc",   "paint"};
        for (std::uint64_t i = 0; i < count; ++i) {
            Kind kind = pick_kind(rng_);
            if (large_left_ > 0 && serial_ % large_stride_ == large_stride_ / 2) kind = Kind::large;
            if (kind == Kind::infected && hidden_dir) kind = Kind::clean;
            const bool hidden = kind != Kind::infected && rng_.percent(300);  // 3%
            std::string name = hidden ? "." : "";
            name += stems[rng_.below(14)];
            name += "_" + std::to_string(serial_++);
            name += pick_extension(kind, rng_);
            const bool read_only = kind != Kind::infected && rng_.percent(50);  // 0.5%
            write_one(dir + "/" + name, kind, read_only);

            ++stats.files;
            stats.hidden_files += hidden;
            stats.read_only += read_only;
            const bool visible = !hidden && !hidden_dir;
            const bool exe = has_exe_name(name);
            stats.visible += visible;
            stats.visible_exe += visible && exe;
            if (kind == Kind::infected) stats.infected_exe += exe;
        }
    }

    // `count` large programs, spread evenly over the `files` files.
    void set_large(std::uint64_t count, std::uint64_t files) {
        large_left_ = count;
        large_stride_ = std::max<std::uint64_t>(1, files / std::max<std::uint64_t>(1, count));
    }

    Stats stats;

private:
    void write_one(const std::string& path, Kind kind, bool read_only) {
        Bytes bytes;
        bool sparse = false;
        switch (kind) {
            case Kind::text: bytes = text_file(rng_), ++stats.text; break;
            case Kind::data: bytes = data_file(rng_), ++stats.data; break;
            case Kind::dos: bytes = pick(t_.dos), ++stats.dos; break;
            case Kind::clean:
                // About one clean program in a hundred is a real one from the cross compiler.
                bytes = !t_.host.empty() && rng_.below(100) == 0 ? pick(t_.host) : pick(t_.clean);
                ++stats.clean;
                break;
            case Kind::large: bytes = pick(t_.large), sparse = true, --large_left_, ++stats.large; break;
            case Kind::infected: bytes = pick(t_.infected), ++stats.infected; break;
        }
        if (kind != Kind::text && kind != Kind::data && kind != Kind::dos) stamp(bytes);
        stats.apparent_bytes += bytes.size();
        write_file(path, bytes, sparse, read_only ? 0444 : 0644);
    }

    // Gives each program its own TimeDateStamp, as linkers do.
    void stamp(Bytes& b) const {
        if (b.size() < pe::mz_header_size) return;
        const std::uint32_t at = pe::get_u32(&b[pe::e_lfanew_offset]) + 8;
        if (std::uint64_t{at} + 4 <= b.size()) pe::put_u32(&b[at], 0x30000000u + static_cast<std::uint32_t>(serial_));
    }

    const Bytes& pick(const std::vector<Bytes>& pool) { return pool[rng_.below(static_cast<std::uint32_t>(pool.size()))]; }

    Rng& rng_;
    const Templates& t_;
    std::uint64_t serial_ = 0;
    std::uint64_t large_left_ = 0;
    std::uint64_t large_stride_ = 1;
};

// ---- layout ---------------------------------------------------------------------------

struct Dir {
    std::string path;
    unsigned depth;
    bool hidden;      // the folder or one above it has a dot name
    bool own_hidden;  // the folder itself has a dot name
};

// A random recursive tree: each new folder hangs below an earlier one that is
// not too deep, so most folders are shallow and a few branches go deep.
std::vector<Dir> plan_dirs(const std::string& root, std::uint64_t count, Rng& rng) {
    static const char* const names[] = {"Program Files", "WINDOWS", "system", "Games",   "tools", "DATA",
                                        "backup",        "old",     "Drivers", "Utils",  "bin",   "Archive"};
    std::vector<Dir> dirs;
    dirs.push_back({root, 0, false, false});
    while (dirs.size() < count + 1) {
        const Dir& parent = dirs[rng.below(static_cast<std::uint32_t>(dirs.size()))];
        if (parent.depth >= 7) continue;
        const bool hidden = dirs.size() == 5 || rng.percent(200);  // 2%, and always one
        std::string name = hidden ? "." : "";
        name += names[rng.below(12)];
        name += "_" + std::to_string(dirs.size());
        dirs.push_back({parent.path + "/" + name, parent.depth + 1, parent.hidden || hidden, hidden});
    }
    return dirs;
}

void check_space(const Options& o, std::uint64_t files) {
    struct statvfs vfs {};
    std::string probe = o.out;
    const std::size_t slash = probe.find_last_of('/');
    probe = slash == std::string::npos ? "." : slash == 0 ? "/" : probe.substr(0, slash);
    if (::statvfs(probe.c_str(), &vfs) != 0) fail("cannot read free space of " + probe + ": " + errno_text());
    const double free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    // A block per small file and its share of folders, plus room for the few real programs.
    const double need = static_cast<double>(files) * 4096.0 * 1.1 + 512.0 * 1024 * 1024;
    const double reserve = o.reserve_gib * 1024 * 1024 * 1024;
    if (free_bytes - need < reserve)
        fail("not enough free space: need about " + std::to_string(static_cast<long long>(need / 1048576)) +
             " MiB and " + std::to_string(o.reserve_gib) + " GiB to remain free");
    if (vfs.f_favail < files + files / 10 + 1000) fail("not enough free inodes");
}

std::uint64_t number(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != 0) fail(std::string("bad number for ") + what + ": " + text);
    return v;
}

[[noreturn]] void usage() {
    std::fputs("usage: bench_make_tree [--files N] [--seed S] [--wide N] [--reserve-gib G] OUTDIR\n"
               "  --files N   files in nested folders, one of them very wide (default 20000)\n"
               "  --wide N    instead, one folder of N entries and nothing else\n"
               "  --seed S    the tree follows from this seed (default 1)\n"
               "  --reserve-gib G  refuse to start unless G GiB stay free (default 8)\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--files" && has_value) o.files = number(argv[++i], "--files");
        else if (a == "--seed" && has_value) o.seed = number(argv[++i], "--seed");
        else if (a == "--wide" && has_value) o.wide = number(argv[++i], "--wide");
        else if (a == "--reserve-gib" && has_value) o.reserve_gib = static_cast<double>(number(argv[++i], "--reserve-gib"));
        else if (!a.empty() && a[0] != '-' && o.out.empty()) o.out = a;
        else usage();
    }
    if (o.out.empty()) usage();
    while (o.out.size() > 1 && o.out.back() == '/') o.out.pop_back();
    const std::uint64_t files = o.wide != 0 ? o.wide : o.files;
    make_parents(o.out);
    check_space(o, files);

    struct stat st {};
    if (::stat(o.out.c_str(), &st) == 0) fail(o.out + " exists already; give a new folder");
    make_dir(o.out);

    Rng rng{o.seed * 0x2545F4914F6CDD1Dull + 7};
    const Templates templates = make_templates(rng);
    TreeWriter writer(rng, templates);
    // A handful of large programs: one in about every five thousand files.
    const std::uint64_t large = std::max<std::uint64_t>(2, files / 5000);
    writer.set_large(large, files);

    if (o.wide != 0) {
        writer.fill(o.out, o.wide, false);
        writer.stats.dirs = 1;
    } else {
        // One very wide folder, the rest spread over folders of about 25 files each.
        const std::uint64_t wide = std::min<std::uint64_t>(5000, files / 5);
        const std::uint64_t rest = files - wide;
        const std::vector<Dir> dirs = plan_dirs(o.out, std::max<std::uint64_t>(1, rest / 25), rng);
        std::vector<std::uint64_t> counts(dirs.size(), 0);
        for (std::uint64_t i = 0; i < rest; ++i) ++counts[rng.below(static_cast<std::uint32_t>(dirs.size()))];
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            if (d != 0) make_dir(dirs[d].path);
            writer.stats.hidden_dirs += dirs[d].own_hidden;
            writer.fill(dirs[d].path, counts[d], dirs[d].hidden);
        }
        const std::string wide_dir = o.out + "/wide folder";
        make_dir(wide_dir);
        writer.fill(wide_dir, wide, false);
        writer.stats.dirs = dirs.size() + 1;
    }

    const Stats& s = writer.stats;
    const std::pair<const char*, std::uint64_t> lines[] = {
        {"files", s.files},     {"dirs", s.dirs},         {"text", s.text},
        {"data", s.data},       {"dos", s.dos},           {"clean", s.clean},
        {"large", s.large},     {"infected", s.infected}, {"hidden_files", s.hidden_files},
        {"hidden_dirs", s.hidden_dirs}, {"read_only", s.read_only}, {"visible", s.visible},
        {"visible_exe", s.visible_exe}, {"infected_exe", s.infected_exe}};
    for (const auto& [key, value] : lines) std::printf("%s %llu\n", key, static_cast<unsigned long long>(value));
    std::printf("apparent_mib %.1f\n", static_cast<double>(s.apparent_bytes) / 1048576.0);
    std::printf("hosts %s\n", templates.host.empty() ? "synthetic" : "mingw");
    return 0;
}
