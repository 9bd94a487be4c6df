// The page watch: questions to the page's process, and the judgement of its silence.
#include "display/VantrelPageWatch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "display/ProgramWorld.h"
#include "platform/system/Debug.h"
#include "platform/system/System.h"

namespace display {

namespace {

// One that has answered nothing for the longest silence is held by script
// that never yields, the page's own or any frame's (they share the
// process): it is ended, and the page comes back as after a crash, with the
// commands that waited. A wall screen that shows nothing new for that long
// is broken whatever holds it; a page that came back asks the wall server
// for the screen again.
constexpr int64_t kLongestSilenceUs = 10 * G_USEC_PER_SEC;
// The scheduler's accounting is read this often, off this thread.
constexpr std::chrono::milliseconds kReadInterval{500};
// A silence past the longest is judged this long after it was found, and
// only once the view's own work waiting on this thread is done: the
// view hands the page's requests and answers to this thread at a priority
// below the default one, so a thread busy with other work (many controls,
// a stalled display server) finds the silence before it takes the request
// that would end it. Requests take their time from when the page asked.
constexpr guint kVerdictWaitMs = 1000;
constexpr int kVerdictPriority = G_PRIORITY_DEFAULT_IDLE;

// One question to the page's process on its way; its serial tells an answer
// from a question given up since.
struct Question {
    CVantrelPageWatch* watch;
    uint64_t serial;
};

}  // namespace

CVantrelPageWatch::CVantrelPageWatch(WebKitWebView* view, GCancellable* cancellable,
                                     std::function<int64_t()> answeringTime)
    : view(view),
      cancellable(cancellable),
      answeringTime(std::move(answeringTime)),
      reader([thread = platform::CurrentThreadId()] { return CSchedulerReader::ReadPageAndThread(thread); },
             kReadInterval) {
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(OnResponsiveChanged), this);
}

CVantrelPageWatch::~CVantrelPageWatch() {
    if (verdict != 0) g_source_remove(verdict);
    g_signal_handlers_disconnect_by_data(view, this);
}

void CVantrelPageWatch::DocumentChanged(bool other) {
    otherDocument = other;
    answerAsked = false;
    ++answerSerial;
}

void CVantrelPageWatch::OnResponsiveChanged(GObject*, GParamSpec*, gpointer self) {
    auto* watch = static_cast<CVantrelPageWatch*>(self);
    // A document that took the window and never yields would keep the
    // program's page from coming back (it shares their process): the process
    // goes at once, as soon as the view finds it so, and the page comes back
    // in a new one. The program's own page, and the frames in it, are given
    // the longest silence (Check).
    if (watch->stopped || !watch->otherDocument || webkit_web_view_get_is_web_process_responsive(watch->view))
        return;
    platform::DebugOutput("vantrel: the document in the window does not yield; its process is ended\n");
    webkit_web_view_terminate_web_process(watch->view);
}

void CVantrelPageWatch::Check() {
    if (stopped) return;
    const int64_t now = g_get_monotonic_time();
    if (answerAsked) {
        int64_t kept = 0;
        if (verdict == 0 && Silence(now, kept) >= kLongestSilenceUs)
            verdict = g_timeout_add_full(kVerdictPriority, kVerdictWaitMs, OnVerdict, this, nullptr);
        return;
    }
    // Any script in the program's world, in whatever document is shown: it
    // runs when the page's process is free to run anything.
    answerAsked = true;
    answerAskedAt = now;
    answeringAtAsk = answeringTime();
    const std::optional<SchedulerReading> reading = reader.Latest();
    markedAt = followedAt = reading ? reading->atUs : now;
    scheduler.Begin(reading ? reading->mark : SchedulerMark{});
    ++answerSerial;
    webkit_web_view_evaluate_javascript(view, "0", -1, kProgramWorld, nullptr, cancellable, OnAnswered,
                                        new Question{this, answerSerial});
}

int64_t CVantrelPageWatch::Silence(int64_t now, int64_t& kept) {
    // While the program itself answers a request of the page now shown
    // (a control's member that takes long, or asks the person at the
    // screen in a loop of its own that runs this check), the page waits
    // for the program: that time is no silence of the page's.
    const int64_t heard = now - answerAskedAt - (answeringTime() - answeringAtAsk);
    // A page whose process was not given a core, or whose answer waited
    // for a core of the program's own thread, has not failed to answer:
    // on a loaded machine only the time it could have run counts.
    const std::optional<SchedulerReading> reading = reader.Latest();
    kept = 0;
    if (reading && reading->atUs >= markedAt) {
        if (reading->atUs != followedAt) {
            scheduler.Follow(reading->mark, reading->atUs);
            followedAt = reading->atUs;
        }
        kept = scheduler.KeptFromRunningUs(reading->mark, reading->atUs - markedAt, reading->atUs);
    }
    // Since the newest reading the watch has seen nothing: a reading that
    // hangs (the kernel busy with the page's process) tells nothing against
    // the page.
    const int64_t seenUntil = reading ? std::max(reading->atUs, answerAskedAt) : answerAskedAt;
    const int64_t unseen = std::max<int64_t>(now - seenUntil, 0);
    return heard - kept - unseen;
}

gboolean CVantrelPageWatch::OnVerdict(gpointer self) {
    auto* watch = static_cast<CVantrelPageWatch*>(self);
    watch->verdict = 0;
    watch->Judge();
    return G_SOURCE_REMOVE;
}

void CVantrelPageWatch::Judge() {
    if (stopped || !answerAsked) return;
    int64_t kept = 0;
    const int64_t silence = Silence(g_get_monotonic_time(), kept);
    if (silence < kLongestSilenceUs) return;
    platform::DebugOutput("vantrel: the page does not answer (%lld s); its process is ended"
                          " (%lld s more it waited for a core)\n",
                          static_cast<long long>(silence / G_USEC_PER_SEC),
                          static_cast<long long>(kept / G_USEC_PER_SEC));
    answerAsked = false;
    ++answerSerial;
    webkit_web_view_terminate_web_process(view);
}

void CVantrelPageWatch::OnAnswered(GObject* source, GAsyncResult* result, gpointer token) {
    const std::unique_ptr<Question> question(static_cast<Question*>(token));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    // An error is an answer too (the document went); only the program's end cancels.
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    if (cancelled) return;
    CVantrelPageWatch* watch = question->watch;
    if (watch->answerAsked && question->serial == watch->answerSerial) watch->answerAsked = false;
}

}  // namespace display
