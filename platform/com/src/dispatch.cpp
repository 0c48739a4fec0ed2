// What a connection brings once its peer is known: requests for this process's instances,
// replies and notifications for its clients, and the transport's own messages.
#include "transport_impl.h"

#include <exception>
#include <stdexcept>

#include "registry.h"

namespace px::com::binding::internal {

using someip::MessageHeader;
using someip::MessageType;

void Transport::Impl::OnMessage(const std::shared_ptr<Connection>& connection,
                                const std::uint8_t* data, std::size_t size, HereRequest& here) {
    MessageHeader header;
    try {
        header = someip::DecodeHeader(data, size);
    } catch (const std::exception& error) {
        connection->Close(std::string{"malformed message: "} + error.what());
        return;
    }
    if (header.service_id == kControlService) {
        control::Message message;
        try {
            message = control::Decode(header.method_id, data + someip::kHeaderSize,
                                      size - someip::kHeaderSize);
        } catch (const std::invalid_argument& error) {
            connection->Close(error.what());
            return;
        } catch (const std::exception& error) {
            connection->Close(std::string{"malformed control message: "} + error.what());
            return;
        }
        OnControl(connection, message);
        return;
    }
    if (!connection->HelloSeen()) {
        connection->Close("a message before the peer said who it is");
        return;
    }
    if (connection->TheRole() == Role::kAccepted) {
        if (header.message_type == MessageType::kRequest) {
            OnRequest(connection, header, data, size, here);
        }
        // Nothing else is for this side: it sends no requests on this connection.
        return;
    }
    if (header.message_type == MessageType::kRequest) {
        connection->Close("a request on a connection this process opened");
        return;
    }
    if (header.message_type == MessageType::kResponse ||
        header.message_type == MessageType::kError) {
        connection->ReplyCame();
    }
    if (const auto peer = connection->ThePeer()) {
        if (const auto client = peer->LocalClient(header.client_id)) {
            client->OnMessage(data, size);
        }
    }
}

// A request read on the server pool runs on the thread that read it; the one before it, if any,
// goes to the pool.
void Transport::Impl::OnRequest(const std::shared_ptr<Connection>& connection,
                                const MessageHeader& header, const std::uint8_t* data,
                                std::size_t size, HereRequest& here) {
    auto& route = connection->Route();
    if (!route.from || route.clientId != header.client_id) {
        const auto session = connection->TheSession();
        if (!session) {
            return;
        }
        route.from = session->Client(header.client_id);
        route.clientId = header.client_id;
    }
    auto from = route.from;
    std::shared_ptr<ServerPort> port;
    if (route.service == header.service_id) {
        port = route.port.lock();
    }
    if (!port) {
        port = FindServerPort(header.service_id);
        route.service = header.service_id;
        route.port = port;
    }
    if (!port) {
        // No such instance here (any more): the caller must not wait.
        MessageHeader reply = header;
        reply.message_type = MessageType::kError;
        reply.return_code = someip::reply_code::kServiceNotAvailable;
        connection->Send(someip::EncodeMessage(reply, {}));
        return;
    }
    if (here.port) {
        here.port->HandleRequest(here.data, here.size, here.from);
    }
    here.port = std::move(port);
    here.from = std::move(from);
    here.data = data;
    here.size = size;
}

void Transport::Impl::OnControl(const std::shared_ptr<Connection>& connection,
                                const control::Message& message) {
    if (const auto* hello = std::get_if<control::Hello>(&message)) {
        OnHello(connection, hello->pid);
        return;
    }
    if (!connection->HelloSeen()) {
        connection->Close("a message before the peer said who it is");
        return;
    }
    const bool opened = connection->TheRole() == Role::kOpened;
    if (const auto* offer = std::get_if<control::Offer>(&message)) {
        if (!opened) {
            connection->Close("an offer on a connection the peer opened");
            return;
        }
        OnOffer(connection, *offer);
    } else if (const auto* stop = std::get_if<control::StopOffer>(&message)) {
        if (!opened) {
            connection->Close("a withdrawal on a connection the peer opened");
            return;
        }
        OnStopOffer(connection, stop->number);
    } else if (const auto* change = std::get_if<control::Subscription>(&message)) {
        if (opened) {
            connection->Close("a subscription on a connection this process opened");
            return;
        }
        OnSubscription(connection, *change);
    } else if (const auto* done = std::get_if<control::Subscribed>(&message)) {
        if (!opened) {
            connection->Close("an acknowledged subscription on a connection the peer opened");
            return;
        }
        const auto peer = connection->ThePeer();
        if (const auto client = peer ? peer->LocalClient(done->clientId) : nullptr) {
            client->OnSubscribed(done->number, done->eventId);
        }
    }
}

void Transport::Impl::OnOffer(const std::shared_ptr<Connection>& connection,
                              const control::Offer& offer) {
    const auto peer = connection->ThePeer();
    if (!peer) {
        return;
    }
    if (const auto previous = peer->TakeOffer(offer.number)) {
        previous->Lost();
        registry.Remove(previous->Service(), previous);
    }
    auto endpoint = peer->AddOffer(offer.number, offer.service);
    if (!endpoint) {
        connection->Close("more than " + std::to_string(kMaxOffersPerPeer) + " offers");
        return;
    }
    registry.Add(offer.service, Offer{offer.instance, std::move(endpoint)});
    Trace("remote offer", {{"service", offer.service},
                           {"instance", offer.instance},
                           {"pid", std::to_string(peer->Pid())}});
}

void Transport::Impl::OnStopOffer(const std::shared_ptr<Connection>& connection,
                                  std::uint16_t number) {
    const auto peer = connection->ThePeer();
    if (!peer) {
        return;
    }
    if (const auto endpoint = peer->TakeOffer(number)) {
        endpoint->Lost();
        registry.Remove(endpoint->Service(), endpoint);
        Trace("remote withdrawal",
              {{"service", endpoint->Service()}, {"pid", std::to_string(peer->Pid())}});
    }
}

void Transport::Impl::OnSubscription(const std::shared_ptr<Connection>& connection,
                                     const control::Subscription& change) {
    const auto session = connection->TheSession();
    const auto port = FindServerPort(change.number);
    if (!session || !port) {
        return;
    }
    if (!change.subscribe) {
        // A client that never subscribed is not made for its unsubscription.
        auto client = session->RemoveSubscription(change.number, change.eventId, change.clientId);
        if (!client) {
            client = session->Known(change.clientId);
        }
        if (client) {
            port->RemoveSubscriber(change.eventId, *client);
        }
        return;
    }
    const auto client = session->Client(change.clientId);
    if (!session->AddSubscription(change.number, change.eventId, client)) {
        connection->Close("more than " + std::to_string(kMaxSubscriptionsPerConnection) +
                          " subscriptions");
        return;
    }
    port->AddSubscriber(change.eventId, client);
}

}  // namespace px::com::binding::internal
