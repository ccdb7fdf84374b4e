#pragma once

#include "commandline.h"

#include <vector>

// Every command with its help texts, in the order of the overview
// (commandtable.cpp).
const std::vector<Command> &allCommands();

// The commands of the tool, one group per source file.

// packcommands.cpp
int runPack(const Command &command, const std::vector<std::string> &args);
int runUnpack(const Command &command, const std::vector<std::string> &args);

// disasmcommands.cpp
int runDisasm(const Command &command, const std::vector<std::string> &args);

// diffcommands.cpp
int runDiff(const Command &command, const std::vector<std::string> &args);
int runApplyDiff(const Command &command, const std::vector<std::string> &args);

// ensemblecommands.cpp
int runPatch(const Command &command, const std::vector<std::string> &args);
int runApplyPatch(const Command &command, const std::vector<std::string> &args);

// buildcommands.cpp
int runBuild(const Command &command, const std::vector<std::string> &args);

// showcommands.cpp
int runShow(const Command &command, const std::vector<std::string> &args);
// republishcommand.cpp
int runRepublish(const Command &command, const std::vector<std::string> &args);

// signcommands.cpp
int runKeygen(const Command &command, const std::vector<std::string> &args);
int runSign(const Command &command, const std::vector<std::string> &args);
int runVerify(const Command &command, const std::vector<std::string> &args);

// versioncommands.cpp
int runVersions(const Command &command, const std::vector<std::string> &args);
