// The clock of the running Diagnostic Manager: the steady clock, on its io_context.
#pragma once

#include <memory>

#include "core/clock.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tdia::dm {

std::unique_ptr<Clock> SteadyClock(boost::asio::io_context& io);

}  // namespace tdia::dm
