// How a disk image is read: raw over its ByteReader, or through the
// library's own readers of EWF, VMDK, VHD and split raw images (see
// image_files.cpp for which, by its first bytes and its name).
#include <tsk/libtsk.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/seam.h"
#include "containers/image_internal.h"

namespace dos::images {

using detail::seam_fails;

// ---- the image: raw over a ByteReader, or through the library's readers --------

// Counted here (image_internal.h), per thread: each opening of an image is
// read by one thread at a time, and its reads are the ones that thread made.
std::uint64_t& failed_reads() {
    thread_local std::uint64_t count = 0;
    return count;
}


// The raw route: the library's image record, followed by the reader. The
// library fills the record's head and keeps its read cache in it.
struct ExternalImage {
    TSK_IMG_INFO info;
    ByteReader* bytes;
};
static_assert(offsetof(ExternalImage, info) == 0);

// Reads all that was asked unless the end or an error comes first: a read of
// the host may move fewer bytes than asked, and the library takes a short
// read inside the image as damage.
ssize_t read_external(TSK_IMG_INFO* img, TSK_OFF_T offset, char* buffer, size_t count) {
    ByteReader& bytes = *reinterpret_cast<ExternalImage*>(img)->bytes;
    size_t done = 0;
    while (done < count) {
        const long got = bytes.read_at(static_cast<std::uint64_t>(offset) + done, buffer + done, count - done);
        if (got < 0) {
            ++failed_reads();
            tsk_error_set_errno(TSK_ERR_IMG_READ);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

void close_external(TSK_IMG_INFO* img) { std::free(img); }

void stat_external(TSK_IMG_INFO*, FILE*) {}

TSK_IMG_INFO* open_external(ByteReader& bytes) {
    const std::int64_t size = bytes.size();
    if (size <= 0) return nullptr;
    // The record holds the library's 2 MiB read cache: allocated, not on the stack.
    auto* image = static_cast<ExternalImage*>(std::calloc(1, sizeof(ExternalImage)));
    if (image == nullptr) return nullptr;
    image->bytes = &bytes;
    TSK_IMG_INFO* info = tsk_img_open_external(image, size, 512, read_external, close_external, stat_external);
    if (info == nullptr) std::free(image);
    return info;
}

// The library's own readers, each read asked of the seam first: the original
// read function of every image opened so, to call once the seam lets it.
using ImageRead = ssize_t (*)(TSK_IMG_INFO*, TSK_OFF_T, char*, size_t);
using ImageClose = void (*)(TSK_IMG_INFO*);
struct Wrapped {
    TSK_IMG_INFO* image;
    ImageRead read;
    ImageClose close;
};
// The table of every image opened so, shared by the openings of any thread.
// Never destroyed: images still open at exit are closed by the destructors
// of other statics, which may run after this one's would.
struct WrappedImages {
    std::mutex lock;
    std::vector<Wrapped> images;
};
WrappedImages& wrapped_images() {
    static auto* table = new WrappedImages;
    return *table;
}

void keep_wrapped(const Wrapped& w) {
    WrappedImages& table = wrapped_images();
    const std::lock_guard<std::mutex> hold(table.lock);
    table.images.push_back(w);
}

ImageRead original_read(TSK_IMG_INFO* image) {
    WrappedImages& table = wrapped_images();
    const std::lock_guard<std::mutex> hold(table.lock);
    for (const Wrapped& w : table.images)
        if (w.image == image) return w.read;
    return nullptr;
}

ssize_t read_through_seam(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t count) {
    const ImageRead read = original_read(image);
    const fault::Verdict verdict = fault::check(fault::Op::read);
    if (read == nullptr || verdict == fault::Verdict::fail) {
        ++failed_reads();
        tsk_error_set_errno(TSK_ERR_IMG_READ);
        return -1;
    }
    if (verdict == fault::Verdict::shorten && count > 1) count /= 2;
    const ssize_t got = read(image, offset, buffer, count);
    if (got < 0) ++failed_reads();
    return got;
}

void close_through_seam(TSK_IMG_INFO* image) {
    ImageClose close = nullptr;
    {
        WrappedImages& table = wrapped_images();
        const std::lock_guard<std::mutex> hold(table.lock);
        auto at = std::find_if(table.images.begin(), table.images.end(),
                               [&](const Wrapped& w) { return w.image == image; });
        if (at == table.images.end()) return;
        close = at->close;
        table.images.erase(at);
    }
    close(image);
}

struct ImgCloser {
    void operator()(TSK_IMG_INFO* image) const { tsk_img_close(image); }
};

// The library is told the format its first bytes showed: its own detection
// tries every reader in turn, and those that fail leak what they allocated.
TSK_IMG_INFO* open_by_name(const std::string& host_path, TSK_IMG_TYPE_ENUM type) {
    if (seam_fails(fault::Op::open)) return nullptr;
    // Owned until it is wrapped: an image whose wrapping finds no memory is
    // closed, its descriptor with it.
    std::unique_ptr<TSK_IMG_INFO, ImgCloser> image(tsk_img_open_utf8_sing(host_path.c_str(), type, 0));
    if (!image) return nullptr;
    keep_wrapped(Wrapped{image.get(), image->read, image->close});
    image->read = read_through_seam;
    image->close = close_through_seam;
    return image.release();
}

bool starts_with(const std::vector<char>& head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<char> read_some(ByteReader& bytes, std::uint64_t offset, std::size_t count) {
    std::vector<char> out(count);
    const long got = bytes.read_at(offset, out.data(), count);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}


ImageRoute image_route(ByteReader& bytes, std::string_view host_path) {
    if (host_path.empty()) return ImageRoute::raw;
    const std::vector<char> head = read_some(bytes, 0, 64);
    if (starts_with(head, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8))) return ImageRoute::ewf;
    if (starts_with(head, "KDMV") || starts_with(head, "# Disk DescriptorFile")) return ImageRoute::vmdk;
    const std::int64_t size = bytes.size();
    if (size >= static_cast<std::int64_t>(footer_back)) {
        // A fixed VHD is the raw disk and this footer; a dynamic one has a
        // copy of it at the start too.
        const std::vector<char> footer =
            read_some(bytes, static_cast<std::uint64_t>(size) - footer_back, footer_span);
        if (starts_with(footer, "conectix") || starts_with(head, "conectix")) return ImageRoute::vhd;
    }
    if (ends_with(host_path, ".001") || ends_with(host_path, ".aa")) return ImageRoute::split_raw;
    return ImageRoute::raw;
}

TSK_IMG_INFO* open_tsk_image(ByteReader& bytes, const std::string& host_path, ImageRoute route) {
    switch (route) {
    case ImageRoute::raw: return open_external(bytes);
    case ImageRoute::ewf: return open_by_name(host_path, TSK_IMG_TYPE_EWF_EWF);
    case ImageRoute::vmdk: return open_by_name(host_path, TSK_IMG_TYPE_VMDK_VMDK);
    case ImageRoute::vhd: return open_by_name(host_path, TSK_IMG_TYPE_VHD_VHD);
    // One segment given, the library finds the others by their names.
    case ImageRoute::split_raw: return open_by_name(host_path, TSK_IMG_TYPE_RAW);
    }
    return nullptr;
}

}  // namespace dos::images
