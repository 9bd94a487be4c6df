// viewhost: shows one control in a window of its own, as a page holds it.
// Loads a control library (libvidorna.so unless --library names another),
// makes the control of --class (the viewer unless given) through its class
// object, sets its properties by name from the command line, calls its
// methods, connects (when the control has Connect), passes the user's mouse,
// wheel and keys to it, and prints every event on standard output, one line
// each:
//
//   viewhost [--size=WIDTHxHEIGHT] [--library=PATH] [--class={CLSID}]
//            [--headless] [--exit-after=MS] [--json] [--trace-input]
//            [Name=Value...] [--call='Method(argument, ...)'...]
//   e.g. viewhost MediaType=8 MediaSource=127.0.0.1 HttpPort=8090 URI=/cam.mjpg TitleBarText=Lobby
//            --call='EnableTimeCodeEvent(1)' --call='DisplayTimeCode(1)'
//
// --headless runs without an X display and shows no window; the control's
// own window still serves its messages and events. --exit-after ends the
// host after that many milliseconds. --json prints every call result and
// every event as one JSON object per line, {"call":"Name","result":...} and
// {"event":"OnName","args":[...]}, numbers as numbers and texts as strings;
// a method's trailing output parameter is its call's result.
//
// Every property is set first, then the calls run in the order given, then
// the host connects with Connect(1), unless a call names Connect itself: the
// user then decides which calls come before and which after it. Arguments
// are numbers (whole numbers are passed as long, numbers with a point or an
// exponent as double) or texts in double quotes (\" and \\ inside). Each
// call prints "Name -> result" ("Name ->" when the method returns nothing).
//
// While it runs, viewhost reads lines from standard input: "Method(...)" is
// called as above, "Name=Value" sets a property; a bad line is reported on
// standard error and the host goes on. --trace-input prints every piece of
// input handed to the control ("Input ...") and each cursor the control
// chooses ("Input Cursor <slot>").
//
// While the control shows its full-screen window (EnableFullScreen), viewhost
// shows it too, full screen and above the others, with the user's buttons and
// keys passed to it; it goes when the control closes it (Escape, a double
// click).
//
// While the user drags a digital zoom's rubber band over the control, viewhost
// shows it over its window, in the same place, translucent, never taking the
// mouse; it follows the window when that moves.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Text.h"
#include "platform/process/Host.h"
#include "platform/fs/Paths.h"
#include "platform/window/Window.h"
#include "platform/window/WindowGtk.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Control.h"
#include "platform/com/Events.h"
#include "platform/com/Variant.h"
#include "viewer/ControlEvents.h"
#include "viewer/ControlWindow.h"
#include "viewer/VidornaIds.h"

namespace {

using namespace platform::com;

bool jsonLines = false;  // --json

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void PrintError(const std::string& text) {
    std::fprintf(stderr, "viewhost: %s\n", text.c_str());
    std::fflush(stderr);
}

int Fail(const std::string& text) {
    PrintError(text);
    return 1;
}

// Prints each event as "OnName arg, arg, ..." (or as JSON).
class PrintingSink final : public IDispatch {
public:
    explicit PrintingSink(IControlInfo* info) : info(info) {}
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetIDOfName(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, uint32_t, std::span<const Variant> arguments, Variant*) override {
        std::string line(info ? info->EventName(id) : viewer::EventName(id));
        if (line.empty()) line = "Event" + std::to_string(id);
        if (jsonLines) {
            line = "{\"event\":" + base::JsonString(line) + ",\"args\":[";
            for (size_t i = 0; i < arguments.size(); ++i) line += (i ? "," : "") + JsonOf(arguments[i]);
            PrintLine(line + "]}");
            return S_OK;
        }
        for (size_t i = 0; i < arguments.size(); ++i) {
            std::string text;
            arguments[i].ToText(text);
            line += (i == 0 ? " " : ", ") + text;
        }
        PrintLine(line);
        return S_OK;
    }

private:
    IControlInfo* info;
};

// ---- Calls written as text: Name(argument, ...) ----

struct Call {
    std::string name;
    std::vector<Variant> arguments;
};

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the member name at the start of `text` (0 when none).
size_t NameLength(std::string_view text) {
    if (text.empty() || !IsNameStart(text[0])) return 0;
    size_t n = 1;
    while (n < text.size() && IsNameChar(text[n])) ++n;
    return n;
}

class CallParser {
public:
    explicit CallParser(std::string_view text) : text(text) {}

