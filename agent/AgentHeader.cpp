#include "agent/AgentHeader.h"

#include <QLabel>
#include <QVBoxLayout>

namespace vexora {

AgentHeader::AgentHeader(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), subtitle_(new QLabel(this)) {
    setFixedHeight(72);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 10, 18, 10);
    // The subtitle can carry the enterprise name from the server.
    title_->setTextFormat(Qt::PlainText);
    subtitle_->setTextFormat(Qt::PlainText);
    title_->setStyleSheet(QStringLiteral("font-size:13pt; font-weight:600;"));
    subtitle_->setStyleSheet(QStringLiteral("color:#475569;"));
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
}

void AgentHeader::setTitle(const QString& title) {
    title_->setText(title);
}

void AgentHeader::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
}

QString AgentHeader::subtitle() const {
    return subtitle_->text();
}

}  // namespace vexora
