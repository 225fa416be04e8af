#pragma once

#include <QWidget>

class QLabel;

namespace vexora {

// The header strip of the agent window with a title and a subtitle. It holds the
// place of the shared header banner, which takes its spot with the same two setters.
class AgentHeader : public QWidget {
    Q_OBJECT
public:
    explicit AgentHeader(QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    QString subtitle() const;

private:
    QLabel* title_;
    QLabel* subtitle_;
};

}  // namespace vexora
