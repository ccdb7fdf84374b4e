#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

// The current release of each channel, as the version server names it:
// channel name -> (version number as decimal text, version string).
// Empty when the query failed.
//
// The version checker produces it and the configuration consumes it; it lives
// down here so that the configuration needs nothing of the checker.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)
