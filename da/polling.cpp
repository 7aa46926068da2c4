// Current-value polling: one thread per database with active tags. A pass
// reads the latest archive row of every channel that has active tags, one
// query per channel, and stores it in the channel's tags; the thread then
// waits for the rest of the period on a wake-up timer of its own.
#include "da/polling.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <span>
#include <vector>

#include "da/da_callback.h"
#include "db/current_value.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "model/tag_values.h"
#include "platform/diagnostic_line.h"
#include "platform/filetime.h"
#include "platform/odbc.h"

namespace {

constexpr WORD kQualityGood = 0xC0;
constexpr WORD kQualityBad = 0x00;

using Clock = std::chrono::steady_clock;

bool Interrupted(const CDBRuntime& rt) {
    return rt.bInterrupt.load() != 0;
}

// Stores a channel's value in its tags; the groups that hold them report what
// changed at the end of the pass, not at their next update.
void StoreInChannel(const ActiveChannel& channel, double value, WORD quality, const FILETIME* time) {
    std::array<CTag*, 32> stored;
    for (std::size_t first = 0; first < channel.tags.size(); first += stored.size()) {
        const std::size_t count = std::min(stored.size(), channel.tags.size() - first);
        std::copy_n(channel.tags.begin() + static_cast<std::ptrdiff_t>(first), count, stored.begin());
        StoreTagValues(std::span<CTag* const>(stored.data(), count), value, quality, time);
    }
}

// The query takes microseconds; the tags it will store to are fetched from
// memory meanwhile, where each store would otherwise wait for its tag.
void PrefetchTags(const ActiveChannel& channel) {
    for (const CDBTag* tag : channel.tags) __builtin_prefetch(&tag->value, 1);
}

}  // namespace

PassResult RunPollingPass(CDBRuntime& rt, CurrentValueReader& reader,
                          const std::vector<ActiveChannel>& channels) {
    PassResult result;
    // One connection attempt per pass: against a server that does not answer,
    // each attempt waits out the login timeout, and a pass of thousands of
    // channels would never end.
    bool unreachable = false;
    // The channels' latest rows mostly fall in one hour: its zone offset is
    // asked of the C library once a pass, not once a channel, under the
    // process-wide zone lock that history reads take too.
    const ZoneOffsetMemo zoneOffsets;
    CriticalSectionLock tree(rt.csTree);
    // Told to the kit when the pass ends, however it ends, while the tree lock
    // still keeps the tags: a subscription sends the pass's values at once, in
    // one message, where values told of channel by channel would be cut by
    // its publishing interval, the later ones waiting a whole interval.
    const StoreNoticeBatch notices;
    for (const ActiveChannel& channel : channels) {
        const bool wasOpen = reader.Database().IsOpen();
        if (unreachable || !rt.ConnectArchive(reader.Database(), nullptr)) {
            if (!unreachable) rt.m_stats.SetConnection(ArchiveConnection::Down);
            unreachable = true;
            StoreInChannel(channel, 0.0, kQualityBad, nullptr);
            result.allRead = false;
        } else {
            if (!wasOpen) rt.m_stats.SetConnection(ArchiveConnection::Connected);
            (void)rt.ReadChannelValue(reader, channel);
            // A failed query closes the connection; an unreadable row does not.
            if (!reader.Database().IsOpen()) result.allRead = false;
        }
        if (Interrupted(rt)) {
            result.end = PassEnd::Interrupted;
            return result;
        }
    }
    return result;
}

