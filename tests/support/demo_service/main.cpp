// Demo service: the scriptable test service filled with a few nodes on this machine's loopback addresses, an
// account, usage and titled ads (see support/demo_service.h).
//
//   demo_service [--port N] [--tls [--ca-file FILE]] [--prepare FOLDER]
//
// Prints the base URL on its first line and serves until stopped. Point the program at it with
// MOSSGATE_SERVER_OVERRIDE=<base URL> (plain http is accepted for this machine only); with --tls the program
// trusts it when SSL_CERT_FILE names the authority that --ca-file wrote. --prepare fills FOLDER/install (the
// demo's install folder: ip.txt, stand-in rule sets, flags) and FOLDER/runtime (its runtime folder: the state
// of a first start) before the first line is printed.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTextStream>
#include <exception>

#include "support/demo_service.h"
#include "support/temp_app_paths.h"

using mossgate::testsupport::DemoService;

int main(int argc, char** argv) {
    // Fonts for the ad titles; the service shows no window.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local demo of the Mossgate service API"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (0: any)."),
                                         QStringLiteral("port"), QStringLiteral("8787"));
    const QCommandLineOption tls_option(QStringLiteral("tls"),
                                        QStringLiteral("Serve https with a throw-away CA."));
    const QCommandLineOption ca_option(
        QStringLiteral("ca-file"),
        QStringLiteral("With --tls: write the throw-away CA's certificate to this file (for SSL_CERT_FILE)."),
        QStringLiteral("file"));
    const QCommandLineOption prepare_option(
        QStringLiteral("prepare"),
        QStringLiteral("Fill the demo's install and runtime folders below this folder (scripts/run.sh)."),
        QStringLiteral("folder"));
    parser.addOptions({port_option, tls_option, ca_option, prepare_option});
    parser.process(app);

    QTextStream err(stderr);
    DemoService::Options options;
    options.tls = parser.isSet(tls_option);
    options.port = static_cast<quint16>(parser.value(port_option).toUInt());
    if (parser.isSet(ca_option) && !options.tls) {
        err << "--ca-file needs --tls\n";
        return 2;
    }
    try {
        if (parser.isSet(ca_option)) DemoService::write_authority(parser.value(ca_option));
        if (parser.isSet(prepare_option)) {
            const auto paths = mossgate::testsupport::temp_app_paths(parser.value(prepare_option));
            DemoService::write_install_files(paths);
            DemoService::write_runtime_files(paths);
        }
    } catch (const std::exception& error) {
        err << error.what() << "\n";
        return 1;
    }

    DemoService service(options);
    if (!service.start()) {
        err << "Cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    for (const QString& warning : service.warnings()) err << warning << "\n";
    err.flush();

    QTextStream out(stdout);
    out << service.base_url() << "\n";
    out.flush();
    QObject::connect(&service.api(), &mossgate::testsupport::ApiTestService::request_received, &service,
                     [&service](const QByteArray& path) {
                         const auto& last = service.api().requests().back();
                         QTextStream(stderr) << last.method << ' ' << path << "\n";
                         // Logged: a long demo would otherwise keep every request.
                         service.api().clear_requests();
                     });
    return app.exec();
}
