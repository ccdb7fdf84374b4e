#pragma once

#include "shell/exitstatus.h"
#include "ui_mainwindow.h"

#include <QByteArray>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

class Configuration;
class QCloseEvent;
class SingleInstanceChecker;
class UpdateEngine;

// The updater's only window and the owner of the update engine.
//
// It shows the target version, channel and step, the logo, the banner, the
// progress of the session and its details log; starts the session once the
// configuration is ready; asks before an abort and before a computer restart;
// writes the marker files that tell the client what happened; keeps the
// downloaded banner for the next start; and after a successful session starts
// the next program (the new updater after step one, the client after step two)
// and closes.
//
// While it exists it is the application's main window (AppGlobals), through
// which install commands reach onRebootWithConfirmation().
class MainWindow : public QWidget, public Ui::MainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(MainWindow)

public:
    // config is not owned and must outlive the window.
    explicit MainWindow(Configuration *config);
    ~MainWindow() override;

    // The header: target version, channel and update step.
    void updateHeader();
    // Removes the marker files at a fresh start (step one); step two keeps
    // the ones its step one may have left.
    void delete_force_update_files();
    // Creates the empty marker file name in the system temporary directory.
    void write_force_update_file(const QString &name);

    UpdateEngine *engine() const { return m_Engine; }

    // The status the process ends with, as far as the run has come: the
    // window ends the event loop with it on every path.
    ExitStatus exitStatus() const { return m_ExitStatus; }
    // After a successful step one run without a person: the arguments the
    // entry point runs the new updater with, in place of this process, once
    // the event loop has ended. Empty otherwise.
    QStringList stepTwoHandOver() const { return m_HandOver; }
    // The arguments of step two: "--clientupdate", client type, version and
    // version string ("#" for none); "--unattended" in front when this run
    // has no person.
    QStringList stepTwoArguments() const;

public slots:
    // Asks whether to restart the computer now, leaves the answer in a marker
    // file for the client and quits without starting any program.
    void onRebootWithConfirmation();
    // Someone asked the process to stop (SIGTERM, SIGINT): a running session
    // is cancelled and rolled back, then the process ends with Cancelled.
    void onStopRequested();

private slots:
    void onFatalConfigError(const QString &errorMessage);
    void onFatalError(const QString &errorMessage);
    void onError(const QString &errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartQVXClient();
    void onAppendText(const QString &text);
    void onProgressUpdate(double doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(const QString &message);
    void onBannerFound(const QByteArray &bannerImage, const QString &clickUrl);
    void onDetailsPressed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void startNewUpdater();
    void startQvxClient();
    // Ends the event loop with status; a run without a person says so on
    // standard error first (the entry point writes the status line).
    void finish(ExitStatus status);
    void setOutcome(ExitStatus status);
    // An error for the user: a box, or a line on standard error.
    void tell(const QString &title, const QString &text, QMessageBox::StandardButton button);

    Configuration *m_Config;
    UpdateEngine *m_Engine;
    bool m_UpdateFinished = false;
    bool m_AbortRequested = false;
    bool m_UpdateStarted = false;
    bool m_NoAutoStart = false;
    SingleInstanceChecker *m_InstanceChecker = nullptr;
    ExitStatus m_ExitStatus = ExitStatus::Updated;
    bool m_HasOutcome = false;
    // The restart question came during the session: end with it.
    bool m_QuitWhenSessionEnds = false;
    int m_Permille = 0;
    QStringList m_HandOver;
};
