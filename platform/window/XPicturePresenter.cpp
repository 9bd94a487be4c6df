// The X side of a control's own picture path, over XCB. A process's
// presenters on one display share one connection; every request of theirs
// that can fail is checked (or its error discarded) by the presenter that
// made it, so one window's going reaches neither another presenter nor the
// process's other X users (GDK's handler). A connection the server ends (a
// KillClient, a server reset) is replaced: each presenter on it moves to the
// new one with its window and its picture.
//
// Shared memory goes to the server as a descriptor (MIT-SHM 1.2) where it
// can, so that it ends with its last user however the process ends; an older
// server gets a System V segment marked for removal before the server
// attaches it (Linux lets a removed segment be attached), never one that a
// kill would leave behind.
#include "platform/window/XPicturePresenter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#ifdef DORIVAN_HAVE_XCB
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#endif

namespace platform {

namespace {
// Larger than any screen; keeps every size within X's 16-bit fields.
constexpr int kLargestSide = 16384;
// A picture put over a connection is large (a 480 x 270 one is half a
// megabyte), and a connection holds only what its socket's buffer takes: the
// writer waits for the server to read the rest, and on a loaded machine each
// such wait costs both sides a turn for a core. Without shared memory a
// process's presenters on a display therefore spread over a few connections,
// at most this many however many presenters there are, and every connection
// asks for a buffer that takes whole pictures (the system may grant less).
constexpr size_t kPlainConnections = 8;
constexpr int kSendBufferBytes = 4 << 20;
// A presenter whose connection broke tries a new one at most this often: a
// server that is gone refuses every try, and a picture comes every few
// milliseconds.
constexpr std::chrono::milliseconds kReconnectPause{1000};
std::atomic<int> openConnections{0};
}  // namespace

int XPicturePresenter::OpenConnections() { return openConnections.load(); }

#ifdef DORIVAN_HAVE_XCB

namespace {

// One X connection of the process's presenters on one display, and what
// its server offers.
struct SharedDisplay {
    xcb_connection_t* connection = nullptr;
    bool local = false;       // a socket of this machine: memory can be shared
    bool shm = false;         // the server has MIT-SHM
    bool passMemory = false;  // ... and takes memory as a descriptor (1.2)
    size_t largestRequest = 0;
    // One presenter at a time writes its picture over the connection:
    // sixteen writing at once contend inside XCB (which wakes every waiting
    // writer as each write ends) for about a third more CPU a picture
    // (bench/x_picture_put.cpp). Outcomes are awaited outside this lock, so
    // the presenters' round trips still overlap.
    std::mutex sending;

    explicit SharedDisplay(const std::string& name) {
        ++openConnections;
        connection = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
        if (xcb_connection_has_error(connection)) return;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        local = getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address), &length) ==
                    0 &&
                address.ss_family == AF_UNIX;
        // Asking a server without the extension for its version ends the
        // connection: ask whether it is there first.
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
        if (local && extension != nullptr && extension->present) {
            xcb_shm_query_version_reply_t* version =
                xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
            if (version != nullptr) {
                shm = true;
                passMemory = version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);
                std::free(version);
            }
        }
        largestRequest = static_cast<size_t>(xcb_get_maximum_request_length(connection)) * 4;
        setsockopt(xcb_get_file_descriptor(connection), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes,
                   sizeof kSendBufferBytes);
    }
    ~SharedDisplay() {
        xcb_disconnect(connection);
        --openConnections;
    }
    SharedDisplay(const SharedDisplay&) = delete;
    SharedDisplay& operator=(const SharedDisplay&) = delete;
    bool Broken() const { return xcb_connection_has_error(connection) != 0; }
};

std::mutex displaysLock;
// Per display, the process's connections: the first serves every presenter
// that shares memory with the server; the plain puts spread over all.
std::map<std::string, std::vector<std::weak_ptr<SharedDisplay>>>& Displays() {
    static auto* displays = new std::map<std::string, std::vector<std::weak_ptr<SharedDisplay>>>;
    return *displays;
}

