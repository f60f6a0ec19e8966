// QTest's checks under the names the tests use, whichever Qt they are built with. Internal (test
// support).
#pragma once

#include <QTest>

// Qt 6.3 renamed QVERIFY_EXCEPTION_THROWN(expression, type) to QVERIFY_THROWS_EXCEPTION(type,
// expression...); Qt 5.15 and Qt 6.2 have only the old name.
#ifndef QVERIFY_THROWS_EXCEPTION
#define QVERIFY_THROWS_EXCEPTION(exceptiontype, ...)                                               \
    QVERIFY_EXCEPTION_THROWN((__VA_ARGS__), exceptiontype)
#endif
