/*
 * Stands in for the timer service with maps and logs behind one mutex, and starts no thread or
 * timer of its own. Creating an event stores its callback, phase and period under an identifier;
 * fire() looks that up, works out which tick is meant and calls the callback on the caller's
 * thread. Service calls are logged as text, and most then take a queued result if script() left
 * one. The mutex is not recursive, so fire() releases it before the callback, which may call back
 * into the service.
 */
#include "platform/testing/ScriptedTimerService.h"

namespace platform::testing {

// Results queue up per operation and are used first in, first out, one for each call that reaches
// its next().
void ScriptedTimerService::script(Op op, UINT result)
{
    std::lock_guard lock(m_mutex);
    m_script[op].push_back(result);
}

void ScriptedTimerService::setCaps(UINT min, UINT max)
{
    std::lock_guard lock(m_mutex);
    m_caps = {min, max};
}

QStringList ScriptedTimerService::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Swaps in an empty log under one lock, so no call recorded by another thread falls between the
// read and the clearing. The user values and lead adjustments are kept.
QStringList ScriptedTimerService::takeCalls()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
}

// The caller must hold m_mutex. When nothing is queued, result keeps the value the caller gave it.
bool ScriptedTimerService::next(Op op, UINT &result)
{
    auto &queue = m_script[op];
    if (queue.empty())
        return false;
    result = queue.front();
    queue.pop_front();
    return true;
}

void ScriptedTimerService::record(const QString &call)
{
    m_calls.append(call);
}

bool ScriptedTimerService::fire(UINT id, std::int64_t dueNs, std::int64_t leadNs)
{
    Live live;
    TickInfo tick;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_live.find(id);
        if (it == m_live.end())
            return false;
        Live &event = it->second;
        // A single shot stays in m_live after firing, until it is killed, so the count of ticks is
        // what stops a second fire.
        if (event.once && event.fired > 0)
            return false;
        // The callback may kill its own event and so erase the map entry; the call below uses this
        // copy instead.
        live = event;
        // As a service would name it: a due time the test names is a tick of the event's
        // schedule, and the ticks between the one before and it were passed over.
        tick.index = event.fired;
        // With a due time of 0 the index just counts fires. A period of 0 has no schedule to place
        // the tick on and would divide by zero below.
        if (dueNs != 0 && event.period.count() > 0) {
            const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs));
            // Without a first due time in the request, the first one named sets the phase, so that
            // tick has nothing passed over.
            if (!event.anchor) {
                event.anchor = due;
                event.anchorIndex = event.fired;
            }
            const auto since = (due - *event.anchor).count();
            const auto period = event.period.count();
            if (since >= 0) {
                // Adding half a period rounds to the nearest tick. With anchor 100, anchorIndex 0
                // and period 10, a due time of 134 gives (34 + 5) / 10 = 3; if one tick has fired,
                // passedOver is 2, ticks is 3 and the next index becomes 4.
                const auto index =
                    event.anchorIndex + static_cast<std::uint64_t>((since + period / 2) / period);
                // A due time that is repeated or lies before the expected tick keeps the plain
                // count, so the index never runs backwards here.
                if (index > event.fired) {
                    tick.passedOver = index - event.fired;
                    tick.ticks = tick.passedOver + 1;
                    tick.index = index;
                }
            }
        }
        event.fired = tick.index + 1;
    }
    // The callback gets the address of this local record, which is valid only until the callback
    // returns.
    tick.id = id;
    tick.due = tick.steadyDue = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs));
    tick.lead = std::chrono::nanoseconds(leadNs);
    // Outside the lock, as the real service does.
    live.callback(id, 0, live.user, reinterpret_cast<DWORD_PTR>(&tick),
                  static_cast<DWORD_PTR>(leadNs));
    return true;
}

bool ScriptedTimerService::fire(const TickInfo &tick)
{
    Live live;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_live.find(tick.id);
        if (it == m_live.end())
            return false;
        if (it->second.once && it->second.fired > 0)
            return false;
        live = it->second;
        // The index is taken as given, and the next plain fire() counts on from it. The anchor is
        // left alone.
        it->second.fired = tick.index + 1;
    }
    live.callback(tick.id, 0, live.user, reinterpret_cast<DWORD_PTR>(&tick),
                  static_cast<DWORD_PTR>(tick.lead.count()));
    return true;
}

QList<std::pair<UINT, std::int64_t>> ScriptedTimerService::leadAdjustments() const
{
    std::lock_guard lock(m_mutex);
    return m_leadAdjustments;
}

MMRESULT ScriptedTimerService::timeReanchorEvent(UINT uTimerID,
                                                std::chrono::steady_clock::time_point firstDue)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("timeReanchorEvent(%1)").arg(uTimerID));
    const auto it = m_live.find(uTimerID);
    if (it == m_live.end())
        return MMSYSERR_INVALPARAM;
    // A scripted result is used up only for a live event, and a scripted 0 goes on to move the
    // phase.
    if (UINT result = 0; next(ReanchorEvent, result) && result != TIMERR_NOERROR)
        return result;
    it->second.anchor = firstDue;
    // Ties the new due time to the next tick: after four fires, a tick at firstDue has index 4 and
    // passes none over.
    it->second.anchorIndex = it->second.fired;
    return TIMERR_NOERROR;
}

MMRESULT ScriptedTimerService::timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead)
{
    std::lock_guard lock(m_mutex);
    if (!m_live.count(uTimerID))
        return MMSYSERR_INVALPARAM;
    m_leadAdjustments.append({uTimerID, lead.count()});
    return TIMERR_NOERROR;
}

