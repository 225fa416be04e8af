#pragma once

#include <QString>
#include <QWidget>

namespace vexora {

// The gradient band at the top of the About dialog: the mark, the product
// name and the maker's phrase. Used only by AboutDialog, which also puts its
// close button on it and drags the window by it.
class AboutBanner : public QWidget {
public:
    explicit AboutBanner(QWidget* parent);
    ~AboutBanner() override;

    // The maker's brand phrase at the end of the subtitle.
    static QString brandPhrase();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_ = QStringLiteral("Vexora远程控制·企业版");
    QString subtitle_ = QStringLiteral("企业运维远程 · ") + brandPhrase();
};

}  // namespace vexora
