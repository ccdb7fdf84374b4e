#include "protobufhelper.h"

#include "UpdateMessage.pb.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <QDebug>

namespace ProtobufHelper {

namespace {

// The library writes its diagnostics (a string field that is not UTF-8, a
// message without its required fields) to standard error; they are about
// bytes the version server sent and belong in the log with everything else.
void logToQt(google::protobuf::LogLevel level, const char *filename, int line,
             const std::string &text)
{
    qDebug() << "protobuf" << int(level) << filename << line << QString::fromStdString(text);
}

} // namespace

void verifyVersion()
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    google::protobuf::SetLogHandler(&logToQt);
}

void shutdown()
{
    google::protobuf::ShutdownProtobufLibrary();
}

} // namespace ProtobufHelper