    // The call, or nothing with `error` telling what is wrong.
    std::optional<Call> Parse(std::string& error) {
        Call call;
        SkipBlanks();
        const size_t nameLength = NameLength(text.substr(at));
        if (nameLength == 0) return Refuse(error, "a member name must come first");
        call.name = std::string(text.substr(at, nameLength));
        at += nameLength;
        SkipBlanks();
        if (!Take('(')) return Refuse(error, "expected '(' after " + call.name);
        SkipBlanks();
        if (!Take(')')) {
            for (;;) {
                std::optional<Variant> argument = Argument(error);
                if (!argument) return std::nullopt;
                call.arguments.push_back(std::move(*argument));
                SkipBlanks();
                if (Take(')')) break;
                if (at >= text.size()) return Refuse(error, "the call is not closed with ')'");
                if (!Take(',')) return Refuse(error, "expected ',' or ')' at column " + Column());
                SkipBlanks();
            }
        }
        SkipBlanks();
        if (at != text.size()) return Refuse(error, "unexpected text after ')' at column " + Column());
        return call;
    }

private:
    std::optional<Variant> Argument(std::string& error) {
        if (at >= text.size()) return Refuse(error, "the call is not closed with ')'");
        if (text[at] == '"') return Text(error);
        return Number(error);
    }

    // "..." with \" and \\; any other backslash stands for itself, so
    // folder texts keep their backslashes.
    std::optional<Variant> Text(std::string& error) {
        const size_t start = at++;
        std::string value;
        while (at < text.size() && text[at] != '"') {
            if (text[at] == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) ++at;
            value += text[at++];
        }
        if (at >= text.size()) {
            at = start;
            return Refuse(error, "text not closed with '\"' (starts at column " + Column() + ")");
        }
        ++at;
        return Variant::FromText(value);
    }

    std::optional<Variant> Number(std::string& error) {
        const size_t start = at;
        while (at < text.size() && !IsBlank(text[at]) && text[at] != ',' && text[at] != ')') ++at;
        std::string_view word = text.substr(start, at - start);
        const std::string shown(word);
        if (word.empty()) {
            at = start;
            return Refuse(error, "missing argument at column " + Column());
        }
        if (word.find_first_of(".eE") != std::string_view::npos && word.find_first_of("xX") == std::string_view::npos) {
            if (word.front() == '+') word.remove_prefix(1);
            double value = 0;
            const auto [end, fault] = std::from_chars(word.data(), word.data() + word.size(), value);
            if (fault != std::errc() || end != word.data() + word.size())
                return Refuse(error, "not a number: " + shown + " (texts go in double quotes)");
            return Variant::FromDouble(value);
        }
        const bool negative = word.front() == '-';
        if (word.front() == '-' || word.front() == '+') word.remove_prefix(1);
        const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
        if (hex) word.remove_prefix(2);
        const bool digitsOnly =
            !word.empty() && std::all_of(word.begin(), word.end(), [hex](char c) {
                return hex ? base::HexDigitValue(c) >= 0 : (c >= '0' && c <= '9');
            });
        if (!digitsOnly) return Refuse(error, "not a number: " + shown + " (texts go in double quotes)");
        // long, or unsigned long above its range (times, options).
        const uint64_t largest = negative ? 0x80000000ull : 0xFFFFFFFFull;
        const std::optional<uint64_t> magnitude = hex ? base::ParseHex(word, largest) : base::ParseDecimal(word, largest);
        if (!magnitude) return Refuse(error, "number out of range: " + shown);
        if (negative) return Variant::FromLong(static_cast<int32_t>(-static_cast<int64_t>(*magnitude)));
        if (*magnitude > 0x7FFFFFFFull) return Variant::FromULong(static_cast<uint32_t>(*magnitude));
        return Variant::FromLong(static_cast<int32_t>(*magnitude));
    }

