// The display program's control host. The page's script (page/ControlBridge.js)
// reaches it with synchronous requests on the program's URI scheme: the
// script blocks until the answer comes, so member reads, writes and calls
// return the control's own value, as script on a browser's controls did.
// Controls run on this (the GTK) thread; their events go back to the page as
// arguments of a page function, never as script text.
#include "display/VantrelControls.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/Json.h"
#include "display/ControlPresenter.h"
#include "display/PageAddress.h"
#include "display/PageResource.h"
#include "display/PageSettings.h"
#include "platform/system/Debug.h"
#include "platform/com/Variant.h"
#include "platform/window/NativeWindowGtk.h"
#include "platform/window/XPictureWindowsGtk.h"

namespace display {

namespace {

using namespace platform::com;

constexpr const char* kScheme = "dorivan-control";
// How the view names the origin of a local page's requests.
constexpr const char* kLocalOrigin = "file://";
// Event numbers asked for their names when a control is made.
constexpr DISPID kLastEventId = 255;
// Controls' window messages are served this often; their pictures reach the
// screen from their own presenter threads.
constexpr guint kServeIntervalMs = 10;
// The view hands the page's requests to this thread at G_PRIORITY_HIGH_IDLE.
// The controls' own work here (serving their messages, handing their events
// to the page) runs at that priority too, never above it: on a busy machine
// the loop finds that work due at nearly every turn, and a request the page
// waits for would otherwise wait for a turn in which none of it is.
constexpr int kControlWorkPriority = G_PRIORITY_HIGH_IDLE;

// The page's elements of a control class keep their own box (as a plugin's
// did) unless the page says otherwise.
// Hit testing finds them wherever they are shown, which tells where the
// page shows their pictures, even under page style that lets pointer
// events through (the pictures' windows take the pointer there anyway).
constexpr const char* kControlStyle = "object[classid] { display: inline-block; pointer-events: auto !important; }";

// Runs in the page's main world with the events since the last delivery as
// arguments, in the order fired: dictionaries by position, as the view hands
// over dictionaries, not lists. A document that is no local page (the page
// went elsewhere while the call was on its way) gets nothing.
constexpr const char* kFireBody =
    "if (location.protocol !== 'file:') return;\n"
    "const fire = typeof __dorivanControlEvent === 'function' ? __dorivanControlEvent : null;\n"
    "for (let e = 0; fire && e < count; ++e) {\n"
    "    const event = events[String(e)];\n"
    "    const list = [];\n"
    "    for (let i = 0; i < event.count; ++i) list.push(event.values[String(i)]);\n"
    "    fire(event.handle, event.name, list);\n"
    "}";

// A control's value as the page receives an event's argument.
GVariant* PageValueOf(const Variant& value) {
    switch (value.GetKind()) {
        case Variant::Kind::Bool: {
            bool on = false;
            value.ToBool(on);
            return g_variant_new_boolean(on);
        }
        case Variant::Kind::Text: return g_variant_new_string(ValidUtf8(value.Text()).c_str());
        case Variant::Kind::ULong: {
            uint32_t number = 0;
            value.ToULong(number);
            return g_variant_new_uint32(number);
        }
        case Variant::Kind::Float:
        case Variant::Kind::Double: {
            double number = 0;
            value.ToDouble(number);
            return g_variant_new_double(number);
        }
        case Variant::Kind::Empty: return g_variant_new_string("");
        default: {
            int32_t number = 0;
            value.ToLong(number);
            return g_variant_new_int32(number);
        }
    }
}

// One call of the page with events on its way; its serial tells an answer
// from a call given up since.
struct EventCall {
    CVantrelControls* host;
    uint64_t serial;
};

}  // namespace

// Hands a control's events to the host; owned by the hosted control.
class CVantrelControls::Sink final : public IDispatch {
public:
    Sink(CVantrelControls& host, uint32_t handle) : host(host), handle(handle) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = iid == IID_IDispatch || iid == IID_IUnknown ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetIDOfName(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, uint32_t, std::span<const Variant> arguments, Variant*) override {
        host.Deliver(handle, id, arguments);
        return S_OK;
    }

private:
    CVantrelControls& host;
    const uint32_t handle;
};

struct CVantrelControls::Hosted {
    CVantrelControls* host = nullptr;
    uint32_t handle = 0;
    IDispatch* control = nullptr;
    IControlWindow* site = nullptr;  // null for a control without a picture
    IControlInfo* info = nullptr;
    IConnectionPoint* point = nullptr;
    uint32_t cookie = 0;
    std::unique_ptr<Sink> sink;
    // The native X window over the element's box: the control's presenter
    // puts its pictures there, and the X server keeps them inside its shape
    // (what the page shows of the element) and under the windows of the
    // controls the page shows above it.
    GtkWidget* surface = nullptr;
    uint32_t window = 0;                           // its X window, while realized
    std::unique_ptr<CControlPresenter> presenter;  // while the surface is realized
    // What the toolkit paints when the window is uncovered: the control's
    // current picture, at the box's size.
    cairo_surface_t* picture = nullptr;
    GdkRectangle place{};
    // The part of the box the page shows (null: all of it), as the window's
    // shape; applied once the window exists.
    cairo_region_t* shape = nullptr;
    bool shapeApplied = false;
    bool shown = false;
    // Screen pixels to one of the page's (GDK_SCALE): the control draws
    // its picture, and takes the pointer, in the screen's own pixels.
    int scale = 1;
    platform::gtk::DoubleClicks clicks;
    platform::gtk::HeldKeys heldKeys;
    platform::gtk::WheelNotches wheel;
};

CVantrelControls::CVantrelControls(WebKitWebView* view, GtkOverlay* overlay, ControlClasses& classes,
                                   std::string pageUri)
    : view(view), overlay(overlay), classes(classes), pageUri(std::move(pageUri)) {
    gchar* random = g_uuid_string_random();
    key = random;
    g_free(random);
    cancellable = g_cancellable_new();

    webkit_web_context_register_uri_scheme(webkit_web_view_get_context(view), kScheme, OnRequest, this, nullptr);

    // The key is the program's own random text (hexadecimal digits and
    // dashes), the only value written into the script, which goes into the
    // program's page alone: no document at another address ever holds it.
    const std::string source = std::string("(") + kControlHostScript + ")(\"" + key + "\");";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const gchar* const onlyThePage[] = {this->pageUri.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, onlyThePage, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(kControlStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, onlyThePage, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);

    g_signal_connect(overlay, "get-child-position", G_CALLBACK(OnChildPosition), this);
}

CVantrelControls::~CVantrelControls() {
    ReleaseAll();
    if (deliveryIdle != 0) g_source_remove(deliveryIdle);
    g_signal_handlers_disconnect_by_data(overlay, this);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
}

void CVantrelControls::ReleaseAll() {
    while (!controls.empty()) Release(controls.begin()->first);
    pendingEvents.Clear();
}

void CVantrelControls::DocumentCommitted(bool programsPage) {
    // Requests still being answered are the last document's: their answers
    // go nowhere, and the time they take is no longer the shown one's.
    ++document;
    answering = 0;
    answeredUs = 0;
    answeredUntil = g_get_monotonic_time();
    ReleaseAll();
    ownDocument = programsPage;
    // The last document's events are gone with it, and so is the call that
    // took them, whose answer may never come (its process ended).
    eventCallInFlight = false;
    ++eventCallSerial;
}

void CVantrelControls::OnRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<CVantrelControls*>(self);
    // A member may run a loop of its own (a chooser) in which the page's
    // process ends and the view lets go of the request: it is held here
    // until answered, and answered only while its document is shown.
    g_object_ref(request);
    const uint64_t document = host->document;
    if (host->answering++ == 0) host->answeringSince = host->AskedAt(request);
    std::vector<IDispatch*> used;
    std::vector<IDispatch*>* const outer = std::exchange(host->inUse, &used);
    const std::string answer = host->Answer(request);
    host->inUse = outer;
    // A control released meanwhile goes here, in the time of this answer.
    for (IDispatch* control : used) control->Release();
    const bool shown = document == host->document;
    if (shown && --host->answering == 0) {
        host->answeredUntil = g_get_monotonic_time();
        host->answeredUs += host->answeredUntil - host->answeringSince;
    }
    if (shown) {
        GBytes* bytes = g_bytes_new(answer.data(), answer.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(answer.size()), "application/json");
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } else {
        platform::DebugOutput("vantrel: the answer to a request of a page that is gone goes nowhere\n");
    }
    g_object_unref(request);
}

int64_t CVantrelControls::AskedAt(WebKitURISchemeRequest* request) const {
    const int64_t now = g_get_monotonic_time();
    // The page's side stamps each request with the page's clock (milliseconds
    // since the epoch) as it sends it: the page has waited since, the
    // request queued behind whatever held this thread. Never before the last
    // answer to the document shown (its script waited for that one), nor
    // later than now; a request without a stamp waits from now.
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view address = uri != nullptr ? uri : "";
    const size_t query = address.find("?t=");
    if (query == std::string_view::npos) return now;
    const std::string_view digits = address.substr(query + 3);
    int64_t stampMs = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stampMs);
    if (error != std::errc() || stampMs <= 0 || stampMs > std::numeric_limits<int64_t>::max() / 1000) return now;
    const int64_t waited = g_get_real_time() - stampMs * 1000;
    return std::clamp(now - std::max<int64_t>(waited, 0), std::min(answeredUntil, now), now);
}

