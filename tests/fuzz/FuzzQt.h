#pragma once

#include <QString>

namespace vexora::fuzz {

// The application object for targets whose code asks Qt for the program's
// folder or an event dispatcher. Qt gets only the program's name: the rest of
// the command line is libFuzzer's. Call it before any other Qt code.
void startCoreApplication(char* program);

// A private folder in the temporary folder ($TMPDIR; scripts/fuzz puts it in
// memory) for one fuzzing process, removed at exit. HOME and the XDG folders
// point into it, so that nothing a target writes lands elsewhere.
const QString& scratchDir();

}  // namespace vexora::fuzz
