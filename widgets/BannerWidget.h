#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace vexora {

// The band that heads each main window: the gradient, the mark, a title, a
// subtitle and an optional status badge at the right. Every text is drawn as
// plain text, so markup in a title or badge shows literally.
class BannerWidget : public QWidget {
    Q_OBJECT
public:
    explicit BannerWidget(QWidget* parent = nullptr);
    ~BannerWidget() override;

    QSize sizeHint() const override;

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    // An empty text hides the badge; an invalid colour keeps the previous one.
    void setBadge(const QString& text, const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintBadge(QPainter& p);

    QString title_ = QStringLiteral("Vexora远程控制·企业版");
    QString subtitle_ = QStringLiteral("企业远程运维");
    QString badgeText_;
    QColor badgeColour_ = QColor(0x10, 0xB9, 0x81);
};

}  // namespace vexora
