#include "mainwindow.h"

#include "session/updateengine.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"
#include "shell/consolereport.h"
#include "shell/processtools.h"
#include "shell/singleinstancechecker.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <limits>

// The logo is compiled into the static application library, whose resource
// registration the linker would drop without a reference.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

constexpr int startNextProgramDelayMs = 1000;

// Ends the running event loop with code. Without one (the window used on its
// own) nothing happens: QCoreApplication::exit would instead leave a mark
// that makes the next modal box return at once.
void endEventLoop(int code)
{
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(code);
}
// The banner is shown at 468 x 60; an image of more pixels than this is not a
// banner, and decoding it could take any amount of memory.
constexpr qint64 maxBannerPixels = 4096 * 4096;

QString tempFilePath(const QString &name)
{
    return QDir::tempPath() + QLatin1Char('/') + name;
}

QString bannerImagePath()
{
    return tempFilePath(QStringLiteral("quorvex_banner.jpg"));
}

QString bannerUrlPath()
{
    return tempFilePath(QStringLiteral("quorvex_banner.txt"));
}

} // namespace

MainWindow::MainWindow(Configuration *config)
    : QWidget(nullptr)
    , m_Config(config)
    , m_Engine(nullptr)
{
    AppGlobals::setMainWindow(this);

    m_Engine = new UpdateEngine(m_Config, this);
    connect(m_Engine, SIGNAL(error(QString)), this, SLOT(onError(QString)));
    connect(m_Engine, SIGNAL(fatalError(QString)), this, SLOT(onFatalError(QString)));
    connect(m_Engine, SIGNAL(updateProgress(qreal)), this, SLOT(onProgressUpdate(double)));
    connect(m_Engine, SIGNAL(message(QString)), this, SLOT(onAppendText(QString)));
    connect(m_Engine, SIGNAL(updateFinished()), this, SLOT(onUpdateFinished()));
    connect(m_Engine, SIGNAL(updateCanceled()), this, SLOT(onUpdateCanceled()));
    connect(m_Engine, SIGNAL(bannerFound(QByteArray, QString)), this,
            SLOT(onBannerFound(QByteArray, QString)));

    initResources();
    setupUi(this);
    connect(detailsButton, SIGNAL(clicked()), this, SLOT(onDetailsPressed()));

    const QString website = AppGlobals::websiteUrl();
    quorvexLabel->setUrl(website);
    quorvexLabel->setToolTip(website);
    copyrightLabel->setText(
        tr("<small>Quorvex update service &middot; <a href=\"%1\">Website</a></small>")
            .arg(website.toHtmlEscaped()));
    outputTextEdit->hide();

    m_InstanceChecker = new SingleInstanceChecker(this);
    connect(m_InstanceChecker, SIGNAL(otherInstanceActivate(QString)), this,
            SLOT(onOtherInstanceActivate(QString)));
    connect(m_Config, SIGNAL(fatalError(QString)), this, SLOT(onFatalConfigError(QString)));
    connect(m_Config, SIGNAL(ready()), this, SLOT(onStartUpdate()));
    // A version that arrives from the version server after the window was
    // shown belongs in the header as well.
    connect(m_Config, &Configuration::ready, this, &MainWindow::updateHeader);
    connect(m_Config, &Configuration::targetVerified, this, &MainWindow::updateHeader);

    // Nobody sees a banner in a run without a person.
    if (!m_Config->m_Unattended)
        m_Engine->getBanner();

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
    }
}

MainWindow::~MainWindow()
{
    if (AppGlobals::mainWindow() == this)
        AppGlobals::setMainWindow(nullptr);
}

