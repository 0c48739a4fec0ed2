// The calls of the application's diagnostic handlers that a request waits for, with each reply
// turned into the bytes of its description or into the negative response code that stands for
// its failure.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "app_link.hpp"
#include "config.hpp"

namespace tdia::dm {

// The negative response code for a reply that is not a value; never 0.
std::uint8_t FailureCode(std::uint8_t code, const Bytes& payload);

// Calls issued together; done gets the converted replies in order, or the negative response code
// of the first that failed (0 when none did).
using HandlerCall = std::pair<const HandlerMethod*, Bytes>;
using Gathered = std::function<void(std::vector<Bytes> results, std::uint8_t failure)>;
void Gather(AppLink& app, std::vector<HandlerCall> calls, Gathered done);

// A call whose reply nobody waits for.
void Tell(AppLink& app, const std::string& service, const std::string& instance,
          std::uint16_t method, const Bytes& payload);

}  // namespace tdia::dm
