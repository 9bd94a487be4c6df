// The X side of a control's own picture path, over XCB: every request that
// can fail is checked on this connection alone, so a window that went away
// fails a Put and never reaches the process's other X users (GDK's handler).
#include "platform/window/XPicturePresenter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef DORIVAN_HAVE_XCB
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#endif

namespace platform {

namespace {
// Larger than any screen; keeps every size within X's 16-bit fields.
constexpr int kLargestSide = 16384;
}  // namespace

#ifdef DORIVAN_HAVE_XCB

struct XPicturePresenter::Impl {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    uint8_t depth = 0;
    bool ok = false;
    bool shmAllowed = true;
    bool shm = false;
    int width = 0, height = 0;
    // Shared memory: the segment the server reads from.
    xcb_shm_seg_t segment = 0;
    uint8_t* shared = nullptr;
    // Without it: the pictures go over the connection from here.
    std::vector<uint8_t> local;

    bool Check(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        if (error == nullptr) return true;
        std::free(error);
        return false;
    }

    void DropSegment() {
        if (shared == nullptr) return;
        xcb_shm_detach(connection, segment);
        // The detach has reached the server before the memory goes.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        shmdt(shared);
        shared = nullptr;
    }

    // A segment of `bytes`, attached by the server; false when the server
    // cannot share memory with this process (another machine, another user).
    bool MakeSegment(size_t bytes) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        segment = xcb_generate_id(connection);
        const bool attached = Check(xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 1));
        // Gone with its last user: this process and the server, however either ends.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(at);
            return false;
        }
        shared = static_cast<uint8_t*>(at);
        return true;
    }
};

XPicturePresenter::XPicturePresenter(const std::string& displayName, uint32_t window, bool sharedMemory)
    : impl(std::make_unique<Impl>()) {
    Impl& x = *impl;
    x.window = window;
    x.shmAllowed = sharedMemory;
    x.connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (xcb_connection_has_error(x.connection)) return;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, window), nullptr);
    if (geometry == nullptr) return;
    x.depth = geometry->depth;
    std::free(geometry);
    // The pictures' B, G, R, X bytes are the server's pixels as they stand:
    // 32 bits a pixel, least significant byte first.
    const xcb_setup_t* setup = xcb_get_setup(x.connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (x.depth != 24 && x.depth != 32)) return;
    bool formatFits = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == x.depth) formatFits = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
    if (!formatFits) return;
    x.gc = xcb_generate_id(x.connection);
    const uint32_t noExposures = 0;
    if (!x.Check(xcb_create_gc_checked(x.connection, x.gc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures))) return;
    if (sharedMemory) {
        xcb_shm_query_version_reply_t* version =
            xcb_shm_query_version_reply(x.connection, xcb_shm_query_version(x.connection), nullptr);
        x.shm = version != nullptr;
        std::free(version);
    }
    x.ok = true;
}

XPicturePresenter::~XPicturePresenter() {
    Impl& x = *impl;
    if (x.connection == nullptr) return;
    if (!xcb_connection_has_error(x.connection)) {
        x.DropSegment();
        if (x.gc != 0) xcb_free_gc(x.connection, x.gc);
        xcb_flush(x.connection);
    } else if (x.shared != nullptr) {
        shmdt(x.shared);
    }
    xcb_disconnect(x.connection);
}

bool XPicturePresenter::Ok() const { return impl->ok; }
bool XPicturePresenter::SharedMemory() const { return impl->ok && impl->shm; }
int XPicturePresenter::Stride() const { return impl->width * 4; }

uint8_t* XPicturePresenter::Buffer(int width, int height) {
    Impl& x = *impl;
    if (!x.ok || width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) return nullptr;
    if (width == x.width && height == x.height) return x.shm ? x.shared : x.local.data();
    const size_t bytes = static_cast<size_t>(width) * 4 * static_cast<size_t>(height);
    x.width = x.height = 0;
    if (x.shm) {
        x.DropSegment();
        // A server that cannot attach the memory gets the pictures over the connection.
        if (!x.MakeSegment(bytes)) x.shm = false;
    }
    if (!x.shm) {
        x.local.assign(bytes, 0);
        x.local.shrink_to_fit();
    }
    x.width = width;
    x.height = height;
    return x.shm ? x.shared : x.local.data();
}

bool XPicturePresenter::Put() {
    Impl& x = *impl;
    if (!x.ok || x.width == 0 || xcb_connection_has_error(x.connection)) return false;
    uint8_t* pixels = x.shm ? x.shared : x.local.data();
    const size_t stride = static_cast<size_t>(x.width) * 4;
    // A window with an alpha channel shows what lies below where X is not 0xFF.
    if (x.depth == 32)
        for (size_t at = 3, end = stride * static_cast<size_t>(x.height); at < end; at += 4) pixels[at] = 0xFF;
    const auto width = static_cast<uint16_t>(x.width), height = static_cast<uint16_t>(x.height);
    if (x.shm)
        return x.Check(xcb_shm_put_image_checked(x.connection, x.window, x.gc, width, height, 0, 0, width, height, 0,
                                                 0, x.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, x.segment, 0));
    // Over the connection, in pieces of whole rows that fit one request.
    const size_t largestRequest = static_cast<size_t>(xcb_get_maximum_request_length(x.connection)) * 4;
    const size_t header = 24;
    const size_t rowsPerPiece = largestRequest > header + stride ? (largestRequest - header) / stride : 1;
    bool put = true;
    for (size_t row = 0; row < static_cast<size_t>(x.height); row += rowsPerPiece) {
        const size_t rows = std::min(rowsPerPiece, static_cast<size_t>(x.height) - row);
        const xcb_void_cookie_t cookie = xcb_put_image_checked(
            x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, x.window, x.gc, width, static_cast<uint16_t>(rows), 0,
            static_cast<int16_t>(row), 0, x.depth, static_cast<uint32_t>(rows * stride), pixels + row * stride);
        put = x.Check(cookie) && put;
    }
    return put;
}

#else  // without XCB no picture reaches a window this way

struct XPicturePresenter::Impl {};
XPicturePresenter::XPicturePresenter(const std::string&, uint32_t, bool) : impl(std::make_unique<Impl>()) {}
XPicturePresenter::~XPicturePresenter() = default;
bool XPicturePresenter::Ok() const { return false; }
bool XPicturePresenter::SharedMemory() const { return false; }
int XPicturePresenter::Stride() const { return 0; }
uint8_t* XPicturePresenter::Buffer(int, int) { return nullptr; }
bool XPicturePresenter::Put() { return false; }

#endif

}  // namespace platform
