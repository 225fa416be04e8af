#pragma once

#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

// Test entry points: every test process runs with its own temporary HOME and
// XDG folders, made before the application object reads them.
#define VEXORA_TEST_MAIN(TestClass)           \
    int main(int argc, char** argv) {         \
        vexora::test::TestEnv env;            \
        QCoreApplication app(argc, argv);     \
        TestClass tc;                         \
        return QTest::qExec(&tc, argc, argv); \
    }

#define VEXORA_TEST_GUI_MAIN(TestClass)       \
    int main(int argc, char** argv) {         \
        vexora::test::TestEnv env;            \
        QApplication app(argc, argv);         \
        TestClass tc;                         \
        return QTest::qExec(&tc, argc, argv); \
    }
