#pragma once

#include <string>

namespace vexora::fuzz {

// A private folder in the temporary folder ($TMPDIR; scripts/fuzz puts it in
// memory) for one fuzzing process of a target without Qt, removed at exit;
// made on the first call.
const std::string& plainScratchDir();

}  // namespace vexora::fuzz
