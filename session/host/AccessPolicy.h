#pragma once

#include <QString>

namespace vexora {

// The agent's answer to an incoming call: the allow-control switch, then the
// server's authorisation, then the fixed password.
class AccessPolicy {
public:
    struct Decision {
        bool accepted = false;
        QString reason;  // when refused: "denied_by_user" or "wrong_password"
    };

    void set(bool acceptCalls, const QString& devicePassword);
    bool acceptCalls() const { return acceptCalls_; }
    const QString& devicePassword() const { return devicePassword_; }

    Decision decide(bool authzVerified, const QString& password) const;
    // Whether the call's password decides it (and so is a guess worth bounding).
    bool comparesPassword(bool authzVerified) const {
        return acceptCalls_ && !authzVerified && !devicePassword_.isEmpty();
    }

private:
    bool acceptCalls_ = true;
    QString devicePassword_;
};

}  // namespace vexora
