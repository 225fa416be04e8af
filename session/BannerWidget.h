#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace vexora {

// Placeholder of the main windows' header band until the banner work lands;
// same interface, plain drawing.
class BannerWidget : public QWidget {
    Q_OBJECT
public:
    explicit BannerWidget(QWidget* parent = nullptr);
    ~BannerWidget() override;

    QSize sizeHint() const override;

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    void setBadge(const QString& text, const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_ = QStringLiteral("Vexora远程控制·企业版");
    QString subtitle_ = QStringLiteral("企业远程运维");
    QString badgeText_;
    QColor badgeColour_ = QColor(0x10, 0xB9, 0x81);
};

}  // namespace vexora
