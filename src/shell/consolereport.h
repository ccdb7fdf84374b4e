#pragma once

#include <QString>

// What a run without a window (--unattended) says on standard error: one line
// per message, each beginning with "update: ", so that a journal, a timer's
// log or a CI log shows what happened and a script can pick the lines out.
namespace ConsoleReport {

// Writes "update: " + text and a line end; a text of several lines becomes
// one line (its lines, trimmed, joined by single spaces). Also logged.
void line(const QString &text);

} // namespace ConsoleReport