int64_t CVantrelControls::AnsweringTime() const {
    return answeredUs + (answering > 0 ? g_get_monotonic_time() - answeringSince : 0);
}

std::string CVantrelControls::Answer(WebKitURISchemeRequest* request) {
    // Only while the view shows the program's page (whatever its address
    // became in place), and only its own script, which alone knows the key:
    // a frame or page from anywhere else gets nothing.
    if (webkit_uri_scheme_request_get_web_view(request) != view || !ownDocument)
        return RequestFailure(kOnlyTheProgramsPage);
    // And only from a local document: the view names the origin of every
    // request it sends, which no script can change, so a document of another
    // origin gets nothing even with the key.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin == nullptr || std::strcmp(origin, kLocalOrigin) != 0) return RequestFailure(kOnlyTheProgramsPage);
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return RequestFailure("not a control request");
    // The body is the page's request, already held in memory by the view.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return RequestFailure("not a control request");
    std::string text(kLargestRequest + 1, '\0');
    gsize got = 0;
    const gboolean read = g_input_stream_read_all(body, text.data(), text.size(), &got, nullptr, nullptr);
    g_object_unref(body);
    if (!read || got > kLargestRequest) return RequestFailure("control request too large or unreadable");
    text.resize(got);
    return AnswerControlRequest(text, key, *this);
}

