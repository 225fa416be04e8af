#pragma once

#include <QProxyStyle>

namespace vexora {

// Masks a password with the narrow bullet: the platform's disc is as wide as a CJK
// character at large sizes, and a nine-character password would not fit its field.
class PasswordMaskStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace vexora
