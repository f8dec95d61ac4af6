// SHA-256 through libcrypto's digest interface, over positioned reads of 64 KiB.
#include "dos/file_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>

namespace dos {
namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using Buffer = std::array<std::uint8_t, 64 * 1024>;

// The thread's buffer, made at its first digest (a buffer in each thread's
// own storage would be cleared, page by page, as every worker starts).
Buffer* thread_buffer() {
    // Lives until the thread ends, so later digests on it reuse the same memory; a read_at that
    // itself ran a digest would overwrite the piece being read.
    static thread_local std::unique_ptr<Buffer> buffer;
    // Without parentheses after Buffer the bytes stay uninitialised; a failed allocation leaves
    // null, and the next call tries again.
    if (buffer == nullptr) buffer.reset(new (std::nothrow) Buffer);
    return buffer.get();
}

template <typename ReadAt>
std::string digest(std::int64_t length, ReadAt read_at) {
    // Length 0 passes: the loop is skipped and the result is the digest of no bytes, not "".
    if (length < 0) return {};
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    Buffer* const buffer = thread_buffer();
    if (buffer == nullptr) return {};
    for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(length);) {
        // A length of 150000 goes in pieces of 65536, 65536 and 18928.
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer->size(), static_cast<std::uint64_t>(length) - at));
        // All count bytes are hashed, so read_at must fill them all or return false.
        if (!read_at(at, buffer->data(), count) || EVP_DigestUpdate(context.get(), buffer->data(), count) != 1) return {};
        at += count;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), sum.data(), &size) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Only the size bytes that the final call reported, 32 for SHA-256, giving 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: 0xa7 becomes "a7".
        text += hex[sum[i] >> 4];
        text += hex[sum[i] & 15];
    }
    return text;
}

}  // namespace

// The length is taken once, before the first read; bytes appended later are not hashed.
std::string file_sha256(int handle) {
    return digest(file_length(handle), [handle](std::uint64_t at, void* buffer, std::size_t count) {
        return read_exact_at(handle, at, buffer, count);
    });
}

std::string file_sha256(Stream* stream) {
    return digest(stream_length(stream), [stream](std::uint64_t at, void* buffer, std::size_t count) {
        return stream_read_at(stream, at, buffer, count);
    });
}

}  // namespace dos
