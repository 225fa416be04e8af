/*
 * A proxy style that replaces only the password-mask character hint and passes every other hint to
 * the wrapped style.
 */
#include "agent/PasswordMaskStyle.h"

namespace vexora {

int PasswordMaskStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const {
    if (hint == SH_LineEdit_PasswordCharacter)
        return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace vexora
