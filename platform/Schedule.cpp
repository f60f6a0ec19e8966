// The schedule: events, a min-heap of fire times with stale entries dropped as they surface,
// and the catch-up rules applied as each tick is taken.
#include <platform/Schedule_p.h>
#include <platform/TimerService_p.h>

#include <algorithm>

namespace platform {

UINT Schedule::add(const EventRequest &request, TimePoint now, UINT id)
{
    if (id != 0 && m_events.count(id))
        return 0;
    if (id == 0) {
        id = m_nextId;
        while (id == 0 || m_events.count(id))
            ++id;
        m_nextId = id + 1;
    }
    const auto period = std::chrono::duration_cast<Duration>(request.period);
    const auto lead = std::chrono::duration_cast<Duration>(request.lead);
    Event event{m_nextSeq++,
                0,
                ServiceClock::Steady,
                request.catchUp,
                request.accuracy,
                request.singleShot,
                false,
                false,
                period,
                lead,
                lead,
                request.firstDue.value_or(now + period),
                0,
                0,
                0,
                request.callback,
                request.user};
    // A first tick owed long since is a stall: the rule settles it here, which also keeps the
    // arithmetic within range whatever firstDue is. A single shot owes its one tick whatever.
    if (request.firstDue && !event.once)
        catchUp(event, *request.firstDue, now);
    // From here on the schedule counts on its own clock.
    event.clock = request.clock;
    if (event.clock == ServiceClock::BootTime)
        event.anchor += m_asleep;
    const bool firstWindowed = event.accuracy != Accuracy::Precise && m_windowed++ == 0;
    schedule(id, m_events.emplace(id, event).first->second);
    if (firstWindowed)
        rebuild(); // the window heap starts with every event in it
    return id;
}

bool Schedule::remove(UINT id)
{
    const auto it = m_events.find(id);
    if (id == 0 || it == m_events.end())
        return false;
    if (it->second.accuracy != Accuracy::Precise && --m_windowed == 0)
        m_windows.clear();
    m_events.erase(it);
    // Dead entries stay in the heap until they surface; rebuild when they dominate, so churn
    // of long-period events cannot grow it without bound.
    if (m_heap.size() > 2 * m_events.size() + 64)
        rebuild();
    return true;
}

bool Schedule::reanchor(UINT id, TimePoint firstDue)
{
    const auto it = m_events.find(id);
    if (id == 0 || it == m_events.end())
        return false;
    Event &event = it->second;
    event.anchor = event.clock == ServiceClock::BootTime ? firstDue + m_asleep : firstDue;
    event.anchorIndex = event.next;
    event.passed = 0;
    event.spent = false;
    schedule(id, event);
    return true;
}

bool Schedule::adjustLead(UINT id, Duration lead)
{
    const auto it = m_events.find(id);
    if (id == 0 || it == m_events.end())
        return false;
    // Read when the next tick is scheduled, so the tick already scheduled keeps its time.
    it->second.lead = std::clamp(lead, Duration::zero(), it->second.maxLead);
    return true;
}

Schedule::Duration Schedule::setAsleep(Duration asleep)
{
    if (asleep <= m_asleep)
        return Duration::zero();
    const Duration slept = asleep - m_asleep;
    m_asleep = asleep;
    for (auto &[id, event] : m_events)
        if (event.clock == ServiceClock::BootTime && !event.spent)
            event.resumeOwed = true;
    // Every boot-time fire time moved earlier by the sleep.
    rebuild();
    return slept;
}

std::optional<Schedule::NextFire> Schedule::nextFire() const
{
    dropStale();
    if (m_heap.empty())
        return std::nullopt;
    const HeapEntry &top = m_heap.front();
    return NextFire{top.fire, top.id, m_events.find(top.id)->second.period};
}

std::optional<Schedule::Window> Schedule::nextWindow() const
{
    if (m_windowed == 0) {
        const std::optional<NextFire> next = nextFire();
        if (!next)
            return std::nullopt;
        return Window{next->at, next->at, next->id, next->period};
    }
    // The window heap holds every event by the end of its next tick's window, while any has one
    // wider than its fire time.
    while (!m_windows.empty()) {
        const HeapEntry &top = m_windows.front();
        const auto it = m_events.find(top.id);
        if (it != m_events.end() && it->second.seq == top.seq &&
            it->second.version == top.version && !it->second.spent) {
            const Event &event = it->second;
            return Window{steadyDue(event) - event.lead, top.fire, top.id, event.period};
        }
        std::pop_heap(m_windows.begin(), m_windows.end(), later);
        m_windows.pop_back();
    }
    return std::nullopt;
}

std::optional<Schedule::Detached> Schedule::detach(UINT id)
{
    const auto it = m_events.find(id);
    if (id == 0 || it == m_events.end())
        return std::nullopt;
    const Event &event = it->second;
    Detached detached;
    EventRequest &request = detached.m_request;
    request.period = event.period;
    request.firstDue = steadyDue(event);
    request.lead = event.lead;
    request.callback = event.callback;
    request.user = event.user;
    request.catchUp = event.catchUp;
    request.clock = event.clock;
    request.accuracy = event.accuracy;
    request.singleShot = event.once;
    detached.m_next = event.next;
    detached.m_anchorIndex = event.anchorIndex;
    detached.m_passed = event.passed;
    detached.m_steadyAnchor =
        event.clock == ServiceClock::BootTime ? event.anchor - m_asleep : event.anchor;
    detached.m_maxLead = event.maxLead;
    detached.m_spent = event.spent;
    detached.m_resumeOwed = event.resumeOwed;
    remove(id);
    return detached;
}

bool Schedule::attach(UINT id, const Detached &detached)
{
    if (id == 0 || m_events.count(id))
        return false;
    const EventRequest &request = detached.m_request;
    Event event{m_nextSeq++,
                0,
                request.clock,
                request.catchUp,
                request.accuracy,
                request.singleShot,
                detached.m_spent,
                detached.m_resumeOwed,
                std::chrono::duration_cast<Duration>(request.period),
                std::chrono::duration_cast<Duration>(request.lead),
                detached.m_maxLead,
                request.clock == ServiceClock::BootTime ? detached.m_steadyAnchor + m_asleep
                                                        : detached.m_steadyAnchor,
                detached.m_anchorIndex,
                detached.m_next,
                detached.m_passed,
                request.callback,
                request.user};
    const bool firstWindowed = event.accuracy != Accuracy::Precise && m_windowed++ == 0;
    Event &added = m_events.emplace(id, event).first->second;
    if (!added.spent)
        schedule(id, added);
    if (firstWindowed)
        rebuild(); // the window heap starts with every event in it
    return true;
}

EventRequest Schedule::Detached::request() const
{
    return m_request;
}

void Schedule::Detached::reanchor(TimePoint firstDue)
{
    m_steadyAnchor = firstDue;
    m_anchorIndex = m_next;
    m_passed = 0;
    m_spent = false;
    m_request.firstDue = firstDue;
}

std::optional<TickInfo> Schedule::takeDue(TimePoint now)
{
    dropStale();
    if (m_heap.empty() || m_heap.front().fire > now)
        return std::nullopt;
    const HeapEntry top = m_heap.front();
    std::pop_heap(m_heap.begin(), m_heap.end(), later);
    m_heap.pop_back();

    Event &event = m_events.find(top.id)->second;
    // The rule works on the event's own clock: a boot-time event's sleep is a stall like any.
    const Duration offset = clockNow(event, now) - now;
    const bool passedOver = !event.once && catchUp(event, top.fire + offset, now + offset);
    TickInfo tick;
    tick.id = top.id;
    tick.index = event.next;
    tick.due = event.due();
    tick.steadyDue = tick.due - offset;
    tick.clock = event.clock;
    // The lead this tick was scheduled with: adjustLead may have changed the event's since.
    tick.lead = passedOver ? event.lead : tick.steadyDue - top.fire;
    tick.passedOver = event.passed;
    tick.ticks = event.passed + 1;
    tick.resumed = event.resumeOwed;
    event.passed = 0;
    event.resumeOwed = false;
    ++event.next;
    if (event.once)
        event.spent = true; // stays until removed, firing no more
    else
        schedule(top.id, event);
    return tick;
}

void Schedule::takeAllDue(TimePoint now, std::vector<TickInfo> &out)
{
    while (const std::optional<TickInfo> tick = takeDue(now))
        out.push_back(*tick);
}

bool Schedule::callback(UINT id, LPTIMECALLBACK &callback, DWORD_PTR &user) const
{
    const auto it = m_events.find(id);
    if (it == m_events.end())
        return false;
    callback = it->second.callback;
    user = it->second.user;
    return true;
}

std::vector<UINT> Schedule::inCreationOrder() const
{
    std::vector<std::pair<std::uint64_t, UINT>> order;
    order.reserve(m_events.size());
    for (const auto &[id, event] : m_events)
        order.emplace_back(event.seq, id);
    std::sort(order.begin(), order.end());
    std::vector<UINT> ids;
    ids.reserve(order.size());
    for (const auto &entry : order)
        ids.push_back(entry.second);
    return ids;
}

Schedule::TimePoint Schedule::steadyDue(const Event &event) const
{
    return event.clock == ServiceClock::BootTime ? event.due() - m_asleep : event.due();
}

Schedule::TimePoint Schedule::clockNow(const Event &event, TimePoint steadyNow) const
{
    return event.clock == ServiceClock::BootTime ? steadyNow + m_asleep : steadyNow;
}

void Schedule::schedule(UINT id, Event &event)
{
    ++event.version;
    const TimePoint fire = steadyDue(event) - event.lead;
    m_heap.push_back({fire, event.seq, event.version, id});
    std::push_heap(m_heap.begin(), m_heap.end(), later);
    if (m_windowed > 0) {
        m_windows.push_back(
            {latestFire(event.accuracy, fire, event.period), event.seq, event.version, id});
        std::push_heap(m_windows.begin(), m_windows.end(), later);
        // A driver that never asks for windows (the service) lets stale entries pile up.
        if (m_windows.size() > 2 * m_events.size() + 64)
            rebuild();
    }
}

// The event's catch-up rule (platform::catchUp): its next tick was to fire at firesAt and it is
// now, both on its own clock. Moves the event on to the tick that fires instead, re-anchored
// there so that its arithmetic stays within range of now, and counts the ticks passed over for
// the record of that tick. True when the rule passed ticks over.
bool Schedule::catchUp(Event &event, TimePoint firesAt, TimePoint now)
{
    const TimePoint due = event.due();
    const CaughtUp caught = platform::catchUp(event.catchUp, firesAt, due, event.period, now);
    if (!caught.passedOver)
        return false;
    // On the same phase: a whole number of periods, reckoned unsigned as it may be vast.
    const auto passed = (static_cast<std::uint64_t>(caught.due.time_since_epoch().count()) -
                         static_cast<std::uint64_t>(due.time_since_epoch().count())) /
                        static_cast<std::uint64_t>(event.period.count());
    event.passed += passed;
    event.next += passed;
    event.anchor = caught.due;
    event.anchorIndex = event.next;
    return true;
}

void Schedule::dropStale() const
{
    while (!m_heap.empty()) {
        const HeapEntry &top = m_heap.front();
        const auto it = m_events.find(top.id);
        if (it != m_events.end() && it->second.seq == top.seq &&
            it->second.version == top.version && !it->second.spent)
            return;
        std::pop_heap(m_heap.begin(), m_heap.end(), later);
        m_heap.pop_back();
    }
}

void Schedule::rebuild()
{
    m_windows.clear();
    if (m_windowed > 0) {
        for (auto &[id, event] : m_events)
            if (!event.spent)
                m_windows.push_back(
                    {latestFire(event.accuracy, steadyDue(event) - event.lead, event.period),
                     event.seq, event.version, id});
        std::make_heap(m_windows.begin(), m_windows.end(), later);
    }
    m_heap.clear();
    for (auto &[id, event] : m_events)
        if (!event.spent)
            m_heap.push_back({steadyDue(event) - event.lead, event.seq, event.version, id});
    std::make_heap(m_heap.begin(), m_heap.end(), later);
}

} // namespace platform