// A connection to `name` for a presenter, made when none fits (a broken one
// is replaced; presenters still on it keep it until they go).
std::shared_ptr<SharedDisplay> Connect(const std::string& name, XPicturePresenter::Transfer transfer) {
    std::lock_guard guard(displaysLock);
    auto& slots = Displays()[name];
    slots.resize(kPlainConnections);
    bool plain = false;
    {
        std::shared_ptr<SharedDisplay> first = slots[0].lock();
        if (first == nullptr || first->Broken()) {
            first = std::make_shared<SharedDisplay>(name);
            slots[0] = first;
        }
        if (first->Broken()) return first;
        plain = !first->shm || transfer == XPicturePresenter::Transfer::Connection;
        if (!plain) return first;
    }
    // The open connection with the fewest presenters, or a new one while
    // every open connection has some and fewer than the most are open.
    std::shared_ptr<SharedDisplay> least;
    long leastUsers = 0;
    size_t free = kPlainConnections;
    for (size_t i = 0; i < kPlainConnections; ++i) {
        std::shared_ptr<SharedDisplay> open = slots[i].lock();
        if (open == nullptr || open->Broken()) {
            if (free == kPlainConnections) free = i;
            continue;
        }
        const long users = open.use_count() - 1;
        if (least == nullptr || users < leastUsers) {
            least = std::move(open);
            leastUsers = users;
        }
    }
    if (least != nullptr && (leastUsers == 0 || free == kPlainConnections)) return least;
    auto made = std::make_shared<SharedDisplay>(name);
    slots[free] = made;
    return made;
}

// Nobody waits for this request's outcome; its error, if any, is dropped
// here rather than left to the connection's event queue.
void Discard(xcb_connection_t* connection, xcb_void_cookie_t cookie) { xcb_discard_reply(connection, cookie.sequence); }

}  // namespace

struct XPicturePresenter::Impl {
    enum class Memory { None, Passed, Segment };

    std::string displayName;
    Transfer transfer = Transfer::Any;
    std::shared_ptr<SharedDisplay> display;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    // The connection broke and no new one took its place yet.
    bool disconnected = false;
    std::chrono::steady_clock::time_point lastReconnect{};
    xcb_gcontext_t gc = 0;
    uint8_t depth = 0;
    bool ok = false;
    const char* problem = "not set up";
    // The kinds of memory still worth trying: a server that refused one is not asked again.
    bool tryPassed = false, trySegment = false;
    Memory memory = Memory::None;
    int width = 0, height = 0;
    // Shared memory: what the server reads from.
    xcb_shm_seg_t segment = 0;
    uint8_t* shared = nullptr;
    size_t sharedBytes = 0;
    // Without it: the pictures go over the connection from here, in pieces.
    std::vector<uint8_t> local;
    std::vector<xcb_void_cookie_t> pieces;

    bool Check(xcb_void_cookie_t cookie) {
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        // A broken connection answers no request, and reports no error either.
        if (error == nullptr) return !xcb_connection_has_error(connection);
        std::free(error);
        return false;
    }

    uint8_t* Pixels() { return memory != Memory::None ? shared : local.data(); }

    // Lets go of the memory on this side only: the server has dropped its
    // side with the connection.
    void ForgetMemory() {
        if (memory == Memory::Passed) munmap(shared, sharedBytes);
        else if (memory == Memory::Segment) shmdt(shared);
        shared = nullptr;
        sharedBytes = 0;
        memory = Memory::None;
    }

    void DropMemory() {
        if (shared == nullptr) return;
        // The server keeps its own mapping until it has taken the detach;
        // the last Put was waited for, so it reads nothing more.
        Discard(connection, xcb_shm_detach_checked(connection, segment));
        xcb_flush(connection);
        if (memory == Memory::Passed) munmap(shared, sharedBytes);
        else shmdt(shared);
        shared = nullptr;
        sharedBytes = 0;
        memory = Memory::None;
    }

    // Memory of `bytes` passed to the server as a descriptor.
    bool PassMemory(size_t bytes) {
        const int fd = memfd_create("dorivan-picture", MFD_CLOEXEC);
        if (fd < 0) return false;
        void* at = ftruncate(fd, static_cast<off_t>(bytes)) == 0
                       ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
        if (at == MAP_FAILED) {
            close(fd);
            return false;
        }
        segment = xcb_generate_id(connection);
        // XCB closes the descriptor once it is sent.
        if (!Check(xcb_shm_attach_fd_checked(connection, segment, fd, 1))) {
            munmap(at, bytes);
            return false;
        }
        shared = static_cast<uint8_t*>(at);
        sharedBytes = bytes;
        memory = Memory::Passed;
        return true;
    }

