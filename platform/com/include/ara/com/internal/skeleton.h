// Typed server side of generated interfaces: the skeleton base that owns the binding's port and
// offers it, and the method, event and field members of a skeleton.
#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include "ara/com/internal/codec.h"
#include "px/com/binding/binding.h"
#include "px/com/exceptions.h"
#include "px/com/types.h"
#include "qm/com/future.h"
#include "qm/com/runtime/instance_id.h"

namespace ara::com::internal::skeleton {

namespace detail {

// Answers a request from a future that is ready: 0 and the value, the application error's
// identifier and payload, or kHandlerFailed for any other exception.
template <class Output>
void Reply(qm::com::Future<Output> ready,
           const std::shared_ptr<px::com::binding::Responder>& responder) {
    namespace reply_code = px::com::someip::reply_code;
    serialization::Serializer out;
    try {
        if constexpr (std::is_void_v<Output>) {
            ready.get();
        } else {
            EncodeResult(out, ready.get());
        }
    } catch (const px::com::Application_error_exception& error) {
        serialization::Serializer payload;
        error.serialize(payload);
        responder->Reply(error.error(), payload.data());
        return;
    } catch (...) {
        responder->Reply(reply_code::kHandlerFailed, {});
        return;
    }
    responder->Reply(reply_code::kOk, out.data());
}

// Answers a request from the future a handler returned, once it is ready. A handler that
// answered at once is replied to on its own thread, without a continuation to keep.
template <class Output>
void Answer(qm::com::Future<Output> result,
            const std::shared_ptr<px::com::binding::Responder>& responder) {
    if (result.is_ready()) {
        Reply(std::move(result), responder);
        return;
    }
    result.then([responder](qm::com::Future<Output> ready) { Reply(std::move(ready), responder); });
}

void ReportHandlerFailure(const std::string& service, const char* method, const char* reason);

}  // namespace detail

// What every skeleton has, whatever its interface: its port, offered and withdrawn.
class SkeletonBase {
  public:
    // The instance is free for a new skeleton once this returns.
    virtual ~SkeletonBase() { m_port->Close(); }
    SkeletonBase(const SkeletonBase&) = delete;
    SkeletonBase& operator=(const SkeletonBase&) = delete;

    void OfferService() { m_port->Offer(); }
    void StopOfferService() { m_port->StopOffer(); }

  protected:
    explicit SkeletonBase(std::shared_ptr<px::com::binding::ServerPort> port)
        : m_port{std::move(port)} {}
    px::com::binding::ServerPort& Port() const noexcept { return *m_port; }

  private:
    std::shared_ptr<px::com::binding::ServerPort> m_port;
};

template <class Service>
class Skeleton : public SkeletonBase {
  public:
    // The generated interface this skeleton serves, for code written over skeleton types.
    using ServiceInterface = Service;

    Skeleton(const qm::com::runtime::Instance_id& instance,
             px::com::Method_call_processing_mode mode)
        : SkeletonBase{px::com::binding::ServerPort::Create(
              Service::service_id, instance.to_string(), Service::description_word, mode)} {}
};

// A method entry: decodes each call's arguments and forwards them to the handler.
template <class M, class Arguments = typename M::Arguments>
class Method;

template <class M, class... A>
class Method<M, std::tuple<A...>> {
  public:
    using Output = typename M::Output;
    using Handler = std::function<qm::com::Future<Output>(const A&...)>;

    Method(px::com::binding::ServerPort& port, Handler handler) {
        port.SetMethodHandler(
            M::method_id, [handler = std::move(handler), &port](
                              const std::uint8_t* payload, std::size_t size,
                              std::shared_ptr<px::com::binding::Responder> responder) {
                namespace reply_code = px::com::someip::reply_code;
                std::tuple<std::decay_t<A>...> arguments;
                try {
                    arguments = DecodeArguments<std::tuple<std::decay_t<A>...>>(payload, size);
                } catch (const std::exception& error) {
                    detail::ReportHandlerFailure(port.Service(), M::name, error.what());
                    responder->Reply(reply_code::kHandlerFailed, {});
                    return;
                }
                qm::com::Future<Output> result;
                try {
                    result = std::apply(handler, arguments);
                } catch (const std::exception& error) {
                    detail::ReportHandlerFailure(port.Service(), M::name, error.what());
                    responder->Reply(reply_code::kHandlerFailed, {});
                    return;
                } catch (...) {
                    detail::ReportHandlerFailure(port.Service(), M::name, "not an exception");
                    responder->Reply(reply_code::kHandlerFailed, {});
                    return;
                }
                if (!result.valid()) {
                    responder->Reply(reply_code::kHandlerFailed, {});
                    return;
                }
                detail::Answer(std::move(result), responder);
            });
    }
};

// An event of a skeleton.
template <class E>
class Event {
  public:
    explicit Event(px::com::binding::ServerPort& port) : m_port{port} {}

    void Send(const typename E::value_type& value) {
        serialization::Serializer out;
        EncodeResult(out, value);
        m_port.Notify(E::event_id, out.data());
    }

  private:
    px::com::binding::ServerPort& m_port;
};

// A field of a skeleton: Update stores and sends the value, Get answers it, Set (when the field
// has one) goes to the registered handler.
template <class F>
class Field {
  public:
    using FieldType = typename F::value_type;

    explicit Field(px::com::binding::ServerPort& port) : m_port{port} {
        port.DeclareField(F::notifier_id, F::Get::method_id);
    }

    void Update(const FieldType& value) {
        serialization::Serializer out;
        EncodeResult(out, value);
        m_port.SetFieldValue(F::notifier_id, out.take());
    }

    // Answers Get with a handler's result instead of the stored value.
    void RegisterGetHandler(std::function<qm::com::Future<FieldType>()> handler) {
        m_get = std::make_unique<Method<typename F::Get>>(m_port, std::move(handler));
    }

    template <class G = F>
    void RegisterSetHandler(std::function<qm::com::Future<FieldType>(const FieldType&)> handler) {
        m_set = std::make_unique<Method<typename G::Set>>(m_port, std::move(handler));
    }

  private:
    px::com::binding::ServerPort& m_port;
    std::unique_ptr<Method<typename F::Get>> m_get;
    std::shared_ptr<void> m_set;
};

}  // namespace ara::com::internal::skeleton
