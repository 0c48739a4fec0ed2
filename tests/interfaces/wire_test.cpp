// A provided data identifier on the wire: the bytes a Diagnostic Manager sends and receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "ara/log/capture.h"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"

namespace {

using namespace std::chrono_literals;
using Interface = zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;
using Proxy =
    zul::services::diag::d_f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy;
using px::dm::types::MetaInfoType;
using px::dm::types::UDSResponseCodeType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace reply_code = px::com::someip::reply_code;

// Chooses per test how Read answers: with a filled output, by setting a UDSServiceFailed exception
// on its promise, or by throwing out of the handler itself.
enum class Answer { kValue, kRefuse, kThrow };

class TechnicalSpecificationsVersion : public zul::services::diag::d_f1b4::skeleton::
                                           DataIdentifier_TechnicalSpecificationsVersionSkeleton {
  public:
    TechnicalSpecificationsVersion()
        : DataIdentifier_TechnicalSpecificationsVersionSkeleton{
              qm::com::runtime::Instance_id{Interface::default_instance},
              px::com::Method_call_processing_mode::kEvent} {}

    // Loaded once per Read; a test sets it before the call whose answer it checks and may change
    // it between calls.
    std::atomic<Answer> answer{Answer::kValue};

    qm::com::Future<void> Cancel(const MetaInfoType&) override {
        return qm::com::MakeReadyFuture();
    }

    qm::com::Future<Interface::Read::Output> Read(const MetaInfoType&) override {
        qm::com::Promise<Interface::Read::Output> promise;
        switch (answer.load()) {
            case Answer::kValue: {
                Interface::Read::Output output;
                std::uint8_t next = 1;
                // Gives each byte member 1, 2, 3 and so on in member order, so the 26 members
                // carry 1 to 26 and dataElement26 holds 26.
                output.for_each_member([&next](std::uint8_t& member) { member = next++; });
                promise.set_value(output);
                break;
            }
            case Answer::kRefuse:
                // The exception goes into the future, not out of Read, and reaches the wire as
                // error code 2 with a single payload byte, checked as 0x31 in the refusal test.
                promise.set_exception(
                    Interface::UDSServiceFailed{UDSResponseCodeType::kRequestOutOfRange});
                break;
            case Answer::kThrow:
                // Throws out of Read before any future exists; the call is then answered
                // kHandlerFailed with no payload.
                throw std::runtime_error("the store went away");
        }
        return promise.get_future();
    }
};

// A reply as received on the port: its reply code and a copy of its payload bytes.
struct Reply {
    std::uint8_t code;
    std::vector<std::uint8_t> payload;
};

class WireTest : public ::testing::Test {
  protected:
    // The service is offered before FindService, which must then return exactly one handle; the
    // port talks to that handle's endpoint with the interface's description word.
    WireTest() {
        m_service.OfferService();
        const auto handles = Proxy::FindService(qm::com::runtime::Instance_id{"1"});
        EXPECT_EQ(handles.size(), 1U);
        // The handle is kept so that tests can build proxies on the same instance.
        m_handle = std::make_unique<px::com::Handle_type>(handles.front());
        m_port =
            px::com::binding::ClientPort::Create(m_handle->Endpoint(), Interface::description_word);
    }

    // Sends raw payload bytes to a method and returns the raw reply.
    Reply Call(std::uint16_t methodId, const std::vector<std::uint8_t>& payload) {
        // The callback fulfils the promise with a copy of the size bytes at data; the wait is
        // bounded to 5 s and a reply that comes later is recorded as a failure.
        std::promise<Reply> reply;
        m_port->Call(methodId, payload,
                     [&reply](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
                         reply.set_value(Reply{code, std::vector<std::uint8_t>(data, data + size)});
                     });
        auto future = reply.get_future();
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }

    // The encoding of an empty MetaInfoType, the request payload that Read and Cancel receive in
    // these tests.
    static std::vector<std::uint8_t> EmptyMeta() {
        return px::com::someip::serialization::encode(MetaInfoType{});
    }