bool CVantrelControls::Delivering(uint64_t serial) { return commandCheck && commandCheck(serial); }

platform::com::IDispatch* CVantrelControls::Find(uint32_t handle) {
    const auto found = controls.find(handle);
    if (found == controls.end()) return nullptr;
    IDispatch* control = found->second->control;
    // Held until the request that uses it is answered (OnRequest).
    if (inUse != nullptr) {
        control->AddRef();
        inUse->push_back(control);
    }
    return control;
}

std::string CVantrelControls::Create(const Guid& clsid, std::span<const ControlParam> params, uint32_t& made) {
    std::string why;
    IDispatch* control = classes.Create(clsid, why);
    if (!control) return RequestFailure(why, CLASS_E_CLASSNOTAVAILABLE);

    auto hosted = std::make_unique<Hosted>();
    Hosted& c = *hosted;
    c.host = this;
    c.handle = nextHandle++;
    c.control = control;
    void* raw = nullptr;
    if (Succeeded(control->QueryInterface(IID_IControlWindow, &raw)) && raw) c.site = static_cast<IControlWindow*>(raw);
    raw = nullptr;
    if (Succeeded(control->QueryInterface(IID_IControlInfo, &raw)) && raw) c.info = static_cast<IControlInfo*>(raw);
    raw = nullptr;
    c.sink = std::make_unique<Sink>(*this, c.handle);
    if (Succeeded(control->QueryInterface(IID_IConnectionPoint, &raw)) && raw) {
        c.point = static_cast<IConnectionPoint*>(raw);
        c.point->Advise(c.sink.get(), &c.cookie);
    }

    // <param name= value=> children, as the browser set them at creation; a
    // refused one is skipped, as it was there.
    for (const auto& [name, value] : params) {
        DISPID id = 0;
        const Variant text = Variant::FromText(value);
        if (Failed(control->GetIDOfName(name, &id)) ||
            Failed(control->Invoke(id, PropertyPut, std::span(&text, 1), nullptr)))
            platform::DebugOutput("vantrel: param %s of %s refused\n", name.c_str(), clsid.ToString().c_str());
    }

    if (c.site) {
        c.surface = gtk_drawing_area_new();
        gtk_widget_set_can_focus(c.surface, TRUE);
        gtk_widget_add_events(c.surface, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                             GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                             GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
        g_signal_connect(c.surface, "draw", G_CALLBACK(OnDraw), &c);
        g_signal_connect_after(c.surface, "realize", G_CALLBACK(OnRealize), &c);
        g_signal_connect(c.surface, "unrealize", G_CALLBACK(OnUnrealize), &c);
        g_signal_connect_after(c.surface, "size-allocate", G_CALLBACK(OnAllocated), &c);
        g_signal_connect(c.surface, "button-press-event", G_CALLBACK(OnButton), &c);
        g_signal_connect(c.surface, "button-release-event", G_CALLBACK(OnButton), &c);
        g_signal_connect(c.surface, "motion-notify-event", G_CALLBACK(OnMotion), &c);
        g_signal_connect(c.surface, "leave-notify-event", G_CALLBACK(OnLeave), &c);
        g_signal_connect(c.surface, "scroll-event", G_CALLBACK(OnScroll), &c);
        g_signal_connect(c.surface, "key-press-event", G_CALLBACK(OnKey), &c);
        g_signal_connect(c.surface, "key-release-event", G_CALLBACK(OnKey), &c);
        g_signal_connect(c.surface, "focus-out-event", G_CALLBACK(OnFocusOut), &c);
        gtk_widget_set_no_show_all(c.surface, TRUE);
        gtk_overlay_add_overlay(overlay, c.surface);
    }

    std::string events;
    if (c.info)
        for (DISPID id = 1; id <= kLastEventId; ++id)
            if (const std::string_view name = c.info->EventName(id); !name.empty())
                events += (events.empty() ? "" : ",") + base::JsonString(name);
    const std::string answer = "\"h\":" + std::to_string(c.handle) + ",\"w\":" + (c.site ? "true" : "false") +
                               ",\"ev\":[" + events + "]";
    made = c.handle;
    controls.emplace(c.handle, std::move(hosted));
    if (serveTimer == 0)
        serveTimer = g_timeout_add_full(kControlWorkPriority, kServeIntervalMs, OnServe, this, nullptr);
    return RequestSuccess(answer);
}

std::string CVantrelControls::Place(std::span<const ControlPlace> places) {
    const double zoom = webkit_web_view_get_zoom_level(view);
    auto pixels = [&](double at) {
        const double value = at * zoom;
        return std::isfinite(value) ? static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6))) : 0;
    };
    for (auto& [handle, c] : controls) c->shown = false;
    // Controls given a new size: told after every window is in its place.
    std::vector<Hosted*> resized;
    // Whether any control moved, went, came or changed its place in the
    // stack: only then is the overlay laid out (and the page painted) again,
    // which a busy X server pays for with a copy of the whole window.
    bool relayout = false;
    int order = 0;
    for (const ControlPlace& row : places) {
        const auto found = controls.find(row.handle);
        if (found == controls.end() || !found->second->surface) continue;
        Hosted& c = *found->second;
        const GdkRectangle place{pixels(row.left), pixels(row.top), std::max(0, pixels(row.width)),
                                 std::max(0, pixels(row.height))};
        // The window keeps the whole box, so the picture keeps its size and
        // place; what the page does not show of it is cut out of the window.
        cairo_region_t* shape = nullptr;
        if (row.partly) {
            shape = cairo_region_create();
            for (const PageRect& part : row.visible) {
                const int left = pixels(part.left), top = pixels(part.top);
                const GdkRectangle piece{left - place.x, top - place.y, pixels(part.left + part.width) - left,
                                         pixels(part.top + part.height) - top};
                if (piece.width > 0 && piece.height > 0) cairo_region_union_rectangle(shape, &piece);
            }
            const GdkRectangle whole{0, 0, place.width, place.height};
            cairo_region_intersect_rectangle(shape, &whole);
        }
        c.shown = place.width > 0 && place.height > 0 && !(shape && cairo_region_is_empty(shape));
        const int scale = std::max(1, gtk_widget_get_scale_factor(c.surface));
        if (c.shown && (place.width != c.place.width || place.height != c.place.height || scale != c.scale ||
                        !c.picture)) {
            resized.push_back(&c);
            if (c.picture) cairo_surface_destroy(c.picture);
            c.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, place.width * scale, place.height * scale);
            cairo_surface_set_device_scale(c.picture, scale, scale);
        }
        if (scale != c.scale) c.shapeApplied = false;
        c.scale = scale;
        if (place.x != c.place.x || place.y != c.place.y || place.width != c.place.width ||
            place.height != c.place.height)
            relayout = true;
        c.place = place;
        // A window with nothing to show is hidden, its last shape kept.
        if (shape && cairo_region_is_empty(shape)) cairo_region_destroy(shape);
        else SetShape(c, shape);
        // The rows come in the page's stacking order, lowest first: the
        // overlay restacks the native windows, and the X server keeps each
        // picture under those of the controls the page shows above it.
        gint index = -1;
        gtk_container_child_get(GTK_CONTAINER(overlay), c.surface, "index", &index, nullptr);
        if (index != order) {
            gtk_overlay_reorder_overlay(overlay, c.surface, order);
            relayout = true;
        }
        ++order;
    }
    for (auto& [handle, c] : controls) {
        if (!c->surface) continue;
        if (c->presenter) c->presenter->SetSize(c->place.width * c->scale, c->place.height * c->scale, c->shown);
        if (c->shown != gtk_widget_get_visible(c->surface)) relayout = true;
        gtk_widget_set_visible(c->surface, c->shown);
        if (c->shown) PlaceNow(*c);
        ApplyShape(*c);
    }
    if (relayout) gtk_widget_queue_resize(GTK_WIDGET(overlay));
    // The windows reach the X server now, not when the loop next comes round.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(overlay)));
    // A control draws its idle look as it takes a new size, which takes a
    // while on a busy machine: each control's presenter already waits for
    // its first picture at that size, which comes once its own resize is done
    // rather than once every control's is.
    for (Hosted* c : resized) c->site->SetClientSize(c->place.width * c->scale, c->place.height * c->scale);
    return RequestSuccess();
}