namespace {

// What a polling thread is started with: its database and its own control.
struct PollThreadStart {
    CDBRuntime* runtime;
    std::shared_ptr<PollThreadControl> control;
};

DWORD ElapsedMs(Clock::time_point since) {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void NoteWholePass(CDBRuntime& rt, DWORD passMs, DWORD periodMs, bool allRead) {
    FILETIME now{};
    CoFileTimeNow(&now);
    const bool overran = passMs >= periodMs;
    if (rt.m_stats.PassEnded(passMs, overran, allRead, now)) {
        WriteDiagnosticLine(u"polling of " + std::u16string(rt.name) + u" overruns its period: a pass took " +
                            Utf8ToUtf16(std::to_string(passMs)) + u" ms of " +
                            Utf8ToUtf16(std::to_string(periodMs)) + u" ms");
    }
}

}  // namespace

CDBRuntime::~CDBRuntime() {
    StopPollThread();
}

void CDBRuntime::SetTagActive(CDBTag* tag, bool active) {
    if (tag == nullptr) return;
    tag->active = active ? 1 : 0;
    if (active)
        m_active.Add(tag);
    else
        m_active.Remove(tag);
}

BOOL CDBRuntime::StartPollThread() {
    CriticalSectionLock lock(csThread);
    bRun = 1;
    if (hThread) return TRUE;
    auto control = std::make_shared<PollThreadControl>();
    // Unnamed: the wait belongs to this thread alone.
    control->wake = CreateWaitableTimer(nullptr);
    if (!control->wake) {
        bRun = 0;
        return FALSE;
    }
    auto* start = new PollThreadStart{this, control};
    hThread = CreateThread(PollThreadProc, start, &dwThreadId);
    if (!hThread) {
        delete start;
        bRun = 0;
        return FALSE;
    }
    m_threadControl = std::move(control);
    return TRUE;
}

void CDBRuntime::WakePollThread() {
    CriticalSectionLock lock(csThread);
    if (m_threadControl) SetWaitableTimer(*m_threadControl->wake, 0);
}

BOOL CDBRuntime::StopPollThread() {
    HTHREAD stopping;
    {
        CriticalSectionLock lock(csThread);
        bRun = 0;
        if (m_threadControl) {
            m_threadControl->run.store(false);
            // Due now: a thread waiting out its period ends at once.
            SetWaitableTimer(*m_threadControl->wake, 0);
        }
        m_threadControl.reset();
        stopping = std::move(hThread);
    }
    // Waited for with no lock held: the thread may need csTree to end its pass.
    if (stopping) WaitForThread(*stopping, INFINITE);
    return TRUE;
}

DWORD PollThreadProc(void* argument) {
    const std::unique_ptr<PollThreadStart> start(static_cast<PollThreadStart*>(argument));
    CDBRuntime& rt = *start->runtime;
    PollThreadControl& control = *start->control;
    CDatabase db;
    CurrentValueReader reader(db);
    std::vector<ActiveChannel> channels;
    std::uint64_t channelsVersion = 0;
    for (;;) {
        // A DA call that interrupted the pass gets the tree before the next one.
        while (rt.m_treeWaiters.load() != 0 && control.run.load()) Sleep(1);
        if (!control.run.load()) break;
        rt.bInterrupt = 0;
        ++rt.m_passCount;
        const DWORD periodMs = rt.dwPeriod.load();
        const Clock::time_point begun = Clock::now();
        // Armed before the pass, so that the period counts from its start.
        SetWaitableTimer(*control.wake, -10000LL * static_cast<std::int64_t>(periodMs));
        (void)rt.m_active.CopyIfChanged(channelsVersion, channels);
        const PassResult pass = RunPollingPass(rt, reader, channels);
        if (pass.end == PassEnd::Interrupted) continue;
        NoteWholePass(rt, ElapsedMs(begun), periodMs, pass.allRead);
        // Checked after the timer was armed: a stop that came since has made
        // it due, so the wait below cannot sleep through it.
        if (!control.run.load()) break;
        WaitForTimer(*control.wake);
    }
    rt.DisconnectArchive(db);
    rt.m_stats.SetConnection(ArchiveConnection::NotPolled);
    return 1;
}

BOOL CDBRuntime::ReadChannelValue(CurrentValueReader& reader, const ActiveChannel& channel) {
    LatestRow row;
    LatestRowResult read;
    PrefetchTags(channel);
    try {
        read = reader.Read(channel.pointId, channel.channelId, row);
    } catch (...) {
        // A failed query or a lost connection: the next channel connects again.
        m_stats.SetConnection(ArchiveConnection::Down);
        StoreInChannel(channel, 0.0, kQualityBad, nullptr);
        DisconnectArchive(reader.Database());
        return FALSE;
    }
    if (read == LatestRowResult::Unreadable) {
        if (!m_unreadableReported.exchange(true)) {
            WriteDiagnosticLine(u"database " + std::u16string(name) + u": the latest OZARHIV row of point " +
                                Utf8ToUtf16(std::to_string(static_cast<LONG>(channel.pointId))) +
                                u", channel " +
                                Utf8ToUtf16(std::to_string(static_cast<LONG>(channel.channelId))) +
                                u" has no readable DDATE or VAL; its items are Bad (reported once per load)");
        }
        StoreInChannel(channel, 0.0, kQualityBad, nullptr);
        return FALSE;
    }
    FILETIME utc{};
    if (read == LatestRowResult::Row) {
        // A time with no UTC equivalent (before the epoch the C library knows)
        // keeps the zero time, as an empty archive does.
        if (!LocalFileTimeToFileTime(&row.time, &utc)) utc = FILETIME{};
    }
    // An empty archive gives 0.0 at the zero time.
    StoreInChannel(channel, read == LatestRowResult::Row ? row.value : 0.0, kQualityGood, &utc);
    return TRUE;
}

BOOL CDACallback::StopPolling() {
    for (CDBRuntime* runtime : CSingleVectors::GetInstance()->RuntimesSnapshot()) runtime->StopPollThread();
    return TRUE;
}
