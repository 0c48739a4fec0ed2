#include "control.h"

#include <stdexcept>

#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"

namespace px::com::binding::internal::control {

namespace {

namespace ser = someip::serialization;

std::vector<std::uint8_t> Framed(Kind kind, const std::vector<std::uint8_t>& payload) {
    someip::MessageHeader header;
    header.service_id = kControlService;
    header.method_id = kind;
    header.message_type = someip::MessageType::kRequestNoReturn;
    return someip::EncodeMessage(header, payload);
}

struct Encoder {
    std::vector<std::uint8_t> operator()(const Hello& hello) const {
        return Framed(kHello, ser::encode(hello.pid));
    }
    std::vector<std::uint8_t> operator()(const Offer& offer) const {
        return Framed(kOffer, ser::encode(offer.number, offer.descriptionWord, offer.service,
                                          offer.instance));
    }
    std::vector<std::uint8_t> operator()(const StopOffer& stop) const {
        return Framed(kStopOffer, ser::encode(stop.number));
    }
    std::vector<std::uint8_t> operator()(const Subscription& change) const {
        return Framed(change.subscribe ? kSubscribe : kUnsubscribe,
                      ser::encode(change.number, change.eventId, change.clientId));
    }
    std::vector<std::uint8_t> operator()(const Subscribed& done) const {
        return Framed(kSubscribed, ser::encode(done.number, done.eventId, done.clientId));
    }
};

}  // namespace

std::vector<std::uint8_t> Encode(const Message& message) {
    return std::visit(Encoder{}, message);
}

Message Decode(std::uint16_t kind, const std::uint8_t* payload, std::size_t size) {
    ser::Deserializer in{payload, size};
    switch (kind) {
        case kHello:
            return Hello{in.read_u32()};
        case kOffer: {
            Offer offer;
            ser::deserialize(in, offer.number);
            ser::deserialize(in, offer.descriptionWord);
            ser::deserialize(in, offer.service);
            ser::deserialize(in, offer.instance);
            return offer;
        }
        case kStopOffer:
            return StopOffer{in.read_u16()};
        case kSubscribe:
        case kUnsubscribe: {
            Subscription change;
            change.subscribe = kind == kSubscribe;
            change.number = in.read_u16();
            change.eventId = in.read_u16();
            change.clientId = in.read_u16();
            return change;
        }
        case kSubscribed: {
            Subscribed done;
            done.number = in.read_u16();
            done.eventId = in.read_u16();
            done.clientId = in.read_u16();
            return done;
        }
        default:
            throw std::invalid_argument("unknown control message " + std::to_string(kind));
    }
}

}  // namespace px::com::binding::internal::control
