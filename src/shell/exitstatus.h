#pragma once

// The statuses the updater's process ends with: the one place that numbers
// them (the README's table shows the same). 0 to 3 keep the meanings callers
// already rely on.
enum class ExitStatus : int
{
    Updated = 0,               // the installation is at the target release
    RejectedCommandLine = 1,   // the command line or the configuration cannot go on
    FailedUnchanged = 2,       // the session failed; the installation is as it was
    NoDisplay = 3,             // no window system; nothing of a session started
    Cancelled = 4,             // the user (or a question's default) cancelled
    AnotherUpdaterRunning = 5, // another updater holds this installation
    UpToDate = 6,              // nothing to install: already at the target release
};

inline int exitCode(ExitStatus status)
{
    return static_cast<int>(status);
}
