// tdia-dm: the platform's Diagnostic Manager as the stand-in provides it. A DoIP entity with a
// UDS server that turns a tester's requests into calls of the application's diagnostic services.
// Settings: TDIA_DOIP_ADDRESS (default every address), TDIA_DOIP_PORT (default 13400),
// TDIA_DM_CONFIG (a configuration file; default the one made at build time, built in), and the
// communication runtime's own (TDIA_COM_DIR, ...).
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app_link.hpp"
#include "ara/log/logging.h"
#include "config.hpp"
#include "default_config.hpp"
#include "px/com/runtime/component_singleton.h"
#include "server.hpp"

namespace {

std::string Setting(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string{value} : fallback;
}

}  // namespace

int main() {
    ara::log::InitLogging("TDDM", "Diagnostic Manager stand-in", ara::log::LogLevel::kInfo,
                          ara::log::LogMode::kRemote, "");
    try {
        const auto configPath = Setting("TDIA_DM_CONFIG", "");
        auto config = configPath.empty() ? tdia::dm::ParseConfig(tdia::dm::kDefaultConfig)
                                         : tdia::dm::LoadConfig(configPath);
        const auto address = Setting("TDIA_DOIP_ADDRESS", "");
        const auto portText = Setting("TDIA_DOIP_PORT", "13400");
        std::size_t used = 0;
        const auto port = std::stoul(portText, &used, 10);
        if (used != portText.size() || port > 65535) {
            throw std::runtime_error("TDIA_DOIP_PORT is not a port: " + portText);
        }

        px::com::runtime::Component_singleton communication{false, ""};
        boost::asio::io_context io{1};
        auto poster = std::make_shared<tdia::dm::Poster>(
            [&io](std::function<void()> task) { boost::asio::post(io, std::move(task)); });
        tdia::dm::AppLink app{poster};
        {
            tdia::dm::Server server{io, std::move(config), app};
            server.Start(address, static_cast<std::uint16_t>(port));
            boost::asio::signal_set signals{io, SIGINT, SIGTERM};
            signals.async_wait([&](const boost::system::error_code& error, int) {
                if (!error) {
                    ara::log::LogInfo() << "DM: stopping";
                    server.Stop();
                    app.Stop();
                    poster->Close();
                    io.stop();
                }
            });
            std::cout << "tdia-dm listening on port " << server.Port() << " with "
                      << (configPath.empty() ? "the built-in configuration" : configPath)
                      << std::endl;
            io.run();
        }
        app.Stop();
        poster->Close();
        std::cout << "tdia-dm ending" << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "tdia-dm: " << error.what() << std::endl;
        ara::log::LogFatal() << "DM: " << error.what();
        return 1;
    }
}