    // Declared before the skeleton, so the log capture and the runtime are built before it and
    // destroyed after it.
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    TechnicalSpecificationsVersion m_service;
    std::unique_ptr<px::com::Handle_type> m_handle;
    std::shared_ptr<px::com::binding::ClientPort> m_port;
};

TEST_F(WireTest, ASuccessfulReadAnswersTheTwentySixBytes) {
    const auto reply = Call(Interface::Read::method_id, EmptyMeta());
    EXPECT_EQ(reply.code, reply_code::kOk);
    // The payload is the bytes 1 to 26 exactly as Read fills them, with nothing in front of them.
    std::vector<std::uint8_t> expected(26);
    for (std::size_t index = 0; index < expected.size(); ++index) {
        expected[index] = static_cast<std::uint8_t>(index + 1);
    }
    EXPECT_EQ(reply.payload, expected);
}

TEST_F(WireTest, ARefusalAnswersErrorTwoWithTheCodeAndIsRebuiltByTheClient) {
    m_service.answer = Answer::kRefuse;
    const auto reply = Call(Interface::Read::method_id, EmptyMeta());
    EXPECT_EQ(reply.code, 2);
    EXPECT_THAT(reply.payload, ElementsAre(0x31));

    // Rebuilds the exception from the raw code and payload alone; its what() names the interface,
    // the error and the code 2.
    const auto rebuilt =
        Interface::Read::GetApplicationErrorExceptionPtr(reply.code, reply.payload);
    ASSERT_TRUE(rebuilt);
    try {
        std::rethrow_exception(rebuilt);
    } catch (const Interface::UDSServiceFailed& error) {
        EXPECT_EQ(error.code(), UDSResponseCodeType::kRequestOutOfRange);
        EXPECT_STREQ(error.what(),
                     "DataIdentifier_TechnicalSpecificationsVersion::UDSServiceFailed::2");
    }

    // The same refusal through a proxy, this time with non-empty meta information: the rebuilt
    // exception is thrown by get().
    Proxy proxy{*m_handle};
    try {
        proxy.Read(MetaInfoType{{"source", "tester"}}).get();
        ADD_FAILURE() << "the refusal did not reach the proxy's caller";
    } catch (const Interface::UDSServiceFailed& error) {
        EXPECT_EQ(error.code(), UDSResponseCodeType::kRequestOutOfRange);
    }
}

TEST_F(WireTest, AHandlerThatThrowsIsAnswered0x80AndTheServiceStaysOffered) {
    m_service.answer = Answer::kThrow;
    const auto reply = Call(Interface::Read::method_id, EmptyMeta());
    EXPECT_EQ(reply.code, reply_code::kHandlerFailed);
    EXPECT_THAT(reply.payload, IsEmpty());

    // After the failed call the instance is still found, and a later Read through a proxy answers
    // normally.
    EXPECT_EQ(Proxy::FindService(qm::com::runtime::Instance_id{"1"}).size(), 1U);
    m_service.answer = Answer::kValue;
    EXPECT_EQ(Proxy{*m_handle}.Read(MetaInfoType{}).get().dataElement26, 26);
}

TEST_F(WireTest, ARequestWhoseMetaInformationDoesNotDecodeIsAnswered0x80) {
    // A map claiming 16 bytes where only 2 follow.
    const auto reply = Call(Interface::Read::method_id, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00});
    EXPECT_EQ(reply.code, reply_code::kHandlerFailed);
    EXPECT_THAT(reply.payload, IsEmpty());
}

TEST_F(WireTest, CancelAnswersAnEmptyPayloadAndAnUnknownMethodATransportFailure) {
    const auto cancel = Call(Interface::Cancel::method_id, EmptyMeta());
    EXPECT_EQ(cancel.code, reply_code::kOk);
    EXPECT_THAT(cancel.payload, IsEmpty());
    // Method id 7 belongs to neither call of this interface, so the transport answers
    // kUnknownMethod.
    EXPECT_EQ(Call(7, EmptyMeta()).code, reply_code::kUnknownMethod);
}

}  // namespace
