#pragma once

#include "tests/support/DesktopFixture.h"

#include <QtGlobal>

#include <cstdio>

namespace vexora::bench {

// Points the fixtures at the test server (and the session peer, when given)
// that this build made, unless the environment already names others.
inline void useBuiltPrograms(const char* testServer, const char* sessionPeer = nullptr) {
    if (qEnvironmentVariableIsEmpty("VEXORA_TESTSERVER"))
        qputenv("VEXORA_TESTSERVER", testServer);
    if (sessionPeer && qEnvironmentVariableIsEmpty("VEXORA_SESSION_PEER"))
        qputenv("VEXORA_SESSION_PEER", sessionPeer);
}

// Starts the bench's X desktop; says why on stderr when it cannot.
inline bool startDesktop(test::DesktopFixture& desktop) {
    if (desktop.start())
        return true;
    std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
    return false;
}

}  // namespace vexora::bench