    void SkipBlanks() {
        while (at < text.size() && IsBlank(text[at])) ++at;
    }
    bool Take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::string Column() const { return std::to_string(at + 1); }
    static std::nullopt_t Refuse(std::string& error, std::string text) {
        error = std::move(text);
        return std::nullopt;
    }

    std::string_view text;
    size_t at = 0;
};

// What a failed member tells a person.
std::string Reason(HRESULT result) {
    const char* meaning = ResultMeaning(result);
    return std::string(meaning != nullptr ? meaning : "failed") + " (" + ResultNumber(result) + ")";
}

// Calls one member and prints "Name -> result"; false (with the error
// printed) when the control refuses it.
bool RunCall(IDispatch& control, const Call& call) {
    DISPID id = 0;
    if (Failed(control.GetIDOfName(call.name, &id))) {
        PrintError("unknown member " + call.name);
        return false;
    }
    Variant result;
    const HRESULT invoked = control.Invoke(id, Method | PropertyGet, call.arguments, &result);
    if (Failed(invoked)) {
        PrintError(call.name + ": " + Reason(invoked));
        return false;
    }
    if (jsonLines) {
        PrintLine("{\"call\":" + base::JsonString(call.name) + ",\"result\":" + JsonOf(result) + "}");
        return true;
    }
    std::string text;
    result.ToText(text);
    PrintLine(result.IsEmpty() ? call.name + " ->" : call.name + " -> " + text);
    return true;
}

bool SetProperty(IDispatch& control, const std::string& name, const std::string& value) {
    DISPID id = 0;
    if (Failed(control.GetIDOfName(name, &id))) {
        PrintError("unknown property " + name);
        return false;
    }
    const Variant text = Variant::FromText(value);
    if (const HRESULT set = control.Invoke(id, PropertyPut, std::span(&text, 1), nullptr); Failed(set)) {
        PrintError(name + " refused: " + Reason(set));
        return false;
    }
    return true;
}

// ---- The host ----

// The pointer's shape for each cursor slot the control chooses: slots 0-35
// are directions in 10-degree steps counter-clockwise from the right, shown
// as the nearest of the eight sizing arrows.
constexpr size_t kCursorSlots = 44;
constexpr std::array<const char*, kCursorSlots> kCursorNames = [] {
    constexpr const char* directions[] = {"e-resize", "ne-resize", "n-resize", "nw-resize",
                                          "w-resize", "sw-resize", "s-resize", "se-resize"};
    constexpr const char* others[] = {"default",   "move", "ns-resize", "ew-resize",
                                      "crosshair", "cell", "move",      "crosshair"};
    std::array<const char*, kCursorSlots> names{};
    for (size_t slot = 0; slot < 36; ++slot) names[slot] = directions[(slot * 20 + 45) / 90 % 8];
    for (size_t k = 0; k < std::size(others); ++k) names[36 + k] = others[k];
    return names;
}();
static_assert(std::string_view(kCursorNames[2]) == "e-resize" && std::string_view(kCursorNames[3]) == "ne-resize");
static_assert(std::string_view(kCursorNames[9]) == "n-resize" && std::string_view(kCursorNames[27]) == "s-resize");
static_assert(std::string_view(kCursorNames[33]) == "se-resize" && std::string_view(kCursorNames[34]) == "e-resize");

const char* CursorName(int slot) {
    return slot >= 0 && static_cast<size_t>(slot) < kCursorSlots ? kCursorNames[static_cast<size_t>(slot)] : "default";
}

// The control's full-screen window as shown here (GTK thread only).
struct FullScreenView {
    GtkWidget* top = nullptr;  // none while the control shows none
    cairo_surface_t* picture = nullptr;
    int width = 0, height = 0;
    platform::gtk::DoubleClicks clicks;
    platform::gtk::HeldKeys heldKeys;
};

struct Host {
    IDispatch* control = nullptr;
    viewer::IControlWindow* site = nullptr;  // the viewer's window; null for other controls
    IControlInfo* info = nullptr;             // null for a control without it
    platform::Window* window = nullptr;
    std::shared_ptr<platform::WindowPresenter> presenter;
    uint64_t shownPictures = 0;
    int shownCursor = -1;
    bool moved = false;  // a move was passed on since the cursor was read
    FullScreenView fullScreen;
    std::unique_ptr<platform::Window> band;  // the rubber band as shown here, once dragged
    bool traceInput = false;
    std::string pendingInput;  // standard input up to its next line end
};

void Trace(const Host& host, const std::string& line) {
    if (host.traceInput) PrintLine("Input " + line);
}

std::string PointText(platform::Point p) { return std::to_string(p.x) + ", " + std::to_string(p.y); }

// The pointer's shape follows the cursor the control chose at its last move.
void FollowCursor(Host& host) {
    const int slot = host.site->CursorSlot();
    if (slot == host.shownCursor) return;
    host.shownCursor = slot;
    Trace(host, "Cursor " + std::to_string(slot));
    platform::gtk::SetCursorName(host.presenter, CursorName(slot));
}

// Brings the control's full-screen picture over; false when the sizes differ.
bool CopyFullScreen(Host& host) {
    FullScreenView& view = host.fullScreen;
    cairo_surface_flush(view.picture);
    const bool copied = host.site->CopyFullScreenPicture(cairo_image_surface_get_data(view.picture),
                                                         cairo_image_surface_get_stride(view.picture), view.width,
                                                         view.height);
    cairo_surface_mark_dirty(view.picture);
    if (copied) gtk_widget_queue_draw(view.top);
    return copied;
}

gboolean DrawFullScreen(GtkWidget*, cairo_t* cr, gpointer data) {
    const FullScreenView& view = static_cast<Host*>(data)->fullScreen;
    cairo_set_source_surface(cr, view.picture, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return TRUE;
}

gboolean FullScreenButton(GtkWidget*, GdkEventButton* event, gpointer data) {
    Host& host = *static_cast<Host*>(data);
    if (event->button < 1 || event->button > 3) return FALSE;
    // GTK reports press, press, double-press: the second press is the double click.
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return TRUE;
    const bool down = event->type == GDK_BUTTON_PRESS;
    const bool doubleClick =
        down && host.fullScreen.clicks.Press(event->button, event->time, platform::gtk::DoubleClickMs());
    const platform::Point p{static_cast<int>(event->x), static_cast<int>(event->y)};
    const int button = static_cast<int>(event->button) == 2 ? 1 : static_cast<int>(event->button) == 3 ? 2 : 0;
    Trace(host, std::string("FullScreen ") + (doubleClick ? "DoubleClick " : down ? "Down " : "Up ") +
                    std::to_string(button + 1) + ", " + PointText(p));
    host.site->InjectFullScreenButton(button, down, p.x, p.y, doubleClick);
    return TRUE;
}

void FullScreenKeyTo(Host& host, int code, bool down) {
    Trace(host, std::string(down ? "FullScreen KeyDown " : "FullScreen KeyUp ") + std::to_string(code));
    host.site->InjectFullScreenKey(code, down);
}

gboolean FullScreenKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    Host& host = *static_cast<Host*>(data);
    const int code = platform::gtk::KeyCodeFromKeyval(event->keyval);
    if (code == 0) return FALSE;
    const bool down = event->type == GDK_KEY_PRESS;
    if (down) host.fullScreen.heldKeys.Press(code);
    else host.fullScreen.heldKeys.Release(code);
    FullScreenKeyTo(host, code, down);
    return TRUE;
}

gboolean FullScreenFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
    Host& host = *static_cast<Host*>(data);
    for (const int code : host.fullScreen.heldKeys.TakeAll()) FullScreenKeyTo(host, code, false);
    return FALSE;
}

