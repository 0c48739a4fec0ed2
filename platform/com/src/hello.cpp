// Who is at the other end of a connection: the socket's credentials when it is adopted, then the
// peer's hello, after which a peer that connected learns this process's offers.
#include "transport_impl.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

namespace px::com::binding::internal {

namespace asio = boost::asio;
using namespace transport;

// Only the owner's user may connect; the process at the other end is known by the socket's
// credentials, never by what it says.
void Transport::Impl::Adopt(Socket socket, Role role, std::uint32_t expectedPid) {
    const auto credentials = CredentialsOf(socket.native_handle());
    std::string refusal;
    if (!credentials.known || credentials.uid != ::geteuid()) {
        DropLine("peer refused", {{"reason", "another user"},
                                  {"uid", std::to_string(static_cast<uid_t>(credentials.uid))}});
        refusal = "another user";
    } else if (role == Role::kOpened &&
               static_cast<std::uint32_t>(credentials.pid) != expectedPid) {
        DropLine("peer refused", {{"reason", "the socket of a process is held by another one"},
                                  {"socket", SocketName(directory, expectedPid)},
                                  {"pid", std::to_string(credentials.pid)}});
        refusal = "another process";
    }
    if (!refusal.empty()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        if (role == Role::kOpened) {
            std::lock_guard<std::mutex> lock{mutex};
            peers.erase(expectedPid);
        }
        return;
    }
    const bool opened = role == Role::kOpened;
    auto connection = std::make_shared<Connection>(
        weak_from_this(), std::move(socket), role, credentials,
        opened ? replies.Pool() : pools.server, opened ? &replies : nullptr);
    {
        std::lock_guard<std::mutex> lock{mutex};
        if (stopping) {
            // Stop closes the connections there are: this one goes with its socket now.
            return;
        }
        connections.insert(connection);
        if (role == Role::kOpened) {
            auto& peer = peers[expectedPid];
            if (!peer) {
                peer = std::make_shared<Peer>(expectedPid);
            }
            peer->SetConnection(connection);
            connection->SetPeer(peer);
        }
    }
    connection->Send(control::Encode(control::Hello{self}));
    connection->StartReading();
}

// The process at the other end is the one the socket's credentials name; a hello that names
// another cannot take that process's place.
void Transport::Impl::OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid) {
    if (connection->HelloSeen()) {
        connection->Close("a second hello");
        return;
    }
    const auto actual = static_cast<std::uint32_t>(connection->Credentials().pid);
    if (pid != actual) {
        connection->Close("a hello claiming process " + std::to_string(pid) + " from process " +
                          std::to_string(actual));
        return;
    }
    if (pid == self) {
        connection->Close("a connection to itself");
        return;
    }
    connection->SaidHello();
    if (connection->TheRole() == Role::kOpened) {
        // The peer announces its offers on this connection now.
        return;
    }
    auto session = std::make_shared<Session>(connection, pid);
    connection->SetSession(session);
    {
        // Offers go out under the lock, so that no withdrawal can overtake them. What the other
        // peers still have to learn goes out first: the new one learns it with the offers.
        std::lock_guard<std::mutex> lock{mutex};
        SendAnnouncementsLocked();
        sessions.insert(session);
        std::vector<std::pair<std::uint16_t, const LocalOffer*>> inOrder;
        for (const auto& offer : localOffers) {
            inOrder.emplace_back(offer.first, &offer.second);
        }
        std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
            return a.second->sequence < b.second->sequence;
        });
        Bytes all;
        for (const auto& offer : inOrder) {
            const auto message = OfferMessage(offer.first, *offer.second);
            all.insert(all.end(), message.begin(), message.end());
        }
        if (!all.empty()) {
            connection->Send(all);
        }
    }
    // The peer's own offers come over a connection of this process to it.
    asio::post(io, [this, pid] { ConnectTo(pid); });
}

}  // namespace px::com::binding::internal
