/*
 * Defines the launcher's own version text, which the window title shows.
 */
#include "constants.h"

const QString appVersion = QStringLiteral("v1.0.1.1");
