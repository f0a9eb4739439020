// Fills the runtime folder named by MOSSGATE_RUNTIME_ROOT as a day's earlier run would have left it: a vault
// of N stored nodes with account information, today's successful synchronisation in the state (so the next
// start reads the vault and asks the network for nothing) and cached flag pictures for the nodes' countries.
//
//   MOSSGATE_RUNTIME_ROOT=<folder> seed_runtime [node count, default 50]
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTextStream>
#include <string>

#include "mossgate/json.h"
#include "mossgate/logging_utils.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/services/state_store.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool ok = true;
    const int count = arguments.size() > 1 ? arguments.at(1).toInt(&ok) : 50;
    if (!ok || count < 0 || qEnvironmentVariableIsEmpty("MOSSGATE_RUNTIME_ROOT")) {
        QTextStream(stderr) << "usage: MOSSGATE_RUNTIME_ROOT=<folder> seed_runtime [node count]\n";
        return 2;
    }

    const mossgate::AppPaths paths = mossgate::build_paths();
    mossgate::configure_logging(paths);
    const mossgate::StateStore store(paths);

    static const char* const COUNTRIES[] = {"US", "JP", "HK", "SG", "DE"};
    mossgate::NodeVault vault = mossgate::NodeVault::empty();
    vault.client_id = QStringLiteral("bench-client");
    vault.generated_at = QStringLiteral("2026-01-01T08:00:00+08:00");
    vault.account_info = {{"account_id", "bench-account"}};
    // The update and usage checks after start-up go here and are refused at once: nothing leaves the machine.
    vault.server_snapshot = {{"active_base", "http://127.0.0.1:9"}};
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        const std::string octets = std::to_string(i / 250) + "." + std::to_string(i % 250);
        vault.nodes.push_back({{"config", "vless://1111111" + n + "-2222-4333-8444-555555555555@198.18." +
                                              octets + ":443?type=ws&host=n" + n + ".example&path=%2Fws"},
                               {"country_code", COUNTRIES[(i - 1) % 5]},
                               {"country_name", "Country " + n},
                               {"server_ip", "198.19." + octets}});
    }
    store.save_vault(vault);

    mossgate::AppState state;
    state.language = QStringLiteral("en");
    state.auto_test_latency_after_sync = false;
    state.sync_status.last_successful_sync_date = store.today_cst();
    store.save_state(state);

    // Plain flag pictures: the window then fetches none from the flag service.
    if (!QDir().mkpath(paths.flags_cache_dir)) return 1;
    for (const char* code : COUNTRIES) {
        QImage flag(80, 53, QImage::Format_RGB32);
        flag.fill(QColor::fromHsv(static_cast<int>(qHash(QByteArray(code)) % 360), 120, 220));
        if (!flag.save(QDir(paths.flags_cache_dir).filePath(QString::fromLatin1(code).toLower() + ".png"))) {
            return 1;
        }
    }
    return 0;
}
