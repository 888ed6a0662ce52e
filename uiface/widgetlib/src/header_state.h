// The saved state of a table or tree header, checked before Qt reads it: Qt's own reader trusts the counts inside,
// and the state comes from "widgetlib.ini", which anyone with the user's rights can change.
#pragma once

#include <QByteArray>

class QHeaderView;

namespace widgetlib_detail {

// Restores the header from a state that QHeaderView::saveState wrote. A damaged state is refused before Qt sees it:
// the header stays as it was and the answer is false.
bool restoreHeaderState(QHeaderView& header, const QByteArray& state);

}  // namespace widgetlib_detail
