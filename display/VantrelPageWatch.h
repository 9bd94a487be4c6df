// The page watch: asks the page's process for an answer now and then, and
// ends it when it has answered nothing for too long (script that never
// yields, the page's own or any frame's: they share the process). Time in
// which the page waited for the program (from when it asked), or the page or
// the program was kept from a core, is no silence of the page's, nor is time
// the watch could not see. A document that is not the program's page is
// ended as soon as the view finds it unresponsive.
#pragma once

#include <cstdint>
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "display/PageSchedulerMarks.h"
#include "display/SchedulerReader.h"

namespace display {

class CVantrelPageWatch {
public:
    // Watches `view`'s page; `answeringTime` tells the monotonic microseconds
    // the program has spent answering the requests of the document shown.
    CVantrelPageWatch(WebKitWebView* view, GCancellable* cancellable, std::function<int64_t()> answeringTime);
    ~CVantrelPageWatch();
    CVantrelPageWatch(const CVantrelPageWatch&) = delete;
    CVantrelPageWatch& operator=(const CVantrelPageWatch&) = delete;

    // Another document took the view, or the page's process ended: the
    // question to the last one is not waited for. `otherDocument`: the view
    // shows a document that is not the program's page.
    void DocumentChanged(bool otherDocument);
    // Asks the page for an answer, or judges the silence since it was asked.
    void Check();
    // The program ends: nothing is judged any more.
    void Stop() { stopped = true; }

private:
    static void OnResponsiveChanged(GObject*, GParamSpec*, gpointer self);
    static void OnAnswered(GObject* view, GAsyncResult* result, gpointer token);
    static gboolean OnVerdict(gpointer self);
    // The page's silence since the question, at `now`; `kept`: how long of
    // it the page or the program waited for a core.
    int64_t Silence(int64_t now, int64_t& kept);
    // Ends the page's process if it is still silent past the longest silence.
    void Judge();

    WebKitWebView* const view;
    GCancellable* const cancellable;
    const std::function<int64_t()> answeringTime;
    bool stopped = false;
    bool otherDocument = false;
    // The question to the page's process on its way, and since when.
    bool answerAsked = false;
    uint64_t answerSerial = 0;
    int64_t answerAskedAt = 0;  // monotonic microseconds
    // The controls' answering time when the question was asked: answers of
    // the program since are no silence of the page's.
    int64_t answeringAtAsk = 0;
    // ... and the scheduler's accounting then (the reading taken at
    // `markedAt`): time the page was kept from running since is no silence
    // of the page's either.
    CPageSchedulerMarks scheduler;
    int64_t markedAt = 0;
    int64_t followedAt = 0;  // the reading last followed
    // The judgement of a silence past the longest, waiting for the view's
    // own work on this thread (the page's requests and answers among it).
    guint verdict = 0;
    CSchedulerReader reader;
};

}  // namespace display
