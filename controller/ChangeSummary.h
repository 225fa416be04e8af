#pragma once

#include "controller/DeviceModel.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vexora {

// The daily change line of a device: its text and its tone on the card's
// level scale (0 grey, 1 green, 2 amber, 4 blue).
struct ChangeLine {
    QString text;
    int level = 0;
};

// The line that a device's "maintenance" object yields from its "changes"
// summary, with `nowSecs` (seconds since the epoch) deciding which day is
// today at UTC+8. Nothing when the summary is missing, malformed or
// inconsistent: the caller then keeps its "not yet reported" line.
std::optional<ChangeLine> changeSummaryLine(const QJsonObject& maintenance, qint64 nowSecs);

// The record's `changeText` and `changeLevel` from the summary; left as they
// are when it does not pass the checks.
void applyChangeSummary(DeviceInfo& device, const QJsonObject& maintenance, qint64 nowSecs);

// "changes"."day" as the feed accepts it: "yyyy-MM-dd", a real calendar date
// from 1970 on, written exactly as that format writes it.
bool validChangeDay(const QString& day);

}  // namespace vexora
