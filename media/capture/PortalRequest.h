#pragma once

#include <QEventLoop>
#include <QObject>
#include <QVariantMap>

namespace vexora {

// One pending desktop-portal request: collects its Response signal and ends the
// nested event loop that the caller runs while it waits.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    explicit PortalRequest(QObject* parent = nullptr) : QObject(parent) {}

    // 2 ("failed") until a response arrives.
    uint code() const { return code_; }
    QVariantMap results() const { return results_; }
    bool answered() const { return answered_; }
    QEventLoop& loop() { return loop_; }

public slots:
    void onResponse(uint code, const QVariantMap& results);

private:
    uint code_ = 2;
    QVariantMap results_;
    bool answered_ = false;
    QEventLoop loop_;
};

}  // namespace vexora