    // A System V segment of `bytes`, removed (gone with its last user)
    // before the server attaches it: a kill at any moment after the removal
    // leaves nothing, and the moment before it is two system calls long.
    bool MakeSegment(size_t bytes) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* at = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        if (at == reinterpret_cast<void*>(-1)) return false;
        segment = xcb_generate_id(connection);
        if (!Check(xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 1))) {
            shmdt(at);
            return false;
        }
        shared = static_cast<uint8_t*>(at);
        sharedBytes = bytes;
        memory = Memory::Segment;
        return true;
    }

    void Setup(const std::string& name, uint32_t target, Transfer how) {
        displayName = name;
        window = target;
        transfer = how;
        Attach();
    }

    // Takes the display's connection (a new one when the last broke) and
    // checks the window on it.
    void Attach() {
        ok = false;
        display = Connect(displayName, transfer);
        connection = display->connection;
        disconnected = display->Broken();
        if (disconnected) {
            problem = "cannot reach the X display";
            return;
        }
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        if (geometry == nullptr) {
            problem = "no such X window";
            return;
        }
        depth = geometry->depth;
        std::free(geometry);
        // The pictures' B, G, R, X bytes are the server's pixels as they stand:
        // 32 bits a pixel, least significant byte first.
        problem = "the window's pixels are not 32 bits of B, G, R, X";
        const xcb_setup_t* setup = xcb_get_setup(connection);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32)) return;
        bool formatFits = false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
            if (it.data->depth == depth) formatFits = it.data->bits_per_pixel == 32 && it.data->scanline_pad == 32;
        if (!formatFits) return;
        gc = xcb_generate_id(connection);
        const uint32_t noExposures = 0;
        if (!Check(xcb_create_gc_checked(connection, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures))) {
            gc = 0;
            problem = "no such X window";
            return;
        }
        tryPassed = display->shm && display->passMemory && transfer == Transfer::Any;
        trySegment = display->shm && transfer != Transfer::Connection;
        problem = "";
        ok = true;
    }

    // A buffer of newWidth x newHeight, in shared memory where it can be.
    void MakeBuffer(int newWidth, int newHeight);
    // True when the presenter has a working connection, after moving to a
    // new one if its own broke (tried at most once per kReconnectPause).
    bool Reconnect();
    bool PutOnce();
};

XPicturePresenter::XPicturePresenter(const std::string& displayName, uint32_t window, bool sharedMemory)
    : XPicturePresenter(displayName, window, sharedMemory ? Transfer::Any : Transfer::Connection) {}

XPicturePresenter::XPicturePresenter(const std::string& displayName, uint32_t window, Transfer transfer)
    : impl(std::make_unique<Impl>()) {
    impl->Setup(displayName, window, transfer);
}

XPicturePresenter::~XPicturePresenter() {
    Impl& x = *impl;
    if (x.connection == nullptr) return;
    if (x.display->Broken()) {
        x.ForgetMemory();
        return;
    }
    x.DropMemory();
    if (x.gc != 0) Discard(x.connection, xcb_free_gc_checked(x.connection, x.gc));
    xcb_flush(x.connection);
}

bool XPicturePresenter::Ok() const { return impl->ok; }
const char* XPicturePresenter::Problem() const { return impl->problem; }
bool XPicturePresenter::SharedMemory() const {
    return impl->ok && (impl->memory != Impl::Memory::None || (impl->width == 0 && impl->trySegment));
}
bool XPicturePresenter::PassedMemory() const {
    return impl->ok && (impl->memory == Impl::Memory::Passed || (impl->width == 0 && impl->tryPassed));
}
int XPicturePresenter::Stride() const { return impl->width * 4; }

void XPicturePresenter::Impl::MakeBuffer(int newWidth, int newHeight) {
    const size_t bytes = static_cast<size_t>(newWidth) * 4 * static_cast<size_t>(newHeight);
    width = height = 0;
    DropMemory();
    // A server that cannot take one kind of memory is not asked for it again.
    if (tryPassed && !PassMemory(bytes)) tryPassed = false;
    if (memory == Memory::None && trySegment && !MakeSegment(bytes)) trySegment = false;
    if (memory == Memory::None) {
        local.assign(bytes, 0);
        local.shrink_to_fit();
        const size_t stride = static_cast<size_t>(newWidth) * 4, header = 24;
        const size_t largest = display->largestRequest;
        const size_t rowsPerPiece = largest > header + stride ? (largest - header) / stride : 1;
        pieces.assign((static_cast<size_t>(newHeight) + rowsPerPiece - 1) / rowsPerPiece, xcb_void_cookie_t{});
    } else {
        local = {};
        pieces = {};
    }
    width = newWidth;
    height = newHeight;
}

