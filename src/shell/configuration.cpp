#include "configuration.h"

#include "appglobals.h"
#include "consolereport.h"
#include "exitstatus.h"
#include "inputlimits.h"
#include "sessionlock.h"
#include "tlssettings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace {

constexpr int defaultStreams = 6;
constexpr int tempDirCandidates = 1000;

const QString unattendedOption = QStringLiteral("--unattended");

// A word that begins like an option ("-x", "--word"); "-5" is a number.
bool looksLikeOption(const QString &word)
{
    return word.size() >= 2 && word.at(0) == QLatin1Char('-') && !word.at(1).isDigit();
}

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

QString withTrailingSlash(const QString &url)
{
    return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/');
}

} // namespace

Configuration::Configuration(QObject *parent)
    : QObject(parent)
{
}

void Configuration::setTargetVerified()
{
    m_TargetVerified = true;
    emit targetVerified();
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::asksForUnattended(const QStringList &args)
{
    return args.indexOf(unattendedOption, 1) >= 1;
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    QStringList args = arguments;
    if (asksForUnattended(args)) {
        m_Unattended = true;
        args.clear();
        for (int i = 0; i < arguments.size(); ++i) {
            if (i == 0 || arguments.at(i) != unattendedOption)
                args << arguments.at(i);
        }
        qDebug() << "Unattended run";
    }
    // A switch, not a position: the shapes below stay as they are.
    m_AllowDowngrade = args.removeAll(QLatin1String(allowDowngradeSwitch)) > 0;
    // Before the version query, the first request that may go over HTTPS.
    TlsSettings::applyCaBundle();
    const int n = args.size();
    const bool stepForm = n >= 2 && (args.at(1) == QLatin1String("--nouser") ||
                                     args.at(1) == QLatin1String("--clientupdate"));
    // Only the first word of the step forms is an option; anything else that
    // looks like one is a mistake (a misspelt option, an option of another
    // program), never a client type to update for.
    for (int i = stepForm ? 2 : 1; i < n; ++i) {
        if (looksLikeOption(args.at(i))) {
            emit fatalError(tr("Unknown option: %1").arg(args.at(i)));
            return false;
        }
    }
    if (n > (stepForm ? 5 : 3)) {
        emit fatalError(tr("Too many arguments: %1").arg(args.mid(1).join(QLatin1Char(' '))));
        return false;
    }

    m_UpdateMode = (n >= 2 && args.at(1) == QLatin1String("--clientupdate")) ? 1 : 0;

    getUpdateChannel();

    if (stepForm) {
        qDebug() << "CLIENTUPDATE" << yesNo(m_UpdateMode == 1);
        // A client type without its version (n = 3) is reported as such.
        if (n >= 3 && !parseClientArgs(args, 2))
            return false;
        if (n >= 5 && args.at(4) != QLatin1String("#"))
            m_VersionString = acceptedVersionString(args.at(4));
        getDefaultParameters();
    } else if (n >= 2) {
        // One word alone is a client type without its version.
        if (!parseClientArgs(args, 1))
            return false;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    // While the version still has to come from the version server, a session
    // must not start: it would run for version 0. The answer sets m_Ready.
    m_Ready = m_ClientVersion != 0;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString path = configDir() + QStringLiteral("update.ini");
    bool found = QFileInfo::exists(path);
    qDebug() << "Update ini check #1 in CONFIG" << path << yesNo(found);
    if (found) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        path = QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
        found = QFileInfo::exists(path);
        qDebug() << "Update ini check #2 in INSTALL" << path << yesNo(found);
        if (!found) {
            m_Channel = 0;
            m_ClientVersion = 0;
            AppGlobals::setChannelBaseUrl(AppGlobals::defaultChannelBaseUrl());
            qDebug() << "No update.ini found, using stable channel, URL ="
                     << AppGlobals::channelBaseUrl();
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    if (!alpha.isEmpty()) {
        m_Channel = 2;
        m_ClientVersion = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        AppGlobals::setChannelBaseUrl(withTrailingSlash(alpha));
        qDebug() << "Alpha channel detected, URL =" << AppGlobals::channelBaseUrl();
    } else {
        m_Channel = beta ? 1 : 0;
        m_ClientVersion = 0;
        AppGlobals::setChannelBaseUrl(AppGlobals::defaultChannelBaseUrl());
        qDebug() << (beta ? "Beta" : "Stable")
                 << "channel detected, URL =" << AppGlobals::channelBaseUrl();
    }
}

QString Configuration::acceptedVersionString(const QString &text)
{
    bool printable = text.size() <= InputLimits::versionStringLength;
    for (int i = 0; printable && i < text.size(); ++i)
        printable = text.at(i).isPrint();
    if (printable)
        return text;
    qDebug() << "Ignoring a version string of" << text.size()
             << "characters that is too long or not printable";
    return QString();
}

bool Configuration::parseClientArgs(const QStringList &args, int first)
{
    if (first >= args.size()) {
        emit fatalError(tr("No client type specified"));
        return false;
    }
    m_ClientType = args.at(first);
    if (first + 1 >= args.size()) {
        emit fatalError(tr("No client version specified"));
        return false;
    }
    return parseVersionNumber(args.at(first + 1), tr("Invalid version nr (%1)"));
}

bool Configuration::parseVersionNumber(const QString &text, const QString &errorFormat)
{
    // The alpha channel's revision from update.ini wins over any other source.
    if (m_ClientVersion != 0)
        return true;

    bool ok = false;
    const int version = text.toInt(&ok, 10);
    // Version 0 stands for "not known yet" and no release is numbered below 1,
    // so both are rejected like any other text that is not a version.
    if (!ok || version <= 0) {
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    m_ClientVersion = version;
    return true;
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty())
        m_ClientType = defaultClientType(m_UpdateMode);
    qDebug() << "clientType" << m_ClientType;
    if (m_ClientVersion == 0)
        emit versionQueryNeeded();
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    // The answer is the server's: each of its strings is logged capped.
    QStringList logged;
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        logged << InputLimits::forLog(it.key()) + QLatin1Char('=') +
                      InputLimits::forLog(it.value().first) + QLatin1Char('/') +
                      InputLimits::forLog(it.value().second);
    qDebug() << "on_updateAvailable" << logged;
    if (versions.isEmpty()) {
        QString text = tr("Failed to query latest client\nversion from update server.");
        if (!m_VersionQueryError.isEmpty())
            text += QStringLiteral("\n\n") + m_VersionQueryError;
        if (m_Unattended) {
            ConsoleReport::line(QStringLiteral("error: ") + text);
        } else {
            QWidget *window = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == QLatin1String("MainWindow")) {
                    window = widget;
                    break;
                }
            }
            QMessageBox::critical(window, tr("Error"), text, QMessageBox::Abort);
        }
        // Nothing has started: the installation is as it was.
        QCoreApplication::exit(exitCode(ExitStatus::FailedUnchanged));
        return;
    }

    static const char *const channelNames[] = {"stable", "beta", "alpha"};
    const QString name =
        (m_Channel >= 0 && m_Channel < 3) ? QLatin1String(channelNames[m_Channel]) : QString();
    const QPair<QString, QString> release = versions.value(name);
    qDebug() << "Received version from remote server:"
             << qMakePair(InputLimits::forLog(release.first), InputLimits::forLog(release.second));
    if (release.first.isEmpty()) {
        emit fatalError(tr("Update server returned no version"));
        return;
    }
    if (!parseVersionNumber(release.first, tr("Update server returned invalid version nr (%1)")))
        return;
    m_VersionString = acceptedVersionString(release.second);
    m_Ready = true;
    emit ready();
}

void Configuration::on_updateCheckFailed(const QString &reason)
{
    m_VersionQueryError = reason;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (!tempDir.isEmpty())
        m_TempDir = tempDir;
    else if (!createTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(tr("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QDir().mkpath(base);
    base += QStringLiteral("quorvex_temp_");

    for (int i = 0; i < tempDirCandidates; ++i) {
        const QString candidate = base + QString::number(i);
        if (QFileInfo::exists(candidate))
            continue;
        // mkdir, unlike mkpath, fails when another process took the same name
        // between the check and now, so two updaters never share a directory.
        if (QDir().mkdir(candidate)) {
            // Locked at once: a later updater's sweep of finished sessions
            // must not take an empty directory that is about to be used.
            SessionLock::acquire(candidate);
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(tr("Unable to create temp directory."));
    return false;
}

void Configuration::readUpdateSettings()
{
    QSettings settings(QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini"),
                       QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_Proxy = settings.value(QStringLiteral("proxy")).toString();
    m_Streams = settings.value(QStringLiteral("streams"), defaultStreams).toInt();
    if (m_Streams < 1)
        m_Streams = defaultStreams;
}

QString defaultClientType(int updateMode)
{
    return (updateMode == 1 ? QStringLiteral("client") : QStringLiteral("update")) +
           QStringLiteral("_linux_amd64");
}

QString configDir()
{
    QString dir = qEnvironmentVariable("QVX_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QStringLiteral("/.qvxclient/");
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}