void CloseFullScreen(Host& host) {
    FullScreenView& view = host.fullScreen;
    if (!view.top) return;
    gtk_widget_destroy(view.top);
    cairo_surface_destroy(view.picture);
    view = FullScreenView{};
}

void OpenFullScreen(Host& host, int width, int height) {
    FullScreenView& view = host.fullScreen;
    view.width = width;
    view.height = height;
    view.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    view.top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* top = GTK_WINDOW(view.top);
    gtk_window_set_title(top, "viewhost full screen");
    gtk_window_set_decorated(top, FALSE);
    gtk_window_set_keep_above(top, TRUE);
    gtk_window_set_default_size(top, width, height);
    gtk_window_move(top, 0, 0);
    gtk_widget_set_app_paintable(view.top, TRUE);
    gtk_widget_add_events(view.top, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK |
                                        GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(view.top, "draw", G_CALLBACK(DrawFullScreen), &host);
    g_signal_connect(view.top, "button-press-event", G_CALLBACK(FullScreenButton), &host);
    g_signal_connect(view.top, "button-release-event", G_CALLBACK(FullScreenButton), &host);
    g_signal_connect(view.top, "key-press-event", G_CALLBACK(FullScreenKey), &host);
    g_signal_connect(view.top, "key-release-event", G_CALLBACK(FullScreenKey), &host);
    g_signal_connect(view.top, "focus-out-event", G_CALLBACK(FullScreenFocusOut), &host);
    // Closed from outside (a window manager's close): the control decides, as on Escape.
    g_signal_connect(view.top, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         Host& host = *static_cast<Host*>(data);
                         FullScreenKeyTo(host, platform::key::kEscape, true);
                         FullScreenKeyTo(host, platform::key::kEscape, false);
                         return TRUE;
                     }),
                     &host);
    gtk_window_fullscreen(top);
    gtk_widget_show_all(view.top);
    gtk_window_present(top);
    // The picture the control has now, before its next one.
    CopyFullScreen(host);
}

