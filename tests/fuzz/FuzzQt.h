#pragma once

#include <QString>

namespace vexora::fuzz {

// The application object for targets whose code asks Qt for the program's
// folder or an event dispatcher. Qt gets only the program's name: the rest of
// the command line is libFuzzer's.
void startCoreApplication(char* program);

// A private folder (in /dev/shm, else the temporary folder) for one fuzzing process, removed at
// exit. HOME and the XDG folders point into it, so that nothing a target writes lands elsewhere.
const QString& scratchDir();

}  // namespace vexora::fuzz