void CVantrelControls::PlaceNow(Hosted& c) {
    // The toolkit puts a window in its place, and shows the overlay's window
    // that holds it, at its next layout, which a busy machine holds back for
    // seconds (it runs when nothing else of this thread is due): the control's
    // pictures would go to a window nobody sees meanwhile. Its windows are
    // moved now, as the layout will (which then finds them in place), and
    // the holder shown where it lies in the stack.
    GdkWindow* const holder = gtk_widget_get_parent_window(c.surface);
    if (!gtk_widget_get_realized(c.surface) || holder == nullptr ||
        holder == gtk_widget_get_window(GTK_WIDGET(overlay)))
        return;
    int x = 0, y = 0;
    gdk_window_get_position(holder, &x, &y);
    GtkAllocation now{};
    gtk_widget_get_allocation(c.surface, &now);
    const bool placed = x == c.place.x && y == c.place.y && gdk_window_get_width(holder) == c.place.width &&
                        gdk_window_get_height(holder) == c.place.height && now.width == c.place.width &&
                        now.height == c.place.height;
    if (!placed) {
        gdk_window_move_resize(holder, c.place.x, c.place.y, c.place.width, c.place.height);
        gtk_widget_get_preferred_size(c.surface, nullptr, nullptr);
        GtkAllocation inside{0, 0, c.place.width, c.place.height};
        gtk_widget_size_allocate(c.surface, &inside);
    }
    if (gtk_widget_get_mapped(GTK_WIDGET(overlay)) && !gdk_window_is_visible(holder)) gdk_window_show_unraised(holder);
}