// Shows, resizes or closes the full-screen window as the control's own one
// comes and goes.
void FollowFullScreen(Host& host) {
    int width = 0, height = 0;
    const bool shown = host.site->GetFullScreenSize(width, height) && width > 0 && height > 0;
    FullScreenView& view = host.fullScreen;
    if (view.top && (!shown || width != view.width || height != view.height)) CloseFullScreen(host);
    if (shown && !view.top) OpenFullScreen(host, width, height);
}

// The band's look: the window colour inside a thin dark border.
void PaintBand(platform::Window& band) {
    {
        platform::SurfaceAccess access = band.LockSurface();
        if (!access.Surface()) return;
        cairo_t* cr = cairo_create(access.Surface());
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 0.5, 0.5, std::max(0, access.Width() - 1), std::max(0, access.Height() - 1));
        cairo_stroke(cr);
        cairo_destroy(cr);
    }
    band.Present();
}

// Shows the control's rubber band over the host window while the control has
// one, at the same place over the picture wherever the host window now is.
void FollowBand(Host& host) {
    int x = 0, y = 0, width = 0, height = 0;
    const bool shown = host.site->GetOverlayRect(x, y, width, height) && width > 0 && height > 0;
    if (!shown) {
        if (host.band) host.band->Show(false);
        return;
    }
    const platform::Point at = host.window->ClientToScreen({x, y});
    const platform::Rect wanted{at.x, at.y, width, height};
    if (!host.band) {
        // The control's overlay: a translucent popup above the others that the mouse passes through.
        host.band = std::make_unique<platform::Window>(
            platform::WindowOptions{.x = wanted.x, .y = wanted.y, .width = wanted.width, .height = wanted.height,
                                    .popup = true, .topmost = true, .mouseTransparent = true, .opacity = 140,
                                    .title = "viewhost band"});
        PaintBand(*host.band);
        platform::gtk::Present(*host.band);
        return;
    }
    if (host.band->ScreenRect() != wanted) {
        const bool resized = host.band->Width() != wanted.width || host.band->Height() != wanted.height;
        host.band->SetScreenRect(wanted);
        if (resized) PaintBand(*host.band);
    }
    host.band->Show(true);
}

// The control's window lives in the library: serve it from the GTK loop and
// bring each new picture over to the shown windows.
// The control's messages, wherever its window lives.
void ServeControl(Host& host) {
    if (host.site) host.site->ServeMessages();
    else if (host.info) host.info->ServeMessages();
}