int ScriptedTimerService::fireAll()
{
    int fired = 0;
    // Loops over a copy of the identifiers: an event killed by an earlier callback returns false,
    // and one created meanwhile is not in this round.
    for (UINT id : liveEvents())
        fired += fire(id) ? 1 : 0;
    return fired;
}

QList<UINT> ScriptedTimerService::liveEvents() const
{
    std::lock_guard lock(m_mutex);
    QList<UINT> ids;
    for (const auto &entry : m_live)
        ids.append(entry.first);
    return ids;
}

std::map<UINT, int> ScriptedTimerService::raised() const
{
    std::lock_guard lock(m_mutex);
    return m_raised;
}

QList<DWORD_PTR> ScriptedTimerService::userValues() const
{
    std::lock_guard lock(m_mutex);
    return m_userValues;
}

MMRESULT ScriptedTimerService::timeGetDevCaps(TIMECAPS *ptc, UINT cbtc)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("timeGetDevCaps"));
    UINT result = 0;
    // A scripted result ends the call before ptc is checked or written.
    if (next(GetDevCaps, result))
        return result;
    if (!ptc || cbtc < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    *ptc = m_caps;
    return TIMERR_NOERROR;
}

MMRESULT ScriptedTimerService::timeBeginPeriod(UINT uPeriod)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("timeBeginPeriod(%1)").arg(uPeriod));
    UINT result = 0;
    if (next(BeginPeriod, result))
        return result;
    ++m_raised[uPeriod];
    return TIMERR_NOERROR;
}

MMRESULT ScriptedTimerService::timeEndPeriod(UINT uPeriod)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("timeEndPeriod(%1)").arg(uPeriod));
    UINT result = 0;
    if (next(EndPeriod, result))
        return result;
    auto it = m_raised.find(uPeriod);
    if (it == m_raised.end())
        return TIMERR_NOCANDO;
    // Dropping the entry at zero leaves raised() empty once begins and ends match, and makes a
    // further end fail.
    if (--it->second == 0)
        m_raised.erase(it);
    return TIMERR_NOERROR;
}

namespace {

QString catchUpName(CatchUp rule)
{
    switch (rule) {
    case CatchUp::BurstUnlessStalled:
        return QStringLiteral("BurstUnlessStalled");
    }
    return QStringLiteral("CatchUp(%1)").arg(static_cast<int>(rule));
}

// The call that built the request, as its caller wrote it.
QString callOf(const EventRequest &r)
{
    using std::chrono::duration_cast;
    // The cast drops the fraction: 16666667 ns is logged as 16 in the millisecond calls.
    const auto ms = duration_cast<std::chrono::milliseconds>(r.period).count();
    switch (r.call) {
    case EventCall::SetEvent:
        return QStringLiteral("timeSetEvent(%1,%2,%3)").arg(ms).arg(r.resolution).arg(r.fuEvent);
    case EventCall::SetEventLead:
        return QStringLiteral("timeSetEventLead(%1,%2,%3,%4)")
            .arg(ms)
            .arg(r.resolution)
            .arg(r.fuEvent)
            .arg(duration_cast<std::chrono::microseconds>(r.lead).count());
    case EventCall::SetEventNs:
        return QStringLiteral("timeSetEventNs(%1,%2)").arg(r.period.count()).arg(r.lead.count());
    case EventCall::CreateEvent:
        break;
    }
    return QStringLiteral("timeCreateEvent(%1,%2,%3)")
        .arg(r.period.count())
        .arg(r.lead.count())
        .arg(catchUpName(r.catchUp));
}

} // namespace

UINT ScriptedTimerService::timeCreateEvent(const EventRequest &request)
{
    // Ticks come only from fire(), with the due time the test names; the request is kept for
    // the test to read.
    std::lock_guard lock(m_mutex);
    record(callOf(request));
    m_userValues.append(request.user);
    UINT id = 0;
    // A scripted identifier does not advance m_nextId; a scripted 0 is a failed creation, logged
    // but with no event stored.
    if (!next(SetEvent, id))
        id = m_nextId++;
    if (id != 0) {
        m_live[id] = {request.callback, request.user, 0,
                      request.firstDue, 0,            request.period,
                      request.singleShot};
        m_requests.insert_or_assign(id, request);
    }
    return id;
}

std::chrono::steady_clock::time_point ScriptedTimerService::firstDue(UINT id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(id);
    return it == m_requests.end()
               ? std::chrono::steady_clock::time_point{}
               : it->second.firstDue.value_or(std::chrono::steady_clock::time_point{});
}

// Killing an event leaves its request here, so it can still be read afterwards, until the same
// identifier is given out again.
std::optional<EventRequest> ScriptedTimerService::request(UINT id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(id);
    if (it == m_requests.end())
        return std::nullopt;
    return it->second;
}

std::chrono::steady_clock::time_point ScriptedTimerService::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now ? *m_now : std::chrono::steady_clock::now();
}

void ScriptedTimerService::setNow(std::optional<std::chrono::steady_clock::time_point> t)
{
    std::lock_guard lock(m_mutex);
    m_now = t;
}

std::chrono::nanoseconds ScriptedTimerService::timeAsleep() const
{
    return std::chrono::nanoseconds::zero();
}

MMRESULT ScriptedTimerService::timeKillEvent(UINT uTimerID)
{
    std::lock_guard lock(m_mutex);
    record(QStringLiteral("timeKillEvent(%1)").arg(uTimerID));
    // Erased before the script is consulted, so the event is gone whatever result is returned.
    const bool live = m_live.erase(uTimerID) > 0;
    UINT result = 0;
    if (next(KillEvent, result))
        return result;
    return live ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

} // namespace platform::testing