void CVantrelControls::SetShape(Hosted& c, cairo_region_t* shape) {
    const bool same = shape == nullptr ? c.shape == nullptr : c.shape != nullptr && cairo_region_equal(shape, c.shape);
    if (same) {
        if (shape) cairo_region_destroy(shape);
        return;
    }
    if (c.shape) cairo_region_destroy(c.shape);
    c.shape = shape;
    c.shapeApplied = false;
}

void CVantrelControls::ApplyShape(Hosted& c) {
    if (c.shapeApplied || !gtk_widget_get_realized(c.surface)) return;
    std::vector<platform::gtk::WindowRect> parts;
    if (c.shape) {
        const int count = cairo_region_num_rectangles(c.shape);
        parts.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(c.shape, i, &r);
            // The X server takes the shape in its own pixels.
            parts.push_back({r.x * c.scale, r.y * c.scale, r.width * c.scale, r.height * c.scale});
        }
    }
    // The toolkit is told the same shape for the control's window and the
    // overlay's one that holds it (at the same place), so that it keeps
    // their parts and the page's apart; the X server is told directly.
    GdkWindow* const top = gtk_widget_get_window(GTK_WIDGET(overlay));
    for (GdkWindow* window = gtk_widget_get_window(c.surface);
         window && window != top && gdk_window_get_window_type(window) == GDK_WINDOW_CHILD;
         window = gdk_window_get_parent(window))
        gdk_window_shape_combine_region(window, c.shape, 0, 0);
    platform::gtk::ShapeNativeWindow(c.surface, c.shape == nullptr, parts);
    c.shapeApplied = true;
    // What the cut uncovers is the page's to paint again: a part of the
    // control's window, and nothing while the window is not shown. The rest
    // of the page stays as drawn, which a busy X server would otherwise
    // copy whole for every control made.
    if (gtk_widget_get_mapped(c.surface)) RepaintPage(c.place);
}