gboolean Serve(gpointer data) {
    Host& host = *static_cast<Host*>(data);
    ServeControl(host);
    if (!host.site) return G_SOURCE_CONTINUE;
    FollowFullScreen(host);
    FollowBand(host);
    // The control chooses its cursor as it serves the move.
    if (host.moved) {
        host.moved = false;
        FollowCursor(host);
    }
    const uint64_t pictures = host.site->PictureCount();
    if (pictures != host.shownPictures) {
        host.shownPictures = pictures;
        if (host.fullScreen.top) CopyFullScreen(host);
        bool copied = false;
        {
            platform::SurfaceAccess access = host.window->LockSurface();
            if (access.Surface()) {
                cairo_surface_flush(access.Surface());
                copied = host.site->CopyPicture(access.Data(), access.Stride(), access.Width(), access.Height());
                cairo_surface_mark_dirty(access.Surface());
            }
        }
        if (copied) host.window->Present();
    }
    return G_SOURCE_CONTINUE;
}

// The host window's input, as the GTK presenter delivers it, goes on to the
// control in the same client coordinates (the two windows are the same size).
intptr_t HostProcedure(Host& host, platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    namespace m = platform::msg;
    if (!host.site) {
        if (message == m::kClose) gtk_main_quit();
        return platform::Window::DefaultProcedure(w, message, wParam, lParam);
    }
    struct ButtonRow {
        uint32_t message;
        int button;  // 0 left, 1 middle, 2 right
        bool down, doubleClick;
        const char* name;
    };
    static constexpr ButtonRow buttons[] = {
        {m::kLButtonDown, 0, true, false, "Down"},  {m::kLButtonUp, 0, false, false, "Up"},
        {m::kLButtonDblClk, 0, true, true, "DoubleClick"},
        {m::kMButtonDown, 1, true, false, "Down"},  {m::kMButtonUp, 1, false, false, "Up"},
        {m::kMButtonDblClk, 1, true, true, "DoubleClick"},
        {m::kRButtonDown, 2, true, false, "Down"},  {m::kRButtonUp, 2, false, false, "Up"},
        {m::kRButtonDblClk, 2, true, true, "DoubleClick"},
    };
    for (const ButtonRow& row : buttons) {
        if (row.message != message) continue;
        const platform::Point p = platform::PointFromParam(lParam);
        Trace(host, std::string(row.name) + " " + std::to_string(row.button + 1) + ", " + PointText(p));
        host.site->InjectButton(row.button, row.down, p.x, p.y, row.doubleClick);
        return 0;
    }
    switch (message) {
        case m::kSize: {
            const platform::Point size = platform::PointFromParam(lParam);
            host.site->SetClientSize(size.x, size.y);
            return 0;
        }
        case m::kClose: gtk_main_quit(); return 0;
        case m::kMouseMove: {
            // Ask for the next leave each time, as the pointer may come and go.
            w.TrackMouseLeave();
            const platform::Point p = platform::PointFromParam(lParam);
            Trace(host, "Move " + PointText(p));
            host.site->InjectMouseMove(p.x, p.y);
            host.moved = true;
            return 0;
        }
        case m::kMouseLeave:
            Trace(host, "Leave");
            host.site->InjectMouseLeave();
            return 0;
        case m::kMouseWheel: {
            // Whole notches: the presenter adds smooth-scroll pieces up, as the
            // control counts every wheel message as one notch.
            const int delta = platform::WheelDeltaFromParam(wParam);
            // The wheel message carries screen coordinates; the control takes client ones.
            const platform::Point p = w.ScreenToClient(platform::PointFromParam(lParam));
            Trace(host, "Wheel " + std::to_string(delta) + ", " + PointText(p));
            host.site->InjectWheel(delta, p.x, p.y);
            return 0;
        }
        case m::kKeyDown: case m::kKeyUp: {
            const bool down = message == m::kKeyDown;
            Trace(host, std::string(down ? "KeyDown " : "KeyUp ") + std::to_string(static_cast<int>(wParam)));
            host.site->InjectKey(static_cast<int>(wParam), down);
            return 0;
        }
        default: return platform::Window::DefaultProcedure(w, message, wParam, lParam);
    }
}

