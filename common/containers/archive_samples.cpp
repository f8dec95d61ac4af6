// The samples of the files of a stream archive (a compressed tar or cpio),
// kept while it is decoded: each file's bytes that its test reads, so that
// the walk, which reads the files in sorted name order, finds them without
// decoding the archive again.
//
// What a test of a file reads, wherever the file lies: a first block of its
// bytes, the 4-byte field at 0x3C (e_lfanew), the PE headers there (the
// signature, the file header, the optional header and at most 20 section
// headers), and the code at the entry point named in the optional header.
// A walk that enters containers also reads the bytes that tell one.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "containers/archive_internal.h"
#include "containers/little_endian.h"

namespace dos::archives {
namespace {

// The places a test of a program reads, from e_lfanew on: the signature and
// the file header (24 bytes), the optional header's 224, the section table
// (at most 20 headers of 40 bytes), all within these bytes.
constexpr std::uint64_t e_lfanew_field = 0x3C;
constexpr std::uint64_t pe_headers_span = 248 + 20 * 40;
constexpr std::uint64_t entry_point_field = 24 + 16;  // AddressOfEntryPoint, from e_lfanew
constexpr std::uint64_t entry_code_span = 64;

std::atomic<std::size_t> first_bytes{4096};
std::atomic<bool> containers_entered{false};

// Decodes the pass's current file into scratch, from done up to to.
class Decoding {
public:
    Decoding(struct archive* a, std::vector<std::uint8_t>& scratch, std::uint64_t limit)
        : a_(a), scratch_(scratch), limit_(limit) {}

