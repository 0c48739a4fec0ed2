// A peer process to look at a running application from outside:
//   tdia-peer list                       the services offered now
//   tdia-peer read <did>                 Read of a data identifier, e.g. "read f1b4"
//   tdia-peer call <service> <instance> <method id> [hex bytes]
//                                        any method, with the request payload given in hex
// It uses the same runtime directory as the application (TDIA_COM_DIR, see the README).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        text += digits;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

Bytes FromHex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (std::size_t index = 0; index + 1 < digits.size(); index += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoul(digits.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

int Call(const std::string& service, const std::string& instance, std::uint16_t method,
         const Bytes& payload) {
    const auto offers = px::com::binding::Find(service, instance);
    if (offers.empty()) {
        std::cerr << "not offered: " << service << " instance " << instance << "\n";
        return 1;
    }
    const px::com::Handle_type handle{service, qm::com::runtime::Instance_id{instance},
                                      offers.front().endpoint};
    const auto reply = tdia::test::CallRaw(handle, 0, method, payload);
    std::printf("reply code 0x%02x, %zu payload bytes: %s\n", reply.code, reply.payload.size(),
                Hex(reply.payload).c_str());
    return reply.code == 0 ? 0 : 2;
}

int Usage() {
    std::cerr << "usage: tdia-peer list | read <did> | call <service> <instance> <method id> "
                 "[hex bytes]\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command{argv[1]};
    px::com::runtime::Component_singleton runtime{false, ""};
    // The application announces its offers once this process has said hello.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    if (command == "list") {
        for (const auto& offer : px::com::binding::ListOffers()) {
            std::cout << offer.first << " instance " << offer.second.instance << "\n";
        }
        return 0;
    }
    if (command == "read" && argc == 3) {
        std::string did{argv[2]};
        for (auto& c : did) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const std::string prefix = "zul::services::diag::d_" + did + "::";
        for (const auto& offer : px::com::binding::ListOffers()) {
            if (offer.first.rfind(prefix, 0) == 0) {
                return Call(offer.first, offer.second.instance, 1, tdia::test::MetaOnlyRequest());
            }
        }
        std::cerr << "no data identifier " << argv[2] << " is offered\n";
        return 1;
    }
    if (command == "call" && (argc == 5 || argc == 6)) {
        return Call(argv[2], argv[3], static_cast<std::uint16_t>(std::stoul(argv[4])),
                    argc == 6 ? FromHex(argv[5]) : Bytes{});
    }
    return Usage();
}
