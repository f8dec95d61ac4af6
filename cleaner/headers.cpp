/*
 * Fills a file's header copies from wherever its bytes are: an image in memory, the buffered head,
 * a worker's stream or an open handle. read_at makes that choice for both header readers.
 * read_pe_headers must succeed first, since read_optional_and_sections takes its offsets and
 * section count from what that call stored.
 */
#include "headers.h"

#include <algorithm>
#include <cstring>

#include "dos/dos_files.h"

namespace dervane {

ByteSource memory_source(std::span<const std::uint8_t> image) {
    ByteSource source;
    source.image = image;
    return source;
}

namespace {

// Subtracts once position is known to lie inside, because position + count could wrap.
bool copy_from(std::span<const std::uint8_t> bytes, std::uint64_t position, std::uint8_t* out, std::size_t count) {
    if (position > bytes.size() || bytes.size() - position < count) return false;
    if (count > 0) std::memcpy(out, bytes.data() + position, count);
    return true;
}

}  // namespace

bool read_at(const ByteSource& source, std::uint64_t position, std::uint8_t* out, std::size_t count) {
    // Nothing to read is never short, wherever it starts: a file without
    // sections has no table to read, also when it ends before the table's place.
    if (count == 0) return true;
    if (source.handle == dos::invalid_handle && source.stream == nullptr)
        return copy_from(source.image, position, out, count);
    // The head is the whole file here, so a range past it fails without a system call. A full head
    // cannot show where the file ends.
    if (source.head.size() < head_capacity && source.head_ends_file) return copy_from(source.head, position, out, count);
    // A range straddling the head's end is read whole from the file: with 4096 bytes held, 24
    // bytes at 4090 find only 6.
    if (position <= source.head.size() && source.head.size() - position >= count)
        return copy_from(source.head, position, out, count);
    if (source.stream != nullptr) return dos::stream_read_at(source.stream, position, out, count);
    return dos::read_exact_at(source.handle, position, out, count);
}

std::int64_t source_length(const ByteSource& source) {
    if (source.handle == dos::invalid_handle && source.stream == nullptr)
        return static_cast<std::int64_t>(source.image.size());
    if (source.head.size() < head_capacity && source.head_ends_file) return static_cast<std::int64_t>(source.head.size());
    if (source.stream != nullptr) return dos::stream_length(source.stream);
    return dos::file_length(source.handle);
}

bool read_pe_headers(const ByteSource& source, Headers& headers) {
    // Callers reuse one Headers for many files, so the previous file's values go before any read
    // can fail.
    headers.e_lfanew = 0;
    headers.file_header.fill(0);
    std::uint8_t field[2] = {};
    if (!read_at(source, pe::e_lfanew_offset, field, sizeof field)) return false;
    headers.e_lfanew = pe::get_u16(field);
    std::uint8_t signature[pe::pe_signature_size] = {};
    if (!read_at(source, headers.e_lfanew, signature, sizeof signature)) return false;
    if (!std::equal(std::begin(signature), std::end(signature), std::begin(pe::pe_signature))) return false;
    return read_at(source, std::uint64_t{headers.e_lfanew} + pe::file_header_offset, headers.file_header.data(),
                   headers.file_header.size());
}

bool read_optional_and_sections(const ByteSource& source, Headers& headers) {
    if (!read_at(source, std::uint64_t{headers.e_lfanew} + pe::optional_header_offset,
                 headers.optional_header.data(), headers.optional_header.size()))
        return false;
    const unsigned sections = headers.number_of_sections();
    // The count comes from the file and sizes the read below, so it is bounded first to stay
    // within section_table.
    if (sections > pe::max_sections) return false;
    headers.section_table.fill(0);
    return read_at(source, std::uint64_t{headers.e_lfanew} + pe::section_table_offset, headers.section_table.data(),
                   sections * pe::section_header_size);
}

}  // namespace dervane
