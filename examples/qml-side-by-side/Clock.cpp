/*
 * Reports fractional microseconds since construction, from a nanosecond elapsed timer.
 */
#include "Clock.h"

Clock::Clock(QObject *parent)
    : QObject(parent)
{
    m_elapsed.start();
}

double Clock::nowUs() const
{
    return double(m_elapsed.nsecsElapsed()) / 1000.0;
}
