// The display page's controls, hosted by the display program: <object>
// elements of the page become viewer or utility controls made in this
// process, driven by the page's script through synchronous requests on the
// program's own URI scheme, with their events handed back to the page as
// values and each viewer's picture drawn in a native surface laid exactly
// over its element's box, cut to the part of it that the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "display/ControlClasses.h"
#include "display/ControlRequest.h"
#include "display/PendingEvents.h"
#include "platform/window/WindowGtk.h"
#include "platform/com/Com.h"
#include "platform/com/Control.h"
#include "platform/com/ControlWindow.h"
#include "platform/com/Events.h"

namespace display {

class CVantrelControls final : private IControlRequestHost {
public:
    // Hosts the controls of `view`'s page, shown at `pageUri` (only that
    // page gets controls); their surfaces go into `overlay`, which holds the
    // view. The scheme and the page's script are set up here, before the view
    // loads anything.
    CVantrelControls(WebKitWebView* view, GtkOverlay* overlay, ControlClasses& classes, std::string pageUri);
    ~CVantrelControls() override;
    CVantrelControls(const CVantrelControls&) = delete;
    CVantrelControls& operator=(const CVantrelControls&) = delete;

    // Another document took the view (the program's page again, or not):
    // the last one's controls go.
    void DocumentCommitted(bool programsPage);
    // The page is left (or lost): every control goes.
    void ReleaseAll();
    // Asked when the page is about to hand a wall command to its function
    // (the page's side calls it through the control host): whether that
    // command call is the one the program waits for.
    void SetCommandCheck(std::function<bool(uint64_t serial)> check) { commandCheck = std::move(check); }
    size_t Count() const { return controls.size(); }
    // Monotonic microseconds the program has spent answering requests of the
    // document now shown, the answer under way included (the page's script
    // waits for each answer; a control's member may take long, or ask the
    // person at the screen): time in which the page waited for the program,
    // from when the page asked, also while the request waited for this thread.
    int64_t AnsweringTime() const;

private:
    struct Hosted;
    class Sink;

    static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
    static gboolean OnChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* place, gpointer self);
    static gboolean OnServe(gpointer self);
    static gboolean OnDeliver(gpointer self);
    static void OnEventsDelivered(GObject* view, GAsyncResult* result, gpointer token);
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer hosted);
    static void OnRealize(GtkWidget* widget, gpointer hosted);
    static void OnUnrealize(GtkWidget* widget, gpointer hosted);
    static void OnWindowLost(void* hosted);
    static void OnAllocated(GtkWidget* widget, GdkRectangle* allocation, gpointer hosted);
    static gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer hosted);
    static gboolean OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer hosted);
    static gboolean OnLeave(GtkWidget* widget, GdkEventCrossing* event, gpointer hosted);
    static gboolean OnScroll(GtkWidget* widget, GdkEventScroll* event, gpointer hosted);
    static gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer hosted);
    static gboolean OnFocusOut(GtkWidget* widget, GdkEventFocus* event, gpointer hosted);

    // When the page sent `request` (monotonic microseconds).
    int64_t AskedAt(WebKitURISchemeRequest* request) const;
    // The answer to one request of the page, as JSON text.
    std::string Answer(WebKitURISchemeRequest* request);
    // IControlRequestHost
    std::string Create(const platform::com::Guid& clsid, std::span<const ControlParam> params,
                       uint32_t& made) override;
    std::string Place(std::span<const ControlPlace> places) override;
    platform::com::IDispatch* Find(uint32_t handle) override;
    void Release(uint32_t handle) override;
    bool Delivering(uint64_t serial) override;
    // Takes `shape` (null: the whole box) as the part of `c`'s window shown.
    void SetShape(Hosted& c, cairo_region_t* shape);
    void ApplyShape(Hosted& c);
    // The page paints again under `area` (in the overlay's pixels).
    void RepaintPage(const GdkRectangle& area);
    // Moves `c`'s windows to its place at once, not at the toolkit's next layout.
    void PlaceNow(Hosted& c);
    void Deliver(uint32_t handle, platform::com::DISPID id, std::span<const platform::com::Variant> arguments);
    void DeliverPending();
    void Serve();

    WebKitWebView* const view;
    GtkOverlay* const overlay;
    ControlClasses& classes;
    std::string key;            // carried by every request of the page's own script
    const std::string pageUri;  // the program's page's address
    bool ownDocument = false;   // the view shows the program's page
    GCancellable* cancellable = nullptr;
    guint serveTimer = 0;
    guint deliveryIdle = 0;
    bool eventCallInFlight = false;
    uint64_t eventCallSerial = 0;  // names the call in flight; an older answer is ignored
    struct EventUnref {
        void operator()(GVariant* event) const { g_variant_unref(event); }
    };
    using HeldEvent = std::unique_ptr<GVariant, EventUnref>;
    CPendingEvents<HeldEvent> pendingEvents;  // fired, not yet handed to the page
    std::function<bool(uint64_t serial)> commandCheck;
    // Names the document now shown; a request keeps the name of its own, so
    // that the answer to one whose document went goes nowhere.
    uint64_t document = 0;
    int answering = 0;  // requests of the document now shown being answered, nested ones too
    int64_t answeringSince = 0;  // monotonic microseconds, while answering
    int64_t answeredUs = 0;      // spent answering that document's requests, before
    int64_t answeredUntil = 0;   // monotonic microseconds: the end of the last answer to that document
    // The controls a request in answer uses, held until its answer is done:
    // the page may go meanwhile (a member that runs a loop of its own).
    std::vector<platform::com::IDispatch*>* inUse = nullptr;
    uint32_t nextHandle = 1;
    std::map<uint32_t, std::unique_ptr<Hosted>> controls;
};

}  // namespace display
