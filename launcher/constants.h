#ifndef CONSTANTS_H
#define CONSTANTS_H

#include <QString>

// Build constants. Set before main() runs and only read afterwards.
extern const QString iconName;       // the icon's entry under ":images/"
extern const QString appFolderName;  // the data folder's and the server folder's name
extern const QString appExeName;     // the main application's executable, without ".exe"
extern const QString serverBaseUrl;  // server root + "Downloads/" + appFolderName
extern const QString appVersion;     // the launcher's own version

#endif // CONSTANTS_H
