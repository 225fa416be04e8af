#pragma once

#include <QDialog>
#include <QPoint>

class QPushButton;

namespace vexora {

// The frameless About dialog: product, role and version, the maker, links to
// the server's web site and console, and a button that asks the nearest
// ancestor offering "uploadLogToServer()" to upload the log. The window is
// dragged by its banner with the left button.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The maker's company name shown under the version line.
    static QString makerName();

private:
    QWidget* buildBody();
    void requestUpload();

    QPushButton* closeButton_ = nullptr;
    QWidget* banner_ = nullptr;
    QPoint dragOffset_;
    bool dragging_ = false;
};

}  // namespace vexora
