// The deployment file: what it puts on the network, the identifiers it derives, and the one line
// a file that cannot be used ends the start with.
#include <gtest/gtest.h>

#include <string>

#include "px/com/network/deployment.h"

namespace {

using px::com::network::Deployment;
using px::com::network::DeploymentError;
using px::com::network::ParseDeployment;
using px::com::network::Protocol;

// Every key given explicitly is read back as written. Numbers are accepted either as JSON numbers
// or as hex strings, as service_id "0x1234" and instance_id 7 show.
TEST(Deployment, EntriesOnTheNetworkCarryTheirIdentifiers) {
    const Deployment deployment = ParseDeployment(R"({
      "unicast": "10.0.5.1",
      "service_discovery": {"multicast": "224.0.0.17", "port": 30491, "ttl": 2},
      "routing_manager": "router", "diagnosis_address": 1, "max_tcp_message": 8192,
      "services": [
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "service_id": "0x1234", "instance_id": 7, "protocol": "tcp",
         "address": "10.0.5.2", "port": 30501, "methods": {"0": "0x0010", "16": 0},
         "call_timeout_ms": 250,
         "events": {"0": {"event_id": "0x8123", "eventgroup_id": 9, "field": false}}},
        {"interface": "qm::ap::statemanager::StateManagement", "instance": "1",
         "binding": "local"}
      ]})");
    EXPECT_EQ(deployment.unicast, "10.0.5.1");
    EXPECT_EQ(deployment.sdMulticast, "224.0.0.17");
    EXPECT_EQ(deployment.sdPort, 30491);
    EXPECT_EQ(deployment.sdTtl, 2U);
    EXPECT_EQ(deployment.routingManager, "router");
    EXPECT_EQ(deployment.DiagnosisAddress(), 0x01);
    EXPECT_EQ(deployment.maxTcpMessage, 8192U);
    const auto* immobilizer = deployment.Find("zul::services::immobilizer::Immobilizer", "1");
    ASSERT_NE(immobilizer, nullptr);
    // An explicit call_timeout_ms of 250 replaces the default, which for TCP is 0, as the next
    // test shows.
    EXPECT_EQ(immobilizer->callTimeoutMs, 250U);
    EXPECT_EQ(immobilizer->serviceId, 0x1234);
    EXPECT_EQ(immobilizer->instanceId, 7);
    EXPECT_EQ(immobilizer->protocol, Protocol::kTcp);
    EXPECT_EQ(immobilizer->port, 30501);
    EXPECT_EQ(immobilizer->address, "10.0.5.2");
    // methods maps local ids to network ids: local 0 goes out as 0x0010 and local 16 as 0, and
    // LocalMethod inverts that mapping.
    EXPECT_EQ(immobilizer->NetworkMethod(0), 0x0010);
    EXPECT_EQ(immobilizer->LocalMethod(0x0010), 0);
    // Methods 0 and 16 swapped.
    EXPECT_EQ(immobilizer->LocalMethod(0), 16);
    // Local method 1 is not listed, so it keeps its own number on the network.
    EXPECT_EQ(immobilizer->NetworkMethod(1), 1);
    EXPECT_EQ(immobilizer->NetworkEvent(0).eventId, 0x8123);
    EXPECT_EQ(immobilizer->NetworkEvent(0).eventgroupId, 9);
    EXPECT_FALSE(immobilizer->NetworkEvent(0).field);
    EXPECT_EQ(immobilizer->LocalEvent(0x8123), 0);
    // Event 2 derives 0x8002 in the next test, but event 0 is given 0x8123 here, so no local event
    // maps back to 0x8000 and the optional is empty.
    EXPECT_FALSE(immobilizer->LocalEvent(0x8000).has_value());
    // Local entries and interfaces not listed stay with the local transport.
    EXPECT_EQ(deployment.Find("qm::ap::statemanager::StateManagement", "1"), nullptr);
    // Only instance "1" is listed, so a second instance of the same interface is not found.
    EXPECT_EQ(deployment.Find("zul::services::immobilizer::Immobilizer", "2"), nullptr);
    // True because one entry uses the someip binding.
    EXPECT_TRUE(deployment.AnyOnNetwork());
}

