#include "windowplacement.h"

QPoint centredPosition(const QRect &available, const QSize &size)
{
    // QRect::center() rounds toward zero, so an area left of the primary
    // screen (negative x) is centred the same way as one to its right.
    const QPoint centre = available.center();
    return QPoint(static_cast<int>(centre.x() - 0.5 * size.width()),
                  static_cast<int>(centre.y() - 0.5 * size.height()));
}
