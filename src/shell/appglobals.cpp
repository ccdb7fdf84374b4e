/*
 * Gives the updater's process-wide values: build-time strings from BuildSettings, decoded from
 * UTF-8 on each call, and two settable globals, the channel base URL and the main window, kept in
 * file-local variables.
 */
#include "appglobals.h"

#include "buildsettings.h"

namespace AppGlobals {

namespace {
QString g_channelBaseUrl;
QObject *g_mainWindow = nullptr;
} // namespace

const QStringList &forceUpdateMarkerNames()
{
    // Built once on first call; every caller gets a reference to the same list.
    static const QStringList names{QStringLiteral("qvx_force_update"),
                                   QStringLiteral("qvx_force_update_check")};
    return names;
}

QString defaultChannelBaseUrl()
{
    return QString::fromUtf8(BuildSettings::channelBaseUrl);
}

QString versionQueryUrl()
{
    return QString::fromUtf8(BuildSettings::versionQueryUrl);
}

QString bannerServerHost()
{
    return QString::fromUtf8(BuildSettings::bannerHost);
}

QString websiteUrl()
{
    return QString::fromUtf8(BuildSettings::websiteUrl);
}

QString channelBaseUrl()
{
    return g_channelBaseUrl;
}

void setChannelBaseUrl(const QString &url)
{
    // Stored exactly as given; no trailing slash is added here.
    g_channelBaseUrl = url;
}

QObject *mainWindow()
{
    return g_mainWindow;
}

void setMainWindow(QObject *window)
{
    g_mainWindow = window;
}

} // namespace AppGlobals
