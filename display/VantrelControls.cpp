// The display program's control host. The page's script (page/ControlHost.js)
// reaches it with synchronous requests on the program's URI scheme: the
// script blocks until the answer comes, so member reads, writes and calls
// return the control's own value, as script on a browser's controls did.
// Controls run on this (the GTK) thread; their events go back to the page as
// arguments of a page function, never as script text.
#include "display/VantrelControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/Json.h"
#include "display/PageResource.h"
#include "display/PageSettings.h"
#include "platform/Debug.h"
#include "platform/com/Variant.h"

namespace display {

namespace {

using namespace platform::com;

constexpr const char* kScheme = "dorivan-control";
// A request is a handful of names and values; a larger one is refused unread.
constexpr size_t kLargestRequest = 1 << 20;
constexpr int kLargestArgumentCount = 64;
// Event numbers asked for their names when a control is made.
constexpr DISPID kLastEventId = 255;
// Controls' window messages and pictures are looked at this often.
constexpr guint kServeIntervalMs = 10;

// The page's elements of a control class keep their own box (as a plugin's
// did) unless the page says otherwise.
constexpr const char* kControlStyle = "object[classid] { display: inline-block; }";

// Runs in the page's main world with the events since the last delivery as
// arguments, in the order fired: dictionaries by position, as the view hands
// over dictionaries, not lists.
constexpr const char* kFireBody =
    "const fire = typeof __dorivanControlEvent === 'function' ? __dorivanControlEvent : null;\n"
    "for (let e = 0; fire && e < count; ++e) {\n"
    "    const event = events[String(e)];\n"
    "    const list = [];\n"
    "    for (let i = 0; i < event.count; ++i) list.push(event.values[String(i)]);\n"
    "    fire(event.handle, event.name, list);\n"
    "}";

// The script context that reads the page's requests (it runs no script).
// Kept for the program's life: tearing the script engine down at exit
// gains nothing and runs its own exit work under our hands.
JSCContext* RequestParser() {
    static JSCContext* const parser = jsc_context_new();
    return parser;
}

// A reference to a script value that lets it go at the end of the scope.
class ScriptValue {
public:
    explicit ScriptValue(JSCValue* value = nullptr) : value(value) {}
    ~ScriptValue() {
        if (value) g_object_unref(value);
    }
    ScriptValue(const ScriptValue&) = delete;
    ScriptValue& operator=(const ScriptValue&) = delete;
    JSCValue* get() const { return value; }
    explicit operator bool() const { return value != nullptr; }
    ScriptValue Member(const char* name) const { return ScriptValue(jsc_value_object_get_property(value, name)); }
    ScriptValue At(int index) const {
        return ScriptValue(jsc_value_object_get_property_at_index(value, static_cast<guint>(index)));
    }
    bool IsText() const { return value && jsc_value_is_string(value); }
    std::string Text() const {
        if (!IsText()) return {};
        gchar* text = jsc_value_to_string(value);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }
    bool IsNumber() const { return value && jsc_value_is_number(value); }
    double Number() const { return IsNumber() ? jsc_value_to_double(value) : 0; }
    // The length of an array; -1 for anything else.
    int Length() const {
        if (!value || !jsc_value_is_array(value)) return -1;
        const ScriptValue length = Member("length");
        return length.IsNumber() ? static_cast<int>(length.Number()) : -1;
    }

private:
    JSCValue* value;
};

// A value the caller keeps its own reference to.
ScriptValue Borrowed(JSCValue* value) {
    return ScriptValue(value ? static_cast<JSCValue*>(g_object_ref(value)) : nullptr);
}

// A value of the page as a dispatch argument: numbers (whole ones as long,
// or unsigned long above its range), texts, booleans, nothing.
std::optional<Variant> ArgumentOf(const ScriptValue& value) {
    JSCValue* v = value.get();
    if (!v || jsc_value_is_null(v) || jsc_value_is_undefined(v)) return Variant();
    if (jsc_value_is_boolean(v)) return Variant::FromBool(jsc_value_to_boolean(v));
    if (value.IsNumber()) {
        const double number = value.Number();
        if (std::isfinite(number) && number == std::trunc(number)) {
            if (number >= -2147483648.0 && number <= 2147483647.0)
                return Variant::FromLong(static_cast<int32_t>(number));
            if (number > 0 && number <= 4294967295.0) return Variant::FromULong(static_cast<uint32_t>(number));
        }
        return Variant::FromDouble(number);
    }
    if (value.IsText()) return Variant::FromText(value.Text());
    return std::nullopt;
}

// The arguments of a request; nullopt when one is not a plain value.
std::optional<std::vector<Variant>> ArgumentsOf(const ScriptValue& list) {
    const int count = list.Length();
    if (count < 0 || count > kLargestArgumentCount) return std::nullopt;
    std::vector<Variant> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::optional<Variant> argument = ArgumentOf(list.At(i));
        if (!argument) return std::nullopt;
        arguments.push_back(std::move(*argument));
    }
    return arguments;
}

// A control's value as the page receives an event's argument.
GVariant* EventValue(const Variant& value) {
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

std::string Success(std::string_view members = {}) {
    std::string out = "{\"ok\":true";
    if (!members.empty()) out.append(",").append(members);
    return out + "}";
}

// What a failed member tells the page's script (the thrown error's text and number).
std::string Failure(std::string_view why, HRESULT code = E_FAIL) {
    std::string text(why);
    if (const char* meaning = ResultMeaning(code)) text.append(": ").append(meaning);
    text += " (" + ResultNumber(code) + ")";
    return "{\"ok\":false,\"e\":" + base::JsonString(text) + ",\"c\":" + std::to_string(code) + "}";
}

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
    GtkWidget* surface = nullptr;      // the native surface over the element's box
    cairo_surface_t* picture = nullptr;  // the control's last picture, at the box's size
    GdkRectangle place{};
    bool shown = false;
    uint64_t shownPictures = 0;
    platform::gtk::DoubleClicks clicks;
    platform::gtk::HeldKeys heldKeys;
    platform::gtk::WheelNotches wheel;
};

CVantrelControls::CVantrelControls(WebKitWebView* view, GtkOverlay* overlay, ControlClasses& classes)
    : view(view), overlay(overlay), classes(classes) {
    gchar* random = g_uuid_string_random();
    key = random;
    g_free(random);
    cancellable = g_cancellable_new();

    webkit_web_context_register_uri_scheme(webkit_web_view_get_context(view), kScheme, OnRequest, this, nullptr);

    // The key is the program's own random text (hexadecimal digits and
    // dashes), the only value written into the script.
    const std::string source = std::string("(") + kControlHostScript + ")(\"" + key + "\");";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(kControlStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);

    g_signal_connect(overlay, "get-child-position", G_CALLBACK(OnChildPosition), this);
}

CVantrelControls::~CVantrelControls() {
    ReleaseAll();
    if (deliveryIdle != 0) g_source_remove(deliveryIdle);
    for (GVariant* event : pendingEvents) g_variant_unref(event);
    g_signal_handlers_disconnect_by_data(overlay, this);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
}

void CVantrelControls::ReleaseAll() {
    while (!controls.empty()) Release(controls.begin()->first);
}

void CVantrelControls::OnRequest(WebKitURISchemeRequest* request, gpointer self) {
    const std::string answer = static_cast<CVantrelControls*>(self)->Answer(request);
    GBytes* bytes = g_bytes_new(answer.data(), answer.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(answer.size()), "application/json");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string CVantrelControls::Answer(WebKitURISchemeRequest* request) {
    // Only the page the program shows, and only its own script, which alone
    // knows the key: a frame or page from anywhere else gets nothing.
    const gchar* shown = webkit_web_view_get_uri(view);
    if (webkit_uri_scheme_request_get_web_view(request) != view || pageUri.empty() || !shown || pageUri != shown)
        return Failure("controls are only for the display program's own page", E_FAIL);
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) return Failure("not a control request");
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return Failure("not a control request");
    std::string text(kLargestRequest + 1, '\0');
    gsize got = 0;
    const gboolean read = g_input_stream_read_all(body, text.data(), text.size(), &got, nullptr, nullptr);
    g_object_unref(body);
    if (!read || got > kLargestRequest) return Failure("control request too large or unreadable");
    text.resize(got);

    ScriptValue parsed(jsc_value_new_from_json(RequestParser(), text.c_str()));
    jsc_context_clear_exception(RequestParser());
    if (!parsed || !jsc_value_is_object(parsed.get())) return Failure("not a control request");
    if (parsed.Member("k").Text() != key) return Failure("controls are only for the display program's own page");

    const std::string op = parsed.Member("op").Text();
    if (op == "create") return Create(parsed.get());
    if (op == "place") return Place(parsed.Member("l").get());
    Hosted* control = Find(parsed.get());
    if (!control) return Failure("the control was released");
    // What the page's script asks of one control, by the request's op.
    struct Row {
        std::string_view op;
        std::string (CVantrelControls::*answer)(Hosted&, const std::string& name, JSCValue* arguments);
    };
    static constexpr Row rows[] = {
        {"get", &CVantrelControls::Get},
        {"put", &CVantrelControls::Put},
        {"call", &CVantrelControls::Call},
        {"release", &CVantrelControls::Drop},
    };
    const ScriptValue arguments = parsed.Member("a");
    for (const Row& row : rows)
        if (row.op == op) return (this->*row.answer)(*control, parsed.Member("n").Text(), arguments.get());
    return Failure("not a control request");
}

CVantrelControls::Hosted* CVantrelControls::Find(JSCValue* request) {
    const ScriptValue handle = ScriptValue(jsc_value_object_get_property(request, "h"));
    if (!handle.IsNumber()) return nullptr;
    const double number = handle.Number();
    if (!(number >= 0 && number <= 4294967295.0)) return nullptr;
    const auto found = controls.find(static_cast<uint32_t>(number));
    return found != controls.end() ? found->second.get() : nullptr;
}

std::string CVantrelControls::Create(JSCValue* request) {
    const ScriptValue classText(jsc_value_object_get_property(request, "c"));
    const std::optional<Guid> clsid = Guid::Parse(classText.Text());
    if (!clsid) return Failure("not a class id: " + classText.Text());
    std::string why;
    IDispatch* made = classes.Create(*clsid, why);
    if (!made) return Failure(why, CLASS_E_CLASSNOTAVAILABLE);

    auto hosted = std::make_unique<Hosted>();
    Hosted& c = *hosted;
    c.host = this;
    c.handle = nextHandle++;
    c.control = made;
    void* raw = nullptr;
    if (Succeeded(made->QueryInterface(IID_IControlWindow, &raw)) && raw) c.site = static_cast<IControlWindow*>(raw);
    raw = nullptr;
    if (Succeeded(made->QueryInterface(IID_IControlInfo, &raw)) && raw) c.info = static_cast<IControlInfo*>(raw);
    raw = nullptr;
    c.sink = std::make_unique<Sink>(*this, c.handle);
    if (Succeeded(made->QueryInterface(IID_IConnectionPoint, &raw)) && raw) {
        c.point = static_cast<IConnectionPoint*>(raw);
        c.point->Advise(c.sink.get(), &c.cookie);
    }

    // <param name= value=> children, as the browser set them at creation; a
    // refused one is skipped, as it was there.
    const ScriptValue params(jsc_value_object_get_property(request, "p"));
    const int count = params.Length();
    for (int i = 0; i < count && i < 1024; ++i) {
        const ScriptValue pair = params.At(i);
        const std::string name = pair.At(0).Text();
        const std::string value = pair.At(1).Text();
        DISPID id = 0;
        const Variant text = Variant::FromText(value);
        if (Failed(made->GetIDOfName(name, &id)) || Failed(made->Invoke(id, PropertyPut, std::span(&text, 1), nullptr)))
            platform::DebugOutput("vantrel: param %s of %s refused\n", name.c_str(), clsid->ToString().c_str());
    }

    if (c.site) {
        c.surface = gtk_drawing_area_new();
        gtk_widget_set_can_focus(c.surface, TRUE);
        gtk_widget_add_events(c.surface, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                             GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                             GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
        g_signal_connect(c.surface, "draw", G_CALLBACK(OnDraw), &c);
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
    controls.emplace(c.handle, std::move(hosted));
    if (serveTimer == 0) serveTimer = g_timeout_add(kServeIntervalMs, OnServe, this);
    return Success(answer);
}

std::string CVantrelControls::Get(Hosted& c, const std::string& name, JSCValue*) {
    DISPID id = 0;
    if (Failed(c.control->GetIDOfName(name, &id))) return Success("\"u\":true");
    Variant value;
    const HRESULT result = c.control->Invoke(id, PropertyGet, {}, &value);
    // A member that cannot be read is a method: the page makes it a function.
    if (result == DISP_E_MEMBERNOTFOUND) return Success("\"m\":true");
    if (Failed(result)) return Failure(name, result);
    return Success("\"v\":" + JsonOf(value));
}

std::string CVantrelControls::Put(Hosted& c, const std::string& name, JSCValue* arguments) {
    DISPID id = 0;
    if (Failed(c.control->GetIDOfName(name, &id))) return Success("\"u\":true");
    const std::optional<std::vector<Variant>> values = ArgumentsOf(Borrowed(arguments));
    if (!values || values->size() != 1) return Failure(name, DISP_E_TYPEMISMATCH);
    const HRESULT result = c.control->Invoke(id, PropertyPut, *values, nullptr);
    return Failed(result) ? Failure(name, result) : Success();
}

std::string CVantrelControls::Call(Hosted& c, const std::string& name, JSCValue* arguments) {
    DISPID id = 0;
    if (Failed(c.control->GetIDOfName(name, &id))) return Failure(name, DISP_E_UNKNOWNNAME);
    const std::optional<std::vector<Variant>> values = ArgumentsOf(Borrowed(arguments));
    if (!values) return Failure(name, DISP_E_TYPEMISMATCH);
    Variant result;
    // The call's result is the method's return value or its trailing output.
    const HRESULT called = c.control->Invoke(id, Method, *values, &result);
    if (Failed(called)) return Failure(name, called);
    return Success("\"v\":" + JsonOf(result));
}

std::string CVantrelControls::Place(JSCValue* places) {
    const ScriptValue list = Borrowed(places);
    const int count = list.Length();
    if (count < 0) return Failure("not a control request");
    const double zoom = webkit_web_view_get_zoom_level(view);
    for (auto& [handle, c] : controls) c->shown = false;
    int order = 0;
    for (int i = 0; i < count; ++i) {
        const ScriptValue row = list.At(i);
        const ScriptValue handle = row.At(0);
        if (!handle.IsNumber() || !(handle.Number() >= 0 && handle.Number() <= 4294967295.0)) continue;
        const auto found = controls.find(static_cast<uint32_t>(handle.Number()));
        if (found == controls.end() || !found->second->surface) continue;
        Hosted& c = *found->second;
        auto pixels = [&](int at) {
            const double value = row.At(at).Number() * zoom;
            return std::isfinite(value) ? static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6))) : 0;
        };
        const GdkRectangle place{pixels(1), pixels(2), std::max(0, pixels(3)), std::max(0, pixels(4))};
        c.shown = place.width > 0 && place.height > 0;
        if (c.shown && (place.width != c.place.width || place.height != c.place.height || !c.picture)) {
            c.site->SetClientSize(place.width, place.height);
            if (c.picture) cairo_surface_destroy(c.picture);
            c.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, place.width, place.height);
            c.shownPictures = 0;
        }
        c.place = place;
        // Later elements of the page lie above earlier ones.
        gtk_overlay_reorder_overlay(overlay, c.surface, order++);
    }
    for (auto& [handle, c] : controls)
        if (c->surface) gtk_widget_set_visible(c->surface, c->shown);
    gtk_widget_queue_resize(GTK_WIDGET(overlay));
    return Success();
}

