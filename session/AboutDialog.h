#pragma once

#include <QDialog>

namespace vexora {

// Placeholder of the About dialog until the banner work lands; same
// constructor, and its one action asks the nearest ancestor that offers
// "uploadLogToServer()" to upload the log.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;
};

}  // namespace vexora
