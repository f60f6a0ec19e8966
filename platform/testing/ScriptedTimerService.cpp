#include "platform/testing/ScriptedTimerService.h"

namespace platform::testing {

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

QStringList ScriptedTimerService::takeCalls()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_calls, {});
}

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
    {
        std::lock_guard lock(m_mutex);
        auto it = m_live.find(id);
        if (it == m_live.end())
            return false;
        live = it->second;
    }
    // Outside the lock, as the real service does.
    live.callback(id, 0, live.user, static_cast<DWORD_PTR>(dueNs), static_cast<DWORD_PTR>(leadNs));
    return true;
}

QList<std::pair<UINT, std::int64_t>> ScriptedTimerService::leadAdjustments() const
{
    std::lock_guard lock(m_mutex);
    return m_leadAdjustments;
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
    if (!next(SetEvent, id))
        id = m_nextId++;
    if (id != 0) {
        m_live[id] = {request.callback, request.user};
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
    const bool live = m_live.erase(uTimerID) > 0;
    UINT result = 0;
    if (next(KillEvent, result))
        return result;
    return live ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

} // namespace platform::testing
