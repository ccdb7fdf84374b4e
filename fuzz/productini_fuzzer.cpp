// The product ini as the planner reads it, against a fixed installation: the
// input is written as the verified product ini of a client update and
// planned. (The signature check in front of it is not fuzzed here; this is
// what a manifest signed by mistake or by a stolen key could do.)
#include "manifest/makedownloadreplacelisttaskspecification.h"
#include "manifest/productini.h"
#include "manifest/updateplan.h"
#include "qvxsign/rsaverifier.h"
#include "shell/configuration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

struct World
{
    World()
    {
        RsaVerifier::initCrypto();
        QDir().mkpath(install.path() + QStringLiteral("/bin"));
        QDir().mkpath(install.path() + QStringLiteral("/data/sub"));
        for (const char *name : {"bin/app", "data/readme.txt", "data/sub/x", "run.sh"}) {
            QFile file(install.path() + QLatin1Char('/') + QLatin1String(name));
            if (file.open(QIODevice::WriteOnly))
                file.write("installed ");
        }
        config.m_UpdateMode = 1;
        config.m_ClientVersion = 1002;
        config.m_InstallDir = install.path();
        config.m_TempDir = temp.path();
    }
    QTemporaryDir install;
    QTemporaryDir temp;
    Configuration config;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_productini";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static World world;
    const QString iniPath = world.temp.path() + QLatin1Char('/') + productIniName(1);
    QFile ini(iniPath);
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    ini.write(reinterpret_cast<const char *>(data), qint64(size));
    ini.close();
    UpdatePlan plan;
    MakeDownloadReplaceListFunc func(&world.config, &plan);
    func.run();
    return 0;
}
