#pragma once

// The statuses the updater's process ends with: the one place that numbers
// them (the README's table shows the same). 0 to 3 keep the meanings callers
// already rely on.
//
// Step one (the updater updating itself) ends, when it succeeds, by starting
// step two. In a window it starts step two on its own and ends with Updated:
// its own step is done, and step two's status is step two's. Run with
// --unattended it becomes step two instead (the process image is replaced,
// the process id stays), so whoever started it, a timer or a deployment
// tool, gets the status of the whole update.
enum class ExitStatus : int
{
    Updated = 0,               // the installation is at the target release
    RejectedCommandLine = 1,   // the command line or the configuration cannot go on
    FailedUnchanged = 2,       // the session failed; the installation is as it was
    NoDisplay = 3,             // no window system; nothing of a session started
    Cancelled = 4,             // the user, or a stop request (SIGTERM, SIGINT), cancelled
    AnotherUpdaterRunning = 5, // another updater holds this installation
    UpToDate = 6,              // nothing to install: already at the target release
};

inline int exitCode(ExitStatus status)
{
    return static_cast<int>(status);
}

// A few words for the status, as the last line of an unattended run shows it.
inline const char *exitStatusText(ExitStatus status)
{
    switch (status) {
    case ExitStatus::Updated:
        return "updated";
    case ExitStatus::RejectedCommandLine:
        return "command line rejected";
    case ExitStatus::FailedUnchanged:
        return "failed, the installation is unchanged";
    case ExitStatus::NoDisplay:
        return "no display";
    case ExitStatus::Cancelled:
        return "cancelled, the installation is unchanged";
    case ExitStatus::AnotherUpdaterRunning:
        return "another updater is running";
    case ExitStatus::UpToDate:
        return "up to date";
    }
    return "unknown";
}