bool XPicturePresenter::Impl::Reconnect() {
    if (!disconnected && (!ok || !display->Broken())) return ok;
    const auto now = std::chrono::steady_clock::now();
    if (lastReconnect != std::chrono::steady_clock::time_point{} && now - lastReconnect < kReconnectPause)
        return false;
    lastReconnect = now;
    // The picture in the buffer goes with the presenter: the caller may have
    // filled it and not yet put it.
    const int keptWidth = width, keptHeight = height;
    std::vector<uint8_t> picture;
    if (keptWidth > 0) {
        const uint8_t* pixels = Pixels();
        picture.assign(pixels, pixels + static_cast<size_t>(keptWidth) * 4 * static_cast<size_t>(keptHeight));
    }
    // What the old connection held at the server went with it.
    ForgetMemory();
    local = {};
    pieces = {};
    width = height = 0;
    gc = 0;
    Attach();
    if (!ok) return false;
    if (keptWidth > 0) {
        MakeBuffer(keptWidth, keptHeight);
        std::memcpy(Pixels(), picture.data(), picture.size());
    }
    return true;
}

uint8_t* XPicturePresenter::Buffer(int width, int height) {
    Impl& x = *impl;
    x.Reconnect();
    if (!x.ok || width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) return nullptr;
    if (width != x.width || height != x.height) x.MakeBuffer(width, height);
    return x.Pixels();
}

bool XPicturePresenter::Put() {
    Impl& x = *impl;
    if (!x.Reconnect() || x.width == 0) return false;
    // A connection that breaks during the put is replaced, and the picture
    // put again over the new one.
    if (x.PutOnce()) return true;
    return x.display->Broken() && x.Reconnect() && x.PutOnce();
}

bool XPicturePresenter::Impl::PutOnce() {
    Impl& x = *this;
    const bool sharing = x.memory != Impl::Memory::None;
    uint8_t* pixels = sharing ? x.shared : x.local.data();
    const size_t stride = static_cast<size_t>(x.width) * 4;
    // A window with an alpha channel shows what lies below where X is not 0xFF.
    if (x.depth == 32)
        for (size_t at = 3, end = stride * static_cast<size_t>(x.height); at < end; at += 4) pixels[at] = 0xFF;
    const auto width = static_cast<uint16_t>(x.width), height = static_cast<uint16_t>(x.height);
    if (sharing)
        return x.Check(xcb_shm_put_image_checked(x.connection, x.window, x.gc, width, height, 0, 0, width, height, 0,
                                                 0, x.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, x.segment, 0));
    // Over the connection, in pieces of whole rows that each fit one request;
    // all are sent before the first answer is awaited, so a picture costs
    // one round trip however many pieces it takes.
    const size_t rows = static_cast<size_t>(x.height);
    const size_t rowsPerPiece = (rows + x.pieces.size() - 1) / x.pieces.size();
    size_t count = 0;
    {
        std::lock_guard guard(x.display->sending);
        for (size_t row = 0; row < rows; row += rowsPerPiece) {
            const size_t take = std::min(rowsPerPiece, rows - row);
            x.pieces[count++] = xcb_put_image_checked(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, x.window, x.gc, width,
                                                      static_cast<uint16_t>(take), 0, static_cast<int16_t>(row), 0,
                                                      x.depth, static_cast<uint32_t>(take * stride),
                                                      pixels + row * stride);
        }
    }
    bool put = true;
    while (count > 0) put = x.Check(x.pieces[--count]) && put;
    return put;
}

#else  // without XCB no picture reaches a window this way

struct XPicturePresenter::Impl {};
XPicturePresenter::XPicturePresenter(const std::string&, uint32_t, bool) : impl(std::make_unique<Impl>()) {}
XPicturePresenter::XPicturePresenter(const std::string&, uint32_t, Transfer) : impl(std::make_unique<Impl>()) {}
XPicturePresenter::~XPicturePresenter() = default;
bool XPicturePresenter::Ok() const { return false; }
const char* XPicturePresenter::Problem() const { return "built without XCB"; }
bool XPicturePresenter::SharedMemory() const { return false; }
bool XPicturePresenter::PassedMemory() const { return false; }
int XPicturePresenter::Stride() const { return 0; }
uint8_t* XPicturePresenter::Buffer(int, int) { return nullptr; }
bool XPicturePresenter::Put() { return false; }

#endif

}  // namespace platform