// With only interface, instance, binding and port given, the remaining identifiers are derived
// from the names or set to defaults.
TEST(Deployment, IdentifiersLeftOutAreDerived) {
    const Deployment deployment = ParseDeployment(R"({
      "unicast": "fd00::1",
      "services": [
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "port": 30501},
        {"interface": "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
         "instance": "40979", "binding": "someip", "port": 30502}
      ]})");
    const auto* immobilizer = deployment.Find("zul::services::immobilizer::Immobilizer", "1");
    ASSERT_NE(immobilizer, nullptr);
    // Derived from the interface name by DefaultServiceId. The example files are checked below for
    // this same value.
    EXPECT_EQ(immobilizer->serviceId, 0x4EA1);
    // A numeric instance string becomes the instance id: "1" gives 1 here and "40979" gives 40979
    // below. A non-numeric instance needs instance_id, as a case in the bad-files test shows.
    EXPECT_EQ(immobilizer->instanceId, 1);
    EXPECT_EQ(immobilizer->majorVersion, 1);
    // Without protocol the entry uses UDP, which also brings the 5000 ms call timeout checked
    // further down.
    EXPECT_EQ(immobilizer->protocol, Protocol::kUdp);
    EXPECT_EQ(immobilizer->NetworkMethod(3), 3);
    // Event 2, left out of the file, gets event id 0x8002 and eventgroup 3 and is a field.
    // LocalEvent maps 0x8002 back to 2.
    EXPECT_EQ(immobilizer->NetworkEvent(2).eventId, 0x8002);
    EXPECT_EQ(immobilizer->NetworkEvent(2).eventgroupId, 3);
    EXPECT_TRUE(immobilizer->NetworkEvent(2).field);
    EXPECT_EQ(immobilizer->LocalEvent(0x8002), 2);
    const auto* did =
        deployment.Find("zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification", "40979");
    ASSERT_NE(did, nullptr);
    EXPECT_EQ(did->serviceId, 0x5D5B);
    EXPECT_EQ(did->instanceId, 40979);
    // A call over UDP waits 5 s for its answer, over TCP until the instance is lost.
    EXPECT_EQ(immobilizer->callTimeoutMs, 5000U);
    const auto tcp = ParseDeployment(R"({"unicast": "10.0.0.1", "services": [
        {"interface": "a::B", "instance": "1", "binding": "someip", "protocol": "tcp",
         "port": 1}]})");
    // TCP with no call_timeout_ms gives 0, the wait-until-lost case of the comment above.
    EXPECT_EQ(tcp.services.at(0).callTimeoutMs, 0U);
    // The defaults of the stack.
    EXPECT_EQ(deployment.maxTcpMessage, 65536U);
    EXPECT_EQ(deployment.sdMulticast, "224.244.224.245");
    EXPECT_EQ(deployment.sdPort, 30490);
    // Without a routing_manager key the name stays empty.
    EXPECT_TRUE(deployment.routingManager.empty());
    // The last byte of the unicast address fd00::1.
    EXPECT_EQ(deployment.DiagnosisAddress(), 0x01);
    EXPECT_EQ(ParseDeployment(R"({"unicast": "10.0.0.20"})").DiagnosisAddress(), 0x14);
    // An address ending in byte 0 still yields 0x01, so a zero last byte is never used as the
    // diagnosis address.
    EXPECT_EQ(ParseDeployment(R"({"unicast": "10.0.0.0"})").DiagnosisAddress(), 0x01);
}

// An empty object has no entries, and an entry with binding local keeps AnyOnNetwork false too.
TEST(Deployment, AFileWithoutNetworkEntriesPutsNothingOnTheNetwork) {
    EXPECT_FALSE(ParseDeployment("{}").AnyOnNetwork());
    EXPECT_FALSE(ParseDeployment(R"({"services": [{"interface": "a::B", "instance": "1",
                                    "binding": "local"}]})")
                     .AnyOnNetwork());
}