std::string CVantrelControls::Drop(Hosted& c, const std::string&, JSCValue*) {
    Release(c.handle);
    return Success();
}

void CVantrelControls::Release(uint32_t handle) {
    const auto found = controls.find(handle);
    if (found == controls.end()) return;
    std::unique_ptr<Hosted> c = std::move(found->second);
    controls.erase(found);
    if (c->point) {
        c->point->Unadvise(c->cookie);
        c->point->Release();
    }
    if (c->surface) gtk_widget_destroy(c->surface);
    if (c->picture) cairo_surface_destroy(c->picture);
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
        g_variant_builder_add(&values, "{sv}", std::to_string(i).c_str(), EventValue(arguments[i]));
    GVariantBuilder event;
    g_variant_builder_init(&event, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&event, "{sv}", "handle", g_variant_new_uint32(handle));
    g_variant_builder_add(&event, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&event, "{sv}", "values", g_variant_builder_end(&values));
    g_variant_builder_add(&event, "{sv}", "count", g_variant_new_uint32(static_cast<uint32_t>(arguments.size())));
    pendingEvents.push_back(g_variant_ref_sink(g_variant_builder_end(&event)));
    // One call of the page takes every event fired until the loop comes
    // round again: a call per event would cost more than the pictures
    // themselves. At the pictures' own priority, not below it: sixteen
    // busy controls keep the loop from ever being idle, and their events
    // would wait for ever.
    if (deliveryIdle == 0) deliveryIdle = g_idle_add_full(G_PRIORITY_DEFAULT, OnDeliver, this, nullptr);
}