    bool to(std::uint64_t end) {
        end = std::min(end, limit_);
        while (done_ < end && !ended_) {
            const la_ssize_t got = archive_read_data(a_, scratch_.data() + done_, static_cast<std::size_t>(end - done_));
            if (got < 0) return false;
            if (got == 0) ended_ = true;
            done_ += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    // Past the head: the bytes from done up to from are decoded and passed
    // over, and the span from there kept in out (less where the file ends).
    bool on_to(std::uint64_t from, std::uint64_t span, std::vector<std::uint8_t>& out) {
        std::vector<std::uint8_t> passed(16 * 1024);
        std::uint64_t at = done_;
        while (at < from + span) {
            const std::uint64_t want = at < from ? std::min<std::uint64_t>(from - at, passed.size()) : from + span - at;
            const la_ssize_t got = archive_read_data(a_, passed.data(), static_cast<std::size_t>(want));
            if (got < 0) return false;
            if (got == 0) break;
            if (at >= from) out.insert(out.end(), passed.begin(), passed.begin() + got);
            at += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    std::uint64_t done() const { return done_; }
    bool ended() const { return ended_; }
    const std::vector<std::uint8_t>& bytes() const { return scratch_; }

private:
    struct archive* a_;
    std::vector<std::uint8_t>& scratch_;
    std::uint64_t limit_;
    std::uint64_t done_ = 0;
    bool ended_ = false;
};

// The bytes of a file decoded so far, as a reader of the file would give
// them: its first bytes, and the few kept past them; a read of any others
// fails.
class Decoded final : public ByteReader {
public:
    Decoded(const Decoding& decoding, std::int64_t length, std::uint64_t far_at, const std::vector<std::uint8_t>& far)
        : decoding_(decoding), length_(length), far_at_(far_at), far_(far) {}

    std::int64_t size() const override { return length_; }

    long read_at(std::uint64_t offset, void* buffer, std::size_t count) override {
        const std::uint64_t end = std::min<std::uint64_t>(offset + count, static_cast<std::uint64_t>(length_));
        if (offset >= end) return 0;
        const std::vector<std::uint8_t>& from =
            end <= decoding_.done() ? decoding_.bytes() : offset >= far_at_ && end <= far_at_ + far_.size() ? far_ : none_;
        if (&from == &none_) {
            errno = EIO;
            return -1;
        }
        const std::uint64_t at = &from == &far_ ? offset - far_at_ : offset;
        std::memcpy(buffer, from.data() + at, static_cast<std::size_t>(end - offset));
        return static_cast<long>(end - offset);
    }

private:
    const Decoding& decoding_;
    std::int64_t length_;
    std::uint64_t far_at_;
    const std::vector<std::uint8_t>& far_;
    const std::vector<std::uint8_t> none_;
};

}  // namespace

bool Sample::copy(std::uint64_t from, void* out, std::size_t count) const {
    if (count == 0) return true;
    // The last piece that starts at or before from.
    auto it = std::upper_bound(pieces.begin(), pieces.end(), from,
                               [](std::uint64_t at, const Piece& p) { return at < p.from; });
    if (it == pieces.begin()) return false;
    --it;
    if (from + count > std::uint64_t{it->from} + it->length) return false;
    std::memcpy(out, bytes.data() + it->at + (from - it->from), count);
    return true;
}

std::size_t sample_weight_bound() {
    std::uint64_t span = first_bytes.load(std::memory_order_relaxed) + 2 * (pe_headers_span + entry_code_span);
    if (containers_entered.load(std::memory_order_relaxed)) span += sniffed_bytes() + footer_span;
    return static_cast<std::size_t>(std::min<std::uint64_t>(span, Container::head_cap)) + 32 * sizeof(Sample::Piece) +
           sizeof(Sample) + 64;
}

// CIH_TEST_ARCHIVE_SAMPLES, bytes: a smaller bound for the tests that go past it.
std::size_t samples_budget_now() {
    if (const char* set = std::getenv("CIH_TEST_ARCHIVE_SAMPLES")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(set, &end, 10);
        if (end != set && *end == '\0' && n <= samples_budget) return static_cast<std::size_t>(n);
    }
    return samples_budget;
}

std::optional<Sample> take_sample(struct archive* a, std::int64_t length, std::vector<std::uint8_t>& scratch) {
    if (length < 0) return std::nullopt;
    const std::uint64_t limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), Container::head_cap);
    scratch.resize(Container::head_cap);
    Decoding decoding(a, scratch, limit);
    // The ranges to keep, [from, to), in the order they are learned.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;
    const auto want = [&](std::uint64_t from, std::uint64_t span) {
        if (from >= limit) return true;
        wanted.emplace_back(from, std::min(from + span, limit));
        return decoding.to(from + span);
    };
    if (!want(0, first_bytes.load(std::memory_order_relaxed))) return std::nullopt;
    // Where containers are entered, what tells one is decoded (and kept
    // below only where it tells one, or cannot be looked at here).
    const bool entered = containers_entered.load(std::memory_order_relaxed);
    const bool has_footer = static_cast<std::uint64_t>(length) >= 2 * footer_back;
    const std::uint64_t footer_at = static_cast<std::uint64_t>(length) - footer_back;
    if (entered && !decoding.to(sniffed_bytes())) return std::nullopt;
    if (entered && has_footer && footer_at < limit && !decoding.to(footer_at + footer_span)) return std::nullopt;
    if (!decoding.to(e_lfanew_field + 4)) return std::nullopt;
    if (decoding.done() >= e_lfanew_field + 4) {
        // The field as a whole, and its lower half (as the cleaner reads it).
        const std::uint64_t e_lfanew = le32(scratch.data() + e_lfanew_field);
        for (const std::uint64_t pe : {e_lfanew, e_lfanew & 0xFFFF}) {
            if (!want(pe, pe_headers_span)) return std::nullopt;
            if (pe + entry_point_field + 4 > decoding.done()) continue;
            if (!want(le32(scratch.data() + pe + entry_point_field), entry_code_span)) return std::nullopt;
        }
    }
    // The bytes that tell an image at the end of a file longer than the
    // head: decoded on to them, as the pass decodes the file on its way to
    // the next header anyway.
    std::vector<std::uint8_t> footer;
    if (entered && !decoding.ended() && has_footer && footer_at >= limit && footer_at <= UINT32_MAX) {
        if (!decoding.on_to(footer_at, footer_span, footer)) return std::nullopt;
    }
    Sample sample;
    sample.ended = decoding.ended() || decoding.done() == static_cast<std::uint64_t>(length);
    sample.head = sample.ended ? decoding.done() : limit;
    sample.length = sample.ended ? static_cast<std::int64_t>(decoding.done()) : length;
    if (entered) {
        Decoded decoded(decoding, sample.length, footer_at, footer);
        sample.no_container = sniff_container(decoded) == ContainerKind::none;
        if (!sample.no_container) {
            wanted.emplace_back(0, std::min<std::uint64_t>(sniffed_bytes(), limit));
            if (has_footer && footer_at < limit) wanted.emplace_back(footer_at, std::min(footer_at + footer_span, limit));
        }
    }
    if (sample.no_container) footer.clear();
    // Joined where they overlap or touch, and cut where the file ended.
    std::sort(wanted.begin(), wanted.end());
    for (auto [from, to] : wanted) {
        to = std::min(to, decoding.done());
        if (from >= to) continue;
        if (!sample.pieces.empty() && from <= std::uint64_t{sample.pieces.back().from} + sample.pieces.back().length) {
            Sample::Piece& last = sample.pieces.back();
            const std::uint64_t end = std::max<std::uint64_t>(last.from + last.length, to);
            const std::uint64_t more = end - (last.from + last.length);
            sample.bytes.insert(sample.bytes.end(), scratch.begin() + static_cast<long>(last.from + last.length),
                                scratch.begin() + static_cast<long>(end));
            last.length += static_cast<std::uint32_t>(more);
            continue;
        }
        sample.pieces.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from),
                                 static_cast<std::uint32_t>(sample.bytes.size())});
        sample.bytes.insert(sample.bytes.end(), scratch.begin() + static_cast<long>(from),
                            scratch.begin() + static_cast<long>(to));
    }
    if (footer.size() == footer_span) {
        sample.pieces.push_back({static_cast<std::uint32_t>(footer_at), static_cast<std::uint32_t>(footer_span),
                                 static_cast<std::uint32_t>(sample.bytes.size())});
        sample.bytes.insert(sample.bytes.end(), footer.begin(), footer.end());
    }
    sample.bytes.shrink_to_fit();
    return sample;
}

}  // namespace dos::archives

namespace dos {

void sample_archives_for(std::size_t first, bool entered) {
    archives::first_bytes.store(std::min(first, Container::head_cap), std::memory_order_relaxed);
    archives::containers_entered.store(entered, std::memory_order_relaxed);
}

}  // namespace dos