void CVantrelControls::RepaintPage(const GdkRectangle& area) {
    int x = 0;
    int y = 0;
    if (gtk_widget_translate_coordinates(GTK_WIDGET(overlay), GTK_WIDGET(view), area.x, area.y, &x, &y))
        gtk_widget_queue_draw_area(GTK_WIDGET(view), x, y, area.width, area.height);
    else
        gtk_widget_queue_draw(GTK_WIDGET(view));
}

void CVantrelControls::OnAllocated(GtkWidget*, GdkRectangle*, gpointer hosted) {
    // The toolkit may set a shape of its own on a native window it moves
    // (when part of it lies outside its parent): the page's comes back.
    Hosted& c = *static_cast<Hosted*>(hosted);
    c.shapeApplied = false;
    c.host->ApplyShape(c);
}

void CVantrelControls::Release(uint32_t handle) {
    const auto found = controls.find(handle);
    if (found == controls.end()) return;
    std::unique_ptr<Hosted> c = std::move(found->second);
    controls.erase(found);
    pendingEvents.Forget(handle);
    if (c->point) {
        c->point->Unadvise(c->cookie);
        c->point->Release();
    }
    // The presenter stops before its window and its control go.
    c->presenter.reset();
    if (c->surface) gtk_widget_destroy(c->surface);
    if (c->picture) cairo_surface_destroy(c->picture);
    if (c->shape) cairo_region_destroy(c->shape);
    if (c->site) c->site->Release();
    if (c->info) c->info->Release();
    // The last reference: the control disconnects and goes.
    c->control->Release();
    if (controls.empty() && serveTimer != 0) {
        g_source_remove(serveTimer);
        serveTimer = 0;
    }
}

void CVantrelControls::Deliver(uint32_t handle, DISPID id, std::span<const Variant> arguments) {
    const auto found = controls.find(handle);
    if (found == controls.end()) return;
    const Hosted& c = *found->second;
    std::string name(c.info ? c.info->EventName(id) : std::string_view());
    if (name.empty()) name = "Event" + std::to_string(id);
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE_VARDICT);
    for (size_t i = 0; i < arguments.size(); ++i)
        g_variant_builder_add(&values, "{sv}", std::to_string(i).c_str(), PageValueOf(arguments[i]));
    GVariantBuilder event;
    g_variant_builder_init(&event, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&event, "{sv}", "handle", g_variant_new_uint32(handle));
    g_variant_builder_add(&event, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&event, "{sv}", "values", g_variant_builder_end(&values));
    g_variant_builder_add(&event, "{sv}", "count", g_variant_new_uint32(static_cast<uint32_t>(arguments.size())));
    // A page that does not take its events (a handler that never returns)
    // costs each control a bounded number of them: the oldest go first.
    if (pendingEvents.Push(handle, HeldEvent(g_variant_ref_sink(g_variant_builder_end(&event)))) != 0)
        platform::DebugOutput("vantrel: the page takes no events; the oldest of control %u went\n", handle);
    // One call of the page takes every event fired until the loop comes
    // round again: a call per event would cost more than the pictures
    // themselves. Not at idle priority: sixteen busy controls keep the loop
    // from ever being idle, and their events would wait for ever.
    if (deliveryIdle == 0 && !eventCallInFlight)
        deliveryIdle = g_idle_add_full(kControlWorkPriority, OnDeliver, this, nullptr);
}