void MainWindow::updateHeader()
{
    QString channel;
    switch (m_Config->m_Channel) {
    case 0:
        channel = tr("Stable");
        break;
    case 1:
        channel = tr("Beta");
        break;
    case 2:
        channel = tr("Alpha");
        break;
    default:
        break;
    }

    // The version string comes from the command line or the version server:
    // it is text, never markup, and no promise until the release it names
    // has verified.
    QString header;
    if (m_Config->m_TargetVerified && !m_Config->m_VersionString.isEmpty()) {
        header += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
                  tr("Update to Quorvex %1").arg(m_Config->m_VersionString.toHtmlEscaped()) +
                  QStringLiteral("</div>");
    }
    header += QStringLiteral("<div style=\"margin-top:4px\">") +
              tr("You are currently on <strong>%1 channel</strong>.").arg(channel) +
              QStringLiteral("</div>");
    header += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">") +
              (m_Config->m_UpdateMode == 1 ? tr("Step two: Updating Quorvex client")
                                           : tr("Step one: Updating updater")) +
              QStringLiteral("</div>");
    versionLabel->setText(header);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_UpdateFinished << m_UpdateStarted;
    if (m_UpdateFinished || m_UpdateStarted)
        return;
    if (m_Engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (!m_Engine->initialize()) {
        // A session whose cleanup was stopped has only been tidied up: its
        // client was started before, and is not started twice.
        if (m_Engine->state() == UpdateEngine::FINISHED) {
            m_UpdateFinished = true;
            if (m_Config->m_Unattended) {
                finish(ExitStatus::Updated);
            } else {
                setOutcome(ExitStatus::Updated);
                QTimer::singleShot(0, this, SLOT(close()));
            }
            return;
        }
        // The engine has told why; nothing of the installation has changed.
        setOutcome(ExitStatus::FailedUnchanged);
        if (m_Config->m_Unattended)
            finish(ExitStatus::FailedUnchanged);
        return;
    }
    qDebug() << "Update engine initialized";
    m_UpdateStarted = true;
    m_Engine->startUpdate();
}

void MainWindow::onAppendText(const QString &text)
{
    // The details also go to the log file: a session that ended while nobody
    // watched can be followed there.
    qDebug() << "Details:" << text;
    outputTextEdit->append(text);
    // One line per details message: per file, never per byte.
    if (m_Config->m_Unattended)
        ConsoleReport::line(QStringLiteral("[%1%] ").arg(m_Permille / 10, 3) + text);
}

void MainWindow::onProgressUpdate(double doneFrac)
{
    const double permille = doneFrac * 1000.0;
    // The bar ignores values outside its range itself; only values that do
    // not even fit an int (or are not numbers) must not reach it.
    if (!std::isfinite(permille) || permille < double(std::numeric_limits<int>::min()) ||
        permille > double(std::numeric_limits<int>::max()))
        return;
    totalProgressBar->setValue(int(permille));
    if (permille >= 0 && permille <= 1000)
        m_Permille = int(permille);
}

void MainWindow::tell(const QString &title, const QString &text, QMessageBox::StandardButton button)
{
    if (m_Config->m_Unattended)
        ConsoleReport::line(QStringLiteral("error: ") + text);
    else
        QMessageBox::critical(this, title, text, button);
}

void MainWindow::setOutcome(ExitStatus status)
{
    m_ExitStatus = status;
    m_HasOutcome = true;
}

void MainWindow::finish(ExitStatus status)
{
    setOutcome(status);
    qDebug() << "Ending with status" << exitCode(status) << exitStatusText(status);
    endEventLoop(exitCode(status));
}

void MainWindow::onError(const QString &errorMessage)
{
    outputTextEdit->append(errorMessage);
    tell(tr("Error"), errorMessage, QMessageBox::Ok);
}

void MainWindow::onFatalError(const QString &errorMessage)
{
    tell(tr("Error"), errorMessage, QMessageBox::Ok);
    finish(ExitStatus::FailedUnchanged);
}

void MainWindow::onFatalConfigError(const QString &errorMessage)
{
    tell(tr("Error"), errorMessage, QMessageBox::Ok);
    finish(ExitStatus::RejectedCommandLine);
}

