#pragma once

namespace vexora {

// Installs Qt's own Chinese catalogue (carried in the resources) on the running
// application, so that Qt's standard buttons and dialogs (Yes/No, OK/Cancel, Close,
// the file picker and the file system model's column headers) speak the language of
// the programs' own texts whatever the system locale. Call once, after the
// application object exists; returns false when the catalogue could not be loaded.
bool installQtChinese();

}  // namespace vexora