// One line a person typed: "Name=Value" sets a property, anything else is a call.
void RunLine(Host& host, std::string_view line) {
    line = base::Trim(line);
    if (line.empty() || line.front() == '#') return;
    const size_t nameLength = NameLength(line);
    if (nameLength > 0 && nameLength < line.size() && line[nameLength] == '=') {
        SetProperty(*host.control, std::string(line.substr(0, nameLength)), std::string(line.substr(nameLength + 1)));
        return;
    }
    std::string error;
    const std::optional<Call> call = CallParser(line).Parse(error);
    if (!call) {
        PrintError("bad call '" + std::string(line) + "': " + error);
        return;
    }
    RunCall(*host.control, *call);
}

// A person's lines longer than this are refused rather than kept growing.
constexpr size_t kLongestLine = 1 << 20;

// Input read so far: every complete line runs; `atEnd` runs a last line
// without its line end too.
void TakeInput(Host& host, const char* data, size_t size, bool atEnd) {
    host.pendingInput.append(data, size);
    for (size_t end; (end = host.pendingInput.find('\n')) != std::string::npos;) {
        const std::string line = host.pendingInput.substr(0, end);
        host.pendingInput.erase(0, end + 1);
        RunLine(host, line);
    }
    if (host.pendingInput.size() > kLongestLine) {
        PrintError("input line too long; dropped");
        host.pendingInput.clear();
    }
    if (atEnd && !host.pendingInput.empty()) RunLine(host, host.pendingInput);
    if (atEnd) host.pendingInput.clear();
}

gboolean ReadInput(GIOChannel* channel, GIOCondition condition, gpointer data) {
    Host& host = *static_cast<Host*>(data);
    if (condition & (G_IO_IN | G_IO_HUP)) {
        char buffer[4096];
        gsize got = 0;
        // Unbuffered: one read of what is there, so the GTK loop never waits for a line's end.
        const GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr);
        const bool more = status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN;
        TakeInput(host, buffer, got, !more);
        return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    return G_SOURCE_REMOVE;  // closed or not a readable descriptor
}

void WatchStandardInput(Host& host) {
    GIOChannel* channel = g_io_channel_unix_new(0);
    if ((g_io_channel_get_flags(channel) & G_IO_FLAG_IS_READABLE) &&
        g_io_channel_set_encoding(channel, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
        g_io_channel_set_buffered(channel, FALSE);
        g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL), ReadInput,
                       &host);
    }
    g_io_channel_unref(channel);  // the watch keeps its own reference
}