void MainWindow::onStopRequested()
{
    qDebug() << "onStopRequested";
    if (m_Engine->state() == UpdateEngine::RUNNING) {
        if (m_AbortRequested)
            return;
        if (m_Config->m_Unattended)
            ConsoleReport::line(QStringLiteral("Stop requested: cancelling the update"));
        // As a confirmed abort: the session rolls back, then the loop ends.
        m_AbortRequested = true;
        m_Engine->cancelUpdate();
        return;
    }
    // No session runs: before it started nothing changed; after it ended
    // its outcome stands.
    finish(m_HasOutcome ? m_ExitStatus : ExitStatus::Cancelled);
}

void MainWindow::onOtherInstanceActivate(const QString &message)
{
    qDebug() << "otherInstanceActivate" << message;
    if (message != QLatin1String("#"))
        return;
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void MainWindow::onDetailsPressed()
{
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(
            outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_UpdateFinished = true;
    // Step one's part ends in handing over to step two, whatever it found:
    // whether the installation was up to date is step two's to tell.
    setOutcome(m_Config->m_UpdateMode == 1 && m_Engine->wasUpToDate() ? ExitStatus::UpToDate
                                                                      : ExitStatus::Updated);
    if (m_NoAutoStart) {
        if (m_QuitWhenSessionEnds)
            finish(m_ExitStatus);
        return;
    }
    if (m_Config->m_Unattended) {
        // Step one hands over to step two, which takes this process's place
        // (and so its status); step two leaves starting the client to the
        // client's user: a timer or a deployment tool has no screen for it.
        if (m_Config->m_UpdateMode == 0) {
            m_HandOver = stepTwoArguments();
            ConsoleReport::line(QStringLiteral("Step one done; step two follows"));
        }
        finish(m_ExitStatus);
        return;
    }
    // Started now, before the engine removes the session (it does once this
    // signal has been handled): a kill during that cleanup must not lose the
    // start. The window stays a moment so that the end can be seen.
    if (m_Config->m_UpdateMode != 0)
        startQvxClient();
    else
        startNewUpdater();
    QTimer::singleShot(startNextProgramDelayMs, this, SLOT(close()));
}

QStringList MainWindow::stepTwoArguments() const
{
    QStringList args{QStringLiteral("--clientupdate"), defaultClientType(1),
                     QString::number(m_Config->m_ClientVersion),
                     m_Config->m_VersionString.isEmpty() ? QStringLiteral("#")
                                                         : m_Config->m_VersionString};
    if (m_Config->m_Unattended)
        args.prepend(QStringLiteral("--unattended"));
    // What the user allowed for this update holds for its second step too.
    if (m_Config->m_AllowDowngrade)
        args << QLatin1String(allowDowngradeSwitch);
    return args;
}

void MainWindow::onStartNewUpdater()
{
    startNewUpdater();
    close();
}

void MainWindow::startNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    ProcessTools::startClientUpdater(m_Config->m_TempDir, stepTwoArguments());
}

void MainWindow::onStartQVXClient()
{
    if (m_Config->m_UpdateMode != 1)
        return;
    startQvxClient();
    close();
}

void MainWindow::startQvxClient()
{
    ProcessTools::startQvxClient(m_Config->m_InstallDir);
}

void MainWindow::onUpdateCanceled()
{
    if (m_AbortRequested) {
        if (m_Config->m_Unattended)
            ConsoleReport::line(QStringLiteral("Update cancelled"));
        finish(ExitStatus::Cancelled);
        return;
    }
    setOutcome(ExitStatus::FailedUnchanged);
    m_UpdateFinished = false;
    if (m_Engine->state() == UpdateEngine::CANCELED)
        m_Engine->resetAfterCancel();
    qDebug() << "Details: Update cancelled";
    outputTextEdit->append(tr("Update cancelled"));
    totalProgressBar->setValue(0);
    if (m_QuitWhenSessionEnds || m_Config->m_Unattended) {
        // Nobody is there to read the box and close the window, or the
        // restart question has already ended the run.
        if (m_Config->m_Unattended)
            ConsoleReport::line(QStringLiteral("error: Update cancelled"));
        finish(ExitStatus::FailedUnchanged);
        return;
    }

    // A second cancellation while the box is still open adds its lines to
    // the log but no second box.
    static bool boxOpen = false;
    if (boxOpen)
        return;
    boxOpen = true;
    QMessageBox::critical(this, tr("Update"),
                          tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    boxOpen = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_Engine->isSessionActive()) {
        event->ignore();
        if (m_AbortRequested)
            return;
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Question"),
            tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        // The session may have ended while the question was open; then there
        // is nothing left to abort and the window stays until closed again.
        if (answer == QMessageBox::Yes && m_Engine->isSessionActive()) {
            m_AbortRequested = true;
            m_Engine->cancelUpdate();
        }
        return;
    }
    if (m_Config->m_UpdateMode == 1) {
        qDebug() << "*** Deleting temp banner";
        QFile::remove(bannerImagePath());
        QFile::remove(bannerUrlPath());
    }
    event->accept();
    // The entry point does not quit on the last window closed, so that
    // every end carries its status: closed before a session ended means
    // cancelled, closed after it its outcome.
    endEventLoop(exitCode(m_HasOutcome ? m_ExitStatus : ExitStatus::Cancelled));
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    m_NoAutoStart = true;
    const QString question =
        tr("<p>A computer restart is required to proceed with the client update. If you do "
           "not reboot now, the Quorvex update will be cancelled.</p><p>Do you want to reboot "
           "now?</p>");
    QMessageBox::StandardButton answer = QMessageBox::Yes; // the question's default button
    if (m_Config->m_Unattended) {
        ConsoleReport::line(
            QStringLiteral("A computer restart is required to proceed with the client update; "
                           "the marker file qvx_force_update tells the client"));
    } else {
        answer = QMessageBox::question(this, tr("Confirm reboot"), question,
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    }
    if (answer == QMessageBox::Yes) {
        write_force_update_file(QStringLiteral("qvx_force_update"));
        if (!m_Config->m_Unattended)
            QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("qvx_force_update_check"));
    }
    // The command that asked is part of a session that goes on meanwhile;
    // ending the process under it would leave its later steps undone, so the
    // run ends when the session does, with the session's outcome. The
    // question comes from a post-install command, whose session has
    // installed its files.
    if (m_Engine->isSessionActive()) {
        m_QuitWhenSessionEnds = true;
        return;
    }
    finish(m_HasOutcome ? m_ExitStatus : ExitStatus::Updated);
}

void MainWindow::write_force_update_file(const QString &name)
{
    QFile file(tempFilePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        outputTextEdit->append(tr("Failed to store force update notice"));
        qDebug() << "Failed to store force update notice";
    }
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_UpdateMode;
    if (m_Config->m_UpdateMode != 0)
        return;
    for (const QString &name : AppGlobals::forceUpdateMarkerNames())
        QFile::remove(tempFilePath(name));
}

void MainWindow::onBannerFound(const QByteArray &bannerImage, const QString &clickUrl)
{
    qDebug() << "Banner data available";
    QBuffer buffer;
    buffer.setData(bannerImage);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    QImage image;
    if (size.isValid() && qint64(size.width()) * size.height() <= maxBannerPixels)
        image = reader.read();
    QPixmap pixmap;
    if (image.isNull() || !pixmap.convertFromImage(image)) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    banner->setUrl(clickUrl);
    banner->setPixmap(pixmap);
    qDebug() << "Banner pixmap loaded";
    const QUrl url(clickUrl);
    banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));

    // Written aside and renamed, so the next start never reads half a file.
    QSaveFile imageFile(bannerImagePath());
    if (!imageFile.open(QIODevice::WriteOnly) || !pixmap.save(&imageFile, "JPG") ||
        !imageFile.commit())
        qDebug() << "Could not save banner to" << bannerImagePath();
    QSaveFile urlFile(bannerUrlPath());
    if (urlFile.open(QIODevice::WriteOnly)) {
        urlFile.write(clickUrl.toUtf8().toPercentEncoding());
        urlFile.commit();
    }
}
