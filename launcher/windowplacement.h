#ifndef WINDOWPLACEMENT_H
#define WINDOWPLACEMENT_H

#include <QPoint>
#include <QRect>
#include <QSize>

// Top-left corner that centres a window of the given size in an available area.
QPoint centredPosition(const QRect &available, const QSize &size);

#endif // WINDOWPLACEMENT_H