// Each bad file ends the start with one line that names the entry and the fault.
TEST(Deployment, BadFilesAreRefusedWithTheEntryAndTheFault) {
    // Each case appends one or two entries to head and closes the array and the object with "]}".
    const std::string head = R"({"unicast": "10.0.0.1", "services": [)";
    // A minimal entry the parser accepts. It serves as a valid first entry so that faults in
    // services[1] are reached, and it is listed twice to test duplicates.
    const std::string ok =
        R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 30501})";
    // file is the whole input and line is the expected start of what(). Only a prefix is compared,
    // so the parser's detail after "not JSON: " may vary.
    const struct {
        std::string file;
        std::string line;
    } cases[] = {
        {"[1, 2]", "top level: the file: must be an object"},
        {"{\"unicast\": \"10.0.0.1\"", "not JSON: "},
        {R"({"unicast": 22E2222222222222247430000000000})", "not JSON: "},
        {R"({"unicats": "10.0.0.1"})", "top level: unknown key \"unicats\""},
        {R"({"unicast": "10.0.0.300"})",
         "top level: unicast: \"10.0.0.300\" is not an IPv4 or IPv6 address"},
        // A key after a good address is named as itself.
        {R"({"unicast": "10.0.0.1", "netmask": "255.255.0"})",
         "top level: netmask: \"255.255.0\" is not an IPv4 or IPv6 address"},
        // Line breaks from the file stay escaped: the fault is still one line.
        {R"({"unicast\n": "10.0.0.1"})", "top level: unknown key \"unicast\\n\""},
        {R"({"service_discovery": {"port": 0}})",
         "service_discovery: port: must be a number from 0x1 to 0xFFFF"},
        {R"({"services": {}})", "top level: services: must be an array"},
        {R"({"max_tcp_message": 255})",
         "top level: max_tcp_message: must be a number from 0x100 to 0x100000"},
        {R"({"max_tcp_message": "0x100001"})",
         "top level: max_tcp_message: must be a number from 0x100 to 0x100000"},
        {R"({"local_network": "../x"})",
         "top level: local_network: only letters, digits, '-' and '_'"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "dds"}]})",
         "services[0] (a::B instance \"1\"): binding: \"dds\" is neither \"local\" nor "
         "\"someip\""},
        {head + R"({"instance": "1", "binding": "someip", "port": 1}]})",
         "services[0]: interface: missing"},
        {head + R"({"interface": "a::B\r\nx", "instance": "1\n", "binding": "local",
           "port": 1}]})",
         "services[0] (a::B\\r\\nx instance \"1\\n\"): unknown key \"port\""},
        {head + ok + R"(, {"interface": "a::C", "instance": "*", "binding": "local"}]})",
         "services[1] (a::C instance \"*\"): instance: must name one instance, not \"*\""},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip"}]})",
         "services[0] (a::B instance \"1\"): port: missing"},
        {head + R"({"interface": "a::B", "instance": "main", "binding": "someip", "port": 1}]})",
         "services[0] (a::B instance \"main\"): instance_id: missing, and the instance \"main\" "
         "is not a number from 1 to 65534"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "service_id": "0xFFFF"}]})",
         "services[0] (a::B instance \"1\"): service_id: must be a number from 0x1 to 0xFFFD"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "address": "ecu"}]})",
         "services[0] (a::B instance \"1\"): address: \"ecu\" is not an IPv4 or IPv6 address"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 70000}]})",
         "services[0] (a::B instance \"1\"): port: must be a number from 0x1 to 0xFFFF"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "protocol": "sctp"}]})",
         "services[0] (a::B instance \"1\"): protocol: \"sctp\" is neither \"udp\" nor \"tcp\""},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "call_timeout_ms": 3600001}]})",
         "services[0] (a::B instance \"1\"): call_timeout_ms: must be a number from 0x0 to "
         "0x36EE80"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "methods": {"0": 5, "1": 5}}]})",
         "services[0] (a::B instance \"1\"): methods: two methods share the identifier 5"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "events": {"0": {"event_id": "0x0001"}}}]})",
         "services[0] (a::B instance \"1\"): events: 0: event_id: must be a number from 0x8000 "
         "to 0xFFFE"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "someip", "port": 1,
           "events": {"0": {"event_id": "0x8005"}, "1": {"event_id": "0x8005"}}}]})",
         "services[0] (a::B instance \"1\"): events: two events share the identifier 32773"},
        {head + R"({"interface": "a::B", "instance": "1", "binding": "local", "port": 1}]})",
         "services[0] (a::B instance \"1\"): unknown key \"port\""},
        {head + ok + "," + ok + "]}",
         "services[1] (a::B instance \"1\"): the interface and instance are listed before"},
        {head + ok + R"(, {"interface": "a::C", "instance": "1", "binding": "someip",
           "port": 2, "service_id": "0x924B"}]})",
         "services[1] (a::C instance \"1\"): service_id 0x924B instance_id 0x1 is used by "
         "another entry"},
        {R"({"services": [)" + ok + "]}",
         "services[0] (a::B instance \"1\"): on the network, but the file names no \"unicast\" "
         "address"},
    };
    // Each file must throw DeploymentError. A return adds an "accepted" failure, and any other
    // exception escapes the loop and fails the test.
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.file);
        try {
            ParseDeployment(bad.file);
            ADD_FAILURE() << "accepted";
        } catch (const DeploymentError& error) {
            const std::string what = error.what();
            // rfind with position 0 can only match at the very start, so this checks that what()
            // begins with the expected line.
            EXPECT_EQ(what.rfind(bad.line, 0), 0U) << what;
            // Line breaks in keys, interfaces or instances must come out escaped, so the message
            // stays a single line.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// EXPECT_STREQ compares the whole text, so the message must name the path exactly as given and add
// nothing after "cannot be read".
TEST(Deployment, AFileThatCannotBeReadIsNamed) {
    try {
        px::com::network::LoadDeployment("/nonexistent/deployment.json");
        ADD_FAILURE() << "accepted";
    } catch (const DeploymentError& error) {
        EXPECT_STREQ(error.what(), "deployment file /nonexistent/deployment.json: cannot be read");
    }
}

// DefaultServiceId takes only the interface name, so the same name gives the same id in every
// file. Even a one-letter name gets an id.
TEST(Deployment, DerivedServiceIdentifiersFollowFromTheNameAlone) {
    EXPECT_EQ(px::com::network::DefaultServiceId("zul::services::clampcontrol::ClampControl"),
              0xF68D);
    EXPECT_EQ(px::com::network::DefaultServiceId("a"), 0xCD20);
}

}  // namespace