gboolean CVantrelControls::OnDeliver(gpointer self) {
    auto* host = static_cast<CVantrelControls*>(self);
    host->deliveryIdle = 0;
    host->DeliverPending();
    return G_SOURCE_REMOVE;
}

void CVantrelControls::DeliverPending() {
    // One call at a time: what fires meanwhile waits here, bounded, rather
    // than as calls queued for a page that may never take them.
    if (pendingEvents.Empty() || eventCallInFlight || !ownDocument) return;
    auto taken = pendingEvents.TakeAll();
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE_VARDICT);
    for (size_t i = 0; i < taken.size(); ++i)
        g_variant_builder_add(&events, "{sv}", std::to_string(i).c_str(), taken[i].second.get());
    GVariantBuilder call;
    g_variant_builder_init(&call, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&call, "{sv}", "events", g_variant_builder_end(&events));
    g_variant_builder_add(&call, "{sv}", "count", g_variant_new_uint32(static_cast<uint32_t>(taken.size())));
    eventCallInFlight = true;
    ++eventCallSerial;
    webkit_web_view_call_async_javascript_function(view, kFireBody, -1, g_variant_builder_end(&call), nullptr,
                                                   nullptr, cancellable, OnEventsDelivered,
                                                   new EventCall{this, eventCallSerial});
}

void CVantrelControls::OnEventsDelivered(GObject* source, GAsyncResult* result, gpointer token) {
    const std::unique_ptr<EventCall> call(static_cast<EventCall*>(token));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) {
        // A handler's error is the page's; the events were handed over.
        if (!cancelled) platform::DebugOutput("vantrel: events failed: %s\n", error->message);
        g_error_free(error);
    }
    if (cancelled) return;  // the host is going
    CVantrelControls* host = call->host;
    if (!host->eventCallInFlight || call->serial != host->eventCallSerial) return;  // given up
    host->eventCallInFlight = false;
    host->DeliverPending();
}

gboolean CVantrelControls::OnServe(gpointer self) {
    static_cast<CVantrelControls*>(self)->Serve();
    return G_SOURCE_CONTINUE;
}

void CVantrelControls::Serve() {
    // Events go to the page asynchronously, so no control goes while served.
    for (auto& [handle, c] : controls) {
        if (c->site) c->site->ServeMessages();
        else if (c->info) c->info->ServeMessages();
    }
}

void CVantrelControls::OnRealize(GtkWidget* widget, gpointer hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    const uint32_t window = platform::gtk::NativeWindowId(widget);
    if (window == 0) {
        platform::DebugOutput("vantrel: control %u has no native window; its pictures are not shown\n", c.handle);
        return;
    }
    // Another X client may destroy the window: that costs this control its
    // pictures, never the program (the toolkit's error handler would end it).
    c.window = window;
    platform::gtk::AddPictureWindow(window, OnWindowLost, &c);
    c.shapeApplied = false;
    c.host->ApplyShape(c);
    c.presenter = std::make_unique<CControlPresenter>(*c.site, c.handle, platform::gtk::DisplayName(widget), window);
    c.presenter->SetSize(c.place.width * c.scale, c.place.height * c.scale, c.shown);
}

void CVantrelControls::OnWindowLost(void* hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    platform::DebugOutput("vantrel: control %u: another X client destroyed its window; no pictures until the page "
                          "places it again\n",
                          c.handle);
    // The toolkit would go on drawing a widget whose window is gone: the
    // widget lets go of it (and its presenter stops), and gets a new one
    // when the page next shows the control.
    gtk_widget_hide(c.surface);
    gtk_widget_unrealize(c.surface);
}