gboolean CVantrelControls::OnDeliver(gpointer self) {
    auto* host = static_cast<CVantrelControls*>(self);
    host->deliveryIdle = 0;
    host->DeliverPending();
    return G_SOURCE_REMOVE;
}

void CVantrelControls::DeliverPending() {
    if (pendingEvents.empty()) return;
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE_VARDICT);
    for (size_t i = 0; i < pendingEvents.size(); ++i) {
        g_variant_builder_add(&events, "{sv}", std::to_string(i).c_str(), pendingEvents[i]);
        g_variant_unref(pendingEvents[i]);
    }
    GVariantBuilder call;
    g_variant_builder_init(&call, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&call, "{sv}", "events", g_variant_builder_end(&events));
    g_variant_builder_add(&call, "{sv}", "count", g_variant_new_uint32(static_cast<uint32_t>(pendingEvents.size())));
    pendingEvents.clear();
    webkit_web_view_call_async_javascript_function(view, kFireBody, -1, g_variant_builder_end(&call), nullptr,
                                                   nullptr, cancellable, nullptr, nullptr);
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
        if (c->site && c->shown) ShowPicture(*c);
    }
}

void CVantrelControls::ShowPicture(Hosted& c) {
    const uint64_t pictures = c.site->PictureCount();
    if (pictures == c.shownPictures || !c.picture) return;
    cairo_surface_flush(c.picture);
    const bool copied =
        c.site->CopyPicture(cairo_image_surface_get_data(c.picture), cairo_image_surface_get_stride(c.picture),
                            cairo_image_surface_get_width(c.picture), cairo_image_surface_get_height(c.picture));
    cairo_surface_mark_dirty(c.picture);
    if (!copied) return;
    c.shownPictures = pictures;
    gtk_widget_queue_draw(c.surface);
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
    const Hosted& c = *static_cast<Hosted*>(hosted);
    if (c.picture) {
        cairo_set_source_surface(cr, c.picture, 0, 0);
    } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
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
    c.site->InjectButton(button, down, static_cast<int>(event->x), static_cast<int>(event->y), doubleClick);
    return TRUE;
}

gboolean CVantrelControls::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer hosted) {
    static_cast<Hosted*>(hosted)->site->InjectMouseMove(static_cast<int>(event->x), static_cast<int>(event->y));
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
        c.site->InjectWheel(notches * 120, static_cast<int>(event->x), static_cast<int>(event->y));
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