namespace {

// The example files put the vehicle services on the network on the ports they list, and keep the
// platform's services local.
TEST(Deployment, TheExampleFilesAreUsable) {
    // Loads each example file from the TDIA_EXAMPLE_DIR directory. A DeploymentError thrown here
    // escapes and fails the test.
    for (const char* file : {"application.json", "vehicle-ecu.json"}) {
        SCOPED_TRACE(file);
        const Deployment deployment =
            px::com::network::LoadDeployment(std::string{TDIA_EXAMPLE_DIR} + "/" + file);
        const auto* immobilizer = deployment.Find("zul::services::immobilizer::Immobilizer", "1");
        ASSERT_NE(immobilizer, nullptr);
        // The example files list the immobilizer on port 30502.
        EXPECT_EQ(immobilizer->port, 30502);
        // Equal to the id derived from the interface name in IdentifiersLeftOutAreDerived.
        EXPECT_EQ(immobilizer->serviceId, 0x4EA1);
        const auto* did =
            deployment.Find("zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification", "1");
        ASSERT_NE(did, nullptr);
        // Unlike the derived UDP default, the example files put this entry on TCP.
        EXPECT_EQ(did->protocol, Protocol::kTcp);
        // The platform's alive interface and event memory are either bound locally or not listed,
        // so Find returns null for both.
        EXPECT_EQ(deployment.Find("qm::ap::statemanager::StateManagementComAliveInterface",
                                  "AppNetwAliveInterface_1"),
                  nullptr);
        EXPECT_EQ(deployment.Find("px::dm::dem::DiagnosticEventMemory", "1"), nullptr);
    }
}

}  // namespace
