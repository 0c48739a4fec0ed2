// The Diagnostic Manager: its core (the ECU as every front end sees it) with the DoIP entity and
// UDS server as its front end. Everything runs on the thread that runs the io_context; the
// application's answers are posted there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_link.hpp"
#include "config.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tdia::dm {

class Server {
  public:
    Server(boost::asio::io_context& io, Config config, AppLink& app);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on UDP and TCP at the address (empty: every address, IPv4 and IPv6) and port, and
    // sends the vehicle announcements. Throws boost::system::system_error when it cannot bind.
    void Start(const std::string& address, std::uint16_t port);
    // Closes every socket and timer; the loop then runs out.
    void Stop();
    // The TCP port listened on (the one given, or the one the system chose for port 0).
    std::uint16_t Port() const;

    class Impl;

  private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace tdia::dm
