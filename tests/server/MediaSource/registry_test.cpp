// The media source registry: registration by id and name, reference counts,
// removal while held, find-or-create races, and the shut-down wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/FakeIo.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/MessageSource.h"

using namespace wall;

namespace {

// A source that counts its own deletions.
class CountedSource : public CBaseMediaSource {
public:
    CountedSource(std::atomic<int>& deleted, std::string name) : CBaseMediaSource(nullptr, 1), deleted(deleted) {
        SetName(std::move(name));
    }
    ~CountedSource() override { ++deleted; }
    std::atomic<int>& deleted;
};

uint32_t AddCounted(CMediaSourceBin& bin, std::atomic<int>& deleted, const char* name) {
    auto source = std::make_unique<CountedSource>(deleted, name);
    uint32_t id = source->Id();
    EXPECT_EQ(bin.AddSource(std::move(source), id), 1);
    return id;
}

TEST(MediaRegistry, FindsByIdAndNameAndKeepsExistingEntries) {
    std::atomic<int> deleted{0};
    CMediaSourceBin bin;
    uint32_t a = AddCounted(bin, deleted, "a");
    // Same name again: registered by id, but the name stays with the first.
    uint32_t b = AddCounted(bin, deleted, "a");
    EXPECT_EQ(bin.Count(), 2u);
    CBaseMediaSource* byName = bin.AcquireSourceByName("a");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->Id(), a);
    bin.ReleaseSource(a);
    // Same id again: the entry stays, the newcomer is deleted.
    auto dup = std::make_unique<CountedSource>(deleted, "c");
    EXPECT_EQ(bin.AddSource(std::move(dup), a), 1);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(bin.AcquireSourceByName("c"), nullptr);
    EXPECT_EQ(bin.AcquireSource(0xFFFFFFF0u), nullptr);
    bin.RemoveSource(b);
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(bin.Count(), 1u);
}

TEST(MediaRegistry, RemovedSourceGoesWithItsLastReference) {
    std::atomic<int> deleted{0};
    CMediaSourceBin bin;
    uint32_t id = AddCounted(bin, deleted, "held");
    ASSERT_NE(bin.AcquireSource(id), nullptr);
    ASSERT_NE(bin.AcquireSource(id), nullptr);
    bin.RemoveSource(id);
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(bin.AcquireSourceByName("held"), nullptr);  // no longer findable by name
    // ...but still handed out by id while it lives.
    ASSERT_NE(bin.AcquireSource(id), nullptr);
    bin.ReleaseSource(id);
    bin.ReleaseSource(id);
    EXPECT_EQ(deleted.load(), 0);
    bin.ReleaseSource(id);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(bin.Count(), 0u);
    bin.ReleaseSource(id);  // late release of a gone id: nothing
}

TEST(MediaRegistry, ClearSourceNameHidesItFromNameLookups) {
    std::atomic<int> deleted{0};
    CMediaSourceBin bin;
    uint32_t id = AddCounted(bin, deleted, "named");
    bin.ClearSourceName(id);
    EXPECT_EQ(bin.AcquireSourceByName("named"), nullptr);
    CBaseMediaSource* source = bin.AcquireSource(id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->Name(), "");
    bin.ReleaseSource(id);
}

TEST(MediaRegistry, RemoveAllSourcesWithNoneReturnsAndWaitsForHolders) {
    {
        CMediaSourceBin empty;
        empty.RemoveAllSources();
        EXPECT_EQ(empty.Count(), 0u);
    }
    std::atomic<int> deleted{0};
    CMediaSourceBin bin;
    uint32_t held = AddCounted(bin, deleted, "held");
    AddCounted(bin, deleted, "free");
    ASSERT_NE(bin.AcquireSource(held), nullptr);
    std::atomic<bool> done{false};
    std::thread closer([&] {
        bin.RemoveAllSources();
        done = true;
    });
    // The unheld one goes at once; the held one waits for its release.
    while (deleted.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done.load());
    bin.ReleaseSource(held);
    closer.join();
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_EQ(bin.Count(), 0u);
}

TEST(MediaRegistry, FindOrCreateMakesOneMessageSourceForConcurrentCallers) {
    CMessageSource::SetLiveCheckPeriodForTest(60000);
    FakeIo io;
    CMediaSourceBin bin;
    bin.SetIoObject(&io);
    bin.SetMessageServiceId(42);
    {
        CMediaSourceOperator findOnly(bin, kMessageSourceName, false);
        EXPECT_EQ(findOnly.Get(), nullptr);
        CMediaSourceOperator other(bin, "//Other", true);
        EXPECT_EQ(other.Get(), nullptr);  // only the event channel is made
        CMediaSourceOperator none(bin, "", true);
        EXPECT_EQ(none.Get(), nullptr);
    }
    std::vector<uint32_t> ids(8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            CMediaSourceOperator op(bin, kMessageSourceName, true);
            ids[i] = op.SourceId();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bin.Count(), 1u);
    for (uint32_t id : ids) EXPECT_EQ(id, ids[0]);  // (0 is a valid id: the first in the process)
    CMediaSourceOperator op(bin, kMessageSourceName, false);
    ASSERT_NE(op.Get(), nullptr);
    EXPECT_EQ(op.SourceId(), ids[0]);
    EXPECT_EQ(op.Get()->ParentId(), 42u);
    EXPECT_EQ(op.Get()->IsSourceStarted(), 1);
}

TEST(MediaRegistry, SetsOfIds) {
    CBaseMediaSource source(nullptr, 1);
    EXPECT_EQ(source.AddSink(5), 1);
    EXPECT_EQ(source.AddSink(5), 0);  // already there: unchanged
    EXPECT_EQ(source.GetSinkCount(), 1u);
    EXPECT_EQ(source.RemoveSink(5), 1);
    EXPECT_EQ(source.RemoveSink(5), 0);
    EXPECT_EQ(source.AddClient(7), 1);
    EXPECT_EQ(source.AddClient(7), 1);
    EXPECT_EQ(source.GetClientCount(), 1u);
    EXPECT_EQ(source.RemoveClient(7), 1);
    EXPECT_EQ(source.RemoveClient(7), 0);
    EXPECT_EQ(source.AddUpstream(3), 1);
    IdSet ups;
    source.GetUpstreams(ups);
    EXPECT_EQ(ups, IdSet{3});
    EXPECT_EQ(source.RemoveUpstream(3), 1);
    EXPECT_EQ(source.GetSourceNumber(), -1);
    EXPECT_EQ(source.GetSourceState(), -1);
}

}  // namespace

namespace {

TEST(MediaRegistry, NothingIsMadeWhileClosingDown) {
    CMessageSource::SetLiveCheckPeriodForTest(60000);
    FakeIo io;
    CMediaSourceBin bin;
    bin.SetIoObject(&io);
    {
        CMediaSourceOperator first(bin, kMessageSourceName, true);
        ASSERT_NE(first.Get(), nullptr);
    }
    bin.RemoveAllSources();
    EXPECT_EQ(bin.Count(), 0u);
    {
        // A live check still queued at shut-down must not bring it back.
        CMediaSourceOperator late(bin, kMessageSourceName, true);
        EXPECT_EQ(late.Get(), nullptr);
    }
    bin.SetIoObject(&io);  // a new start
    CMediaSourceOperator again(bin, kMessageSourceName, true);
    EXPECT_NE(again.Get(), nullptr);
}

}  // namespace