// Without a display: GLib's loop alone serves the control and standard input.
gboolean ServeHeadless(gpointer data) {
    ServeControl(*static_cast<Host*>(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that went (a closed pipe on standard output) costs a failed
    // write, not the process; a fatal signal says so before the end.
    if (const int error = platform::IgnoreBrokenPipe(); error != 0)
        return Fail(std::string("cannot ignore SIGPIPE: ") + std::strerror(error));
    if (const int error = platform::ReportFatalSignals("viewhost"); error != 0)
        return Fail(std::string("cannot report fatal signals: ") + std::strerror(error));
    int width = 400, height = 316;
    std::string libraryPath = platform::ProgramFolder() + "/../lib/libvidorna.so";
    Guid classId = viewer::CLSID_Vidorna;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<Call> calls;
    bool traceInput = false;
    bool headless = false;
    std::optional<std::chrono::milliseconds> exitAfter;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--size=")) {
            if (std::sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2 || width < 1 || height < 1)
                return Fail("bad size: " + std::string(argument));
        } else if (argument.starts_with("--library=")) {
            libraryPath = std::string(argument.substr(10));
        } else if (argument.starts_with("--class=")) {
            const std::optional<Guid> parsed = Guid::Parse(argument.substr(8));
            if (!parsed) return Fail("bad class identifier: " + std::string(argument.substr(8)));
            classId = *parsed;
        } else if (argument == "--headless") {
            headless = true;
        } else if (argument.starts_with("--exit-after=")) {
            const std::optional<uint64_t> ms = base::ParseDecimal(argument.substr(13), 0x7FFFFFFF);
            if (!ms) return Fail("bad time: " + std::string(argument));
            exitAfter = std::chrono::milliseconds(*ms);
        } else if (argument == "--json") {
            jsonLines = true;
        } else if (argument == "--trace-input") {
            traceInput = true;
        } else if (argument.starts_with("--call=")) {
            std::string error;
            std::optional<Call> call = CallParser(argument.substr(7)).Parse(error);
            if (!call) return Fail("bad call '" + std::string(argument.substr(7)) + "': " + error);
            calls.push_back(std::move(*call));
        } else if (const size_t equals = argument.find('='); equals != std::string_view::npos && equals > 0 &&
                                                              !argument.starts_with("-")) {
            settings.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
        } else {
            return Fail("expected Name=Value or --call=Name(...), got: " + std::string(argument));
        }
    }

    if (!headless) {
        if (!gtk_init_check(&argc, &argv)) return Fail("no display");
        platform::gtk::ServeMessagesFromMainLoop();
    }

    platform::SharedLibrary library;
    if (!library.Load(libraryPath)) return Fail(library.Error());
    auto getClassObject = library.Find<HRESULT (*)(const Guid*, const Guid*, void**)>("DllGetClassObject");
    if (!getClassObject) return Fail(library.Error());
    void* raw = nullptr;
    if (Failed(getClassObject(&classId, &IID_IClassFactory, &raw))) return Fail("no class object");
    auto* factory = static_cast<IClassFactory*>(raw);
    Host host;
    host.traceInput = traceInput;
    const HRESULT made = factory->CreateInstance(nullptr, IID_IDispatch, &raw);
    factory->Release();
    if (Failed(made)) return Fail("the control could not be made");
    host.control = static_cast<IDispatch*>(raw);
    if (Succeeded(host.control->QueryInterface(viewer::IID_IControlWindow, &raw)))
        host.site = static_cast<viewer::IControlWindow*>(raw);
    if (Succeeded(host.control->QueryInterface(IID_IControlInfo, &raw))) host.info = static_cast<IControlInfo*>(raw);
    if (!host.site && !host.info) return Fail("the control has no window to serve");

    // A misspelt member ends the host before anything is shown or connected.
    bool callsConnect = false;
    for (const Call& call : calls) {
        DISPID id = 0;
        if (Failed(host.control->GetIDOfName(call.name, &id))) return Fail("unknown member " + call.name);
        callsConnect = callsConnect || base::EqualsNoCase(call.name, "Connect");
    }

    PrintingSink sink(host.info);
    uint32_t cookie = 0;
    if (Succeeded(host.control->QueryInterface(IID_IConnectionPoint, &raw))) {
        auto* point = static_cast<IConnectionPoint*>(raw);
        point->Advise(&sink, &cookie);
        point->Release();
    }

    std::unique_ptr<platform::Window> window;
    if (!headless) {
        window = std::make_unique<platform::Window>(
            platform::WindowOptions{.width = width, .height = height, .title = "viewhost"});
        host.window = window.get();
        window->SetProcedure([&host](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            return HostProcedure(host, w, message, wParam, lParam);
        });
        host.presenter = platform::gtk::Present(*window);
    }
    if (host.site) host.site->SetClientSize(width, height);

    for (const auto& [name, value] : settings)
        if (!SetProperty(*host.control, name, value)) return 1;
    for (const Call& call : calls)
        if (!RunCall(*host.control, call)) return 1;

    // Only a control that has Connect is connected.
    DISPID connect = 0;
    if (!callsConnect && Succeeded(host.control->GetIDOfName("Connect", &connect))) {
        const Variant asynchronous = Variant::FromLong(1);
        Variant result;
        host.control->Invoke(connect, Method, std::span(&asynchronous, 1), &result);
    }

    WatchStandardInput(host);
    if (headless) {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add(10, ServeHeadless, &host);
        if (exitAfter)
            g_timeout_add(static_cast<guint>(exitAfter->count()), +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, loop);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    } else {
        g_timeout_add(10, Serve, &host);
        if (exitAfter)
            g_timeout_add(static_cast<guint>(exitAfter->count()), +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);
        gtk_main();
        CloseFullScreen(host);
        host.band.reset();
        host.presenter.reset();
    }

    if (host.site) host.site->Release();
    if (host.info) host.info->Release();
    host.control->Release();
    return 0;
}
