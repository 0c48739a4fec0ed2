#include "core/app_calls.hpp"

#include <memory>

#include "ara/log/logging.h"
#include "uds_codec.hpp"

namespace tdia::dm {

namespace {

// The reply code of a handler that refused with a code of its own (UDSServiceFailed).
constexpr std::uint8_t kReplyServiceFailed = 2;

}  // namespace

std::uint8_t FailureCode(std::uint8_t code, const Bytes& payload) {
    if (code == kReplyServiceFailed && payload.size() == 1) {
        // 0 is no negative response code: a handler that fails without one is rejected like a
        // handler that failed outright, never taken for a success.
        return payload[0] != 0 ? payload[0] : uds::nrc::kGeneralReject;
    }
    if (code == kReplyHandlerFailed) {
        return uds::nrc::kGeneralReject;
    }
    return uds::nrc::kConditionsNotCorrect;
}

void Gather(AppLink& app, std::vector<HandlerCall> calls, Gathered done) {
    struct Collect {
        std::vector<Bytes> results;
        std::vector<std::uint8_t> failures;
        std::size_t missing;
        Gathered done;
    };
    auto collect = std::make_shared<Collect>();
    collect->results.resize(calls.size());
    collect->failures.resize(calls.size(), 0);
    collect->missing = calls.size();
    collect->done = std::move(done);
    if (calls.empty()) {
        collect->done({}, 0);
        return;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HandlerMethod* method = calls[i].first;
        app.Call(method->service, method->instance, method->method, calls[i].second,
                 [collect, i, method](std::uint8_t code, const Bytes& payload) {
                     if (code == 0) {
                         auto bytes =
                             uds::ReplyToUds(payload.data(), payload.size(), method->output);
                         if (bytes) {
                             collect->results[i] = std::move(*bytes);
                         } else {
                             ara::log::LogError() << "DM: reply of " << method->service
                                                  << " does not fit its description";
                             collect->failures[i] = uds::nrc::kGeneralReject;
                         }
                     } else {
                         collect->failures[i] = FailureCode(code, payload);
                     }
                     if (--collect->missing == 0) {
                         std::uint8_t failure = 0;
                         for (const auto each : collect->failures) {
                             if (each != 0) {
                                 failure = each;
                                 break;
                             }
                         }
                         collect->done(std::move(collect->results), failure);
                     }
                 });
    }
}

void Tell(AppLink& app, const std::string& service, const std::string& instance,
          std::uint16_t method, const Bytes& payload) {
    app.Call(service, instance, method, payload, [](std::uint8_t, Bytes) {});
}

}  // namespace tdia::dm