void CVantrelControls::OnUnrealize(GtkWidget*, gpointer hosted) {
    // Its X window goes next.
    Hosted& c = *static_cast<Hosted*>(hosted);
    c.presenter.reset();
    platform::gtk::RemovePictureWindow(std::exchange(c.window, 0u));
}

gboolean CVantrelControls::OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* place, gpointer self) {
    for (const auto& [handle, c] : static_cast<CVantrelControls*>(self)->controls)
        if (c->surface == widget) {
            *place = c->place;
            return TRUE;
        }
    return FALSE;
}

gboolean CVantrelControls::OnDraw(GtkWidget*, cairo_t* cr, gpointer hosted) {
    // Only when the window was uncovered or resized: the toolkit paints the
    // control's current picture there (never black over a live one), and
    // the presenter puts it again.
    Hosted& c = *static_cast<Hosted*>(hosted);
    // Only inside the part the page shows.
    if (c.shape) {
        gdk_cairo_region(cr, c.shape);
        cairo_clip(cr);
    }
    if (c.picture) {
        cairo_surface_flush(c.picture);
        if (c.site->CopyPicture(cairo_image_surface_get_data(c.picture), cairo_image_surface_get_stride(c.picture),
                                cairo_image_surface_get_width(c.picture), cairo_image_surface_get_height(c.picture)))
            cairo_surface_mark_dirty(c.picture);
        cairo_set_source_surface(cr, c.picture, 0, 0);
    } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    if (c.presenter) c.presenter->Repaint();
    return TRUE;
}

gboolean CVantrelControls::OnButton(GtkWidget* widget, GdkEventButton* event, gpointer hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    if (event->button < 1 || event->button > 3) return FALSE;
    // GTK reports press, press, double-press: the second press is the double click.
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return TRUE;
    const bool down = event->type == GDK_BUTTON_PRESS;
    if (down) gtk_widget_grab_focus(widget);
    const bool doubleClick = down && c.clicks.Press(event->button, event->time, platform::gtk::DoubleClickMs());
    const int button = event->button == 2 ? 1 : event->button == 3 ? 2 : 0;
    c.site->InjectButton(button, down, static_cast<int>(event->x * c.scale), static_cast<int>(event->y * c.scale),
                         doubleClick);
    return TRUE;
}

gboolean CVantrelControls::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer hosted) {
    const Hosted& c = *static_cast<Hosted*>(hosted);
    c.site->InjectMouseMove(static_cast<int>(event->x * c.scale), static_cast<int>(event->y * c.scale));
    return TRUE;
}

gboolean CVantrelControls::OnLeave(GtkWidget*, GdkEventCrossing*, gpointer hosted) {
    static_cast<Hosted*>(hosted)->site->InjectMouseLeave();
    return FALSE;
}

gboolean CVantrelControls::OnScroll(GtkWidget*, GdkEventScroll* event, gpointer hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    int notches = 0;
    if (event->direction == GDK_SCROLL_UP) notches = 1;
    else if (event->direction == GDK_SCROLL_DOWN) notches = -1;
    else if (event->direction == GDK_SCROLL_SMOOTH) notches = c.wheel.Add(-event->delta_y);
    if (notches != 0)
        c.site->InjectWheel(notches * 120, static_cast<int>(event->x * c.scale), static_cast<int>(event->y * c.scale));
    return TRUE;
}

gboolean CVantrelControls::OnKey(GtkWidget*, GdkEventKey* event, gpointer hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    const int code = platform::gtk::KeyCodeFromKeyval(event->keyval);
    if (code == 0) return FALSE;
    const bool down = event->type == GDK_KEY_PRESS;
    if (down) c.heldKeys.Press(code);
    else c.heldKeys.Release(code);
    c.site->InjectKey(code, down);
    return TRUE;
}

gboolean CVantrelControls::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer hosted) {
    Hosted& c = *static_cast<Hosted*>(hosted);
    // Keys held when the focus went are released here: their releases go elsewhere.
    for (const int code : c.heldKeys.TakeAll()) c.site->InjectKey(code, false);
    return FALSE;
}

}  // namespace display
