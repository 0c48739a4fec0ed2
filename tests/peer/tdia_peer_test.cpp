// The tester's tool against the real binary with the example store: each command's output and
// exit status, the misuse cases, and a scenario in which every data identifier answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer/described.hpp"
#include "peer/scenario.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::peer::Catalog;
using tdia::peer::Json;
using tdia::test::ChildProcess;

struct Result {
    int status{-2};
    std::string out;
    std::string err;
};

class ToolTest : public ::testing::Test {
  protected:
    // Runs the tool to its end in the test's runtime directory.
    Result Tool(const std::vector<std::string>& arguments) const {
        ChildProcess tool{TDIA_PEER_BINARY, {{"TDIA_COM_DIR", m_comDir}}, arguments};
        Result result;
        result.status = tool.WaitExitStatus(60s).value_or(-3);
        result.out = tool.Stdout();
        result.err = tool.Stderr();
        return result;
    }

    // The application, or with files given the program that places them before it becomes the
    // application (keeping its process id).
    void StartApplication(const std::vector<std::string>& files = {}) {
        std::vector<std::string> arguments = files;
        if (!files.empty()) {
            arguments.insert(arguments.end(), {"--", TDIA_BINARY});
        }
        m_application = std::make_unique<ChildProcess>(
            files.empty() ? TDIA_BINARY : TDIA_WITH_FILES_BINARY,
            std::map<std::string, std::string>{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                               {"TDIA_COM_DIR", m_comDir},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", "warn"}},
            arguments);
        // Its socket in the runtime directory: from then on the tool finds it.
        const std::string socket = m_comDir + "/" + std::to_string(m_application->Pid()) + ".sock";
        ASSERT_TRUE(tdia::test::WaitUntil(
            [&] {
                struct stat info {};
                return ::stat(socket.c_str(), &info) == 0;
            },
            30s));
    }

    void TearDown() override {
        if (m_application) {
            m_application->Signal(SIGTERM);
            EXPECT_EQ(m_application->WaitExitStatus(30s), 0) << m_application->Stderr();
        }
    }

    tdia::test::TempDir m_dir;
    const std::string m_comDir{m_dir.Path() + "/com"};
    std::unique_ptr<ChildProcess> m_application;
};

// The tool against services played in the test's own process, which it finds in the test's
// runtime directory.
class PlayedHereTest : public ToolTest {
  protected:
    void SetUp() override {
        ::setenv("TDIA_COM_DIR", m_comDir.c_str(), 1);
        m_runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
    }

    const Catalog& m_catalog{Catalog::Generated()};
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
};

struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // the whole standard output
    std::string err;  // a part of standard error
};

// Calls by name against the application alone (no vehicle services): the answers of the example
// store, decoded, and the refusals and misuses with their statuses.
TEST_F(ToolTest, CommandsAnswerDecodedWithTheirExitStatus) {
    StartApplication();
    const std::vector<Case> cases{
        {{"--wait", "20000", "read", "01a6"}, 0, "ok: 01 00 2a 00 03\n", ""},
        {{"--json", "read", "0x01A6"},
         0,
         R"({"service":"zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",)"
         R"("instance":"1","method":"Read","result":"ok","output":[1,42,3],)"
         R"("data":"01 00 2a 00 03"})"
         "\n",
         ""},
        {{"read", "f190"}, 1, "refused: 0x31 requestOutOfRange\n", ""},
        {{"--json", "read", "f190"},
         1,
         R"({"service":"zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber",)"
         R"("instance":"1","method":"Read","result":"refused","error":"UDSServiceFailed",)"
         R"("members":{"code":"kRequestOutOfRange"},"code":49,"name":"requestOutOfRange"})"
         "\n",
         ""},
        {{"security", "2", "seed"}, 0, "ok: 5a 3c 96 e1\n", ""},
        {{"security", "2", "key", "c47b209d"}, 0, "ok: kKeyValid\n", ""},
        {{"security", "2", "key", "c4 7b 20 9e"}, 0, "ok: kKeyInvalid\n", ""},
        {{"validate", "10", "02"}, 0, "ok\n", ""},
        {{"validate", "22", "f1", "90"},
         1,
         "refused: 0x13 incorrectMessageLengthOrInvalidFormat\n",
         ""},
        {{"routine", "0203", "start"}, 0, "ok (no data)\n", ""},
        // Method identifiers are hexadecimal: 2 is GetSeed, not Cancel.
        {{"call", "px::dm::securityaccess::SecurityAccess", "2", "2", ""},
         0,
         "ok: 5a 3c 96 e1\n",
         ""},
        {{"call", "SecurityAccess", "2", "0x2"}, 0, "ok: 5a 3c 96 e1\n", ""},
        {{"call", "SecurityAccess", "*", "CompareKey", "c47b209d"}, 0, "ok: kKeyValid\n", ""},
        // The members a value must have, down to the records' own members.
        {{"describe", "Immobilizer"},
         0,
         "zul::services::immobilizer::Immobilizer (instances: *)\n"
         "  field info {\"vector\":\"zul::services::immobilizer::datatypes::DT_info_struct\"}\n"
         "  field notifications "
         "{\"vector\":\"zul::services::immobilizer::datatypes::DT_notifications_struct\"}\n"
         "  type zul::services::immobilizer::datatypes::DT_info_struct "
         R"({"tlv":[["elementId",8192,"uint32"],["value1",8193,"uint32"],["value2",8194,"uint32"],)"
         R"(["value3",3,"bool"],["value4",8196,"uint32"],["vin",28677,"string"]]})"
         "\n"
         "  type zul::services::immobilizer::datatypes::DT_notifications_struct "
         R"({"tlv":[["elementId",8192,"uint32"],["value1",8193,"uint32"]]})"
         "\n",
         ""},
        // Where a partition's node sends its frame, which scripts take from here.
        {{"describe", "frame", "AO"},
         0,
         "AO frame, knId 0x51060c00: to [ff14::5]:42557 from fd53:7a1e:5c00:3::10 on eth0.3, "
         "hop limit 255\n",
         ""},
        {{"--json", "describe", "frame", "JO"},
         0,
         R"({"partition":"JO","knId":"0x51070c00","group":"ff14::5","port":42557,)"
         R"("interface":"eth0.4","source":"fd53:7a1e:5c00:4::10","hopLimit":255})"
         "\n",
         ""},
        {{"describe", "frame", "XX"}, 64, "", "no partition 'XX' sends the frame: AO or JO"},
        // Misuse: nothing is sent.
        {{"call", "SecurityAccess", "2", "two"},
         64,
         "",
         "no method 'two' in px::dm::securityaccess"},
        {{"call", "SecurityAccess", "2", "CompareKey", "c47b209"},
         64,
         "",
         "odd number of hexadecimal digits"},
        {{"validate", "1"}, 64, "", "odd number of hexadecimal digits"},
        {{"validate", "1g"}, 64, "", "'g', not a hexadecimal digit"},
        {{"call", "NoSuch", "1", "0"}, 64, "", "unknown service 'NoSuch'"},
        {{"call", "SecurityAccess", "2", "GetSeed", "00", "{}", "extra"},
         64,
         "",
         "takes 2 argument(s), not 3"},
        {{"read", "f1x0"}, 64, "", "'f1x0' is not a data identifier"},
        {{"read", "f999"}, 64, "", "no data identifier 0xf999 is described"},
        {{"routine", "0203", "stop"}, 64, "", "no method 'Stop'"},
        {{"frobnicate"}, 64, "", "unknown command 'frobnicate'"},
        {{"--wait", "x", "list"}, 64, "", "--wait needs milliseconds"},
        {{"--wait", "200", "call", "SecurityAccess", "9", "GetSeed"},
         3,
         "",
         "px::dm::securityaccess::SecurityAccess instance 9 is not offered in " + m_comDir},
    };
    for (const auto& row : cases) {
        std::string shown;
        for (const auto& word : row.arguments) {
            shown += " " + word;
        }
        SCOPED_TRACE("tdia-peer" + shown);
        const Result result = Tool(row.arguments);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
    }
    const Result list = Tool({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("px::dm::securityaccess::SecurityAccess instance 2\n"),
              std::string::npos)
        << list.out;
}

// --count N prints the first N notifications and ends, however many more arrive before the tool
// has closed its subscription: here a burst of 200 right after it has subscribed.
TEST_F(PlayedHereTest, WatchPrintsExactlyCountNotificationsOfABurst) {
    tdia::peer::DescribedService immobilizer{
        m_catalog, *m_catalog.Find("zul::services::immobilizer::Immobilizer"), "1", Json::object()};
    immobilizer.Offer();
    ChildProcess watch{TDIA_PEER_BINARY,
                       {{"TDIA_COM_DIR", m_comDir}},
                       {"--count", "3", "watch", "Immobilizer", "1", "notifications"}};
    ASSERT_TRUE(watch.WaitForStderr("subscribed to notifications", 30s)) << watch.Stderr();
    for (int element = 1; element <= 200; ++element) {
        immobilizer.Set("notifications", Json::array({{{"elementId", element}}}));
    }
    EXPECT_EQ(watch.WaitExitStatus(30s), 0) << watch.Stderr();
    // The field's value at subscription first, then the first two changes.
    EXPECT_EQ(watch.Stdout(),
              "notifications []\n"
              "notifications [{\"elementId\":1}]\n"
              "notifications [{\"elementId\":2}]\n");
}

// set shows what a player answered when the answer is not the change's result: the reply code
// and what it means, as a call does, never that nothing answered.
TEST_F(PlayedHereTest, SetShowsThePlayersErrorReply) {
    // A player whose change raises an error that the tool's description does not know.
    tdia::peer::InterfaceInfo control = *m_catalog.Find("tdia::peer::ScenarioPlayer");
    control.methods.at(0).errors.push_back({"Busy", 0x05, {}});
    struct Row {
        const char* answer;
        std::vector<std::string> arguments;
        std::string out;
    };
    const std::vector<Row> rows{
        {R"({"error": "Busy"})",
         {"set", "Immobilizer", "info", "[]"},
         "failed: reply code 0x05, an application error that the method does not declare\n"},
        {R"({"error": "Busy"})",
         {"--json", "set", "Immobilizer", "info", "[]"},
         R"({"service":"tdia::peer::ScenarioPlayer","instance":"4242","method":"Change",)"
         R"("result":"failed","replyCode":5,)"
         R"("meaning":"an application error that the method does not declare"})"
         "\n"},
        {R"({"fail": true})",
         {"set", "Immobilizer", "info", "[]"},
         "failed: reply code 0x80, the service's handler failed, or the request did not fit the "
         "method\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer + std::string{" "} + row.arguments.front());
        tdia::peer::DescribedService player{
            m_catalog, control, "4242", Json{{"methods", {{"Change", Json::parse(row.answer)}}}}};
        player.Offer();
        const Result result = Tool(row.arguments);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err.find("did not answer"), std::string::npos) << result.err;
    }
}

// Without an application the tool says where it looked, and fails.
TEST_F(ToolTest, NoApplicationNamesTheDirectorySearched) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"list"}, {"read", "f190"}, {"set", "A", "b", "1"}}) {
        const Result result = Tool(arguments);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("no application runs: no other process listens in the runtime "
                                  "directory " +
                                  m_comDir),
                  std::string::npos)
            << result.err;
    }
}

// The directory the platform's rule gives, which scripts print instead of repeating the rule:
// the setting, else a folder of the user's runtime directory; none when the setting is off.
TEST_F(ToolTest, DirectoryIsThePlatformsChoice) {
    struct Row {
        std::map<std::string, std::string> environment;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows{
        {{{"TDIA_COM_DIR", m_comDir}}, 0, m_comDir + "\n", ""},
        {{{"TDIA_COM_DIR", ""}, {"XDG_RUNTIME_DIR", m_dir.Path()}},
         0,
         m_dir.Path() + "/tdia-com\n",
         ""},
        {{{"TDIA_COM_DIR", "off"}},
         3,
         "",
         "tdia-peer: no runtime directory: TDIA_COM_DIR is 'off'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.out + row.err);
        ChildProcess tool{TDIA_PEER_BINARY, row.environment, {"directory"}};
        EXPECT_EQ(tool.WaitExitStatus(60s), row.status) << tool.Stderr();
        EXPECT_EQ(tool.Stdout(), row.out);
        EXPECT_NE(tool.Stderr().find(row.err), std::string::npos) << tool.Stderr();
    }
}

// A second player leaves what the first one offers to it and plays the rest, as a player beside
// the Diagnostic Manager leaves it the event memory.
TEST_F(ToolTest, PlayerLeavesServicesOfferedElsewhere) {
    ChildProcess first{
        TDIA_PEER_BINARY, {{"TDIA_COM_DIR", m_comDir}}, {"play", TDIA_EXAMPLE_SCENARIO}};
    ASSERT_TRUE(first.WaitForStdout("playing in " + m_comDir + "\n", 30s))
        << first.Stdout() << first.Stderr();
    ChildProcess second{
        TDIA_PEER_BINARY, {{"TDIA_COM_DIR", m_comDir}}, {"play", TDIA_EXAMPLE_SCENARIO}};
    ASSERT_TRUE(second.WaitForStdout("playing in " + m_comDir + "\n", 30s))
        << second.Stdout() << second.Stderr();
    EXPECT_NE(second.Stdout().find("not played: zul::services::immobilizer::Immobilizer instance "
                                   "1: the instance 1 of zul::services::immobilizer::Immobilizer "
                                   "is offered by process " +
                                   std::to_string(first.Pid()) + " already\n"),
              std::string::npos)
        << second.Stdout();
    EXPECT_EQ(second.Stdout().find("offered zul::services::immobilizer::Immobilizer"),
              std::string::npos)
        << second.Stdout();
    second.Signal(SIGTERM);
    EXPECT_EQ(second.WaitExitStatus(30s), 0) << second.Stderr();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExitStatus(30s), 0) << first.Stderr();
}

// A placing of files that fails after it has made its root's folder in /tmp (here: a file below
// another file) leaves no folder behind. It runs where /tmp is a tmpfs of its own, in a user and
// mount namespace of the test's own, so that the folders of other runs are not seen there. The
// program is opened before /tmp is hidden (a build tree may be below it) and run from that
// descriptor: it needs nothing else of the build tree.
TEST(WithFilesTest, AFailedPlacingLeavesNoFolderInTmp) {
    const std::string program = TDIA_WITH_FILES_BINARY;
    ChildProcess placing{"/usr/bin/unshare",
                         {},
                         {"--user", "--map-root-user", "--mount", "sh", "-c",
                          "exec 3<\"$0\" || exit 99\n"
                          "mount -t tmpfs tmpfs /tmp || exit 99\n"
                          "/proc/self/fd/3 /data/a=/dev/null /data/a/b=/dev/null -- true\n"
                          "echo \"status $?\"\n"
                          "ls -A /tmp\n",
                          program}};
    const auto status = placing.WaitExitStatus(30s);
    ASSERT_TRUE(status.has_value());
    if (*status != 0) {
        GTEST_SKIP() << "no user and mount namespace here: " << placing.Stderr();
    }
    EXPECT_EQ(placing.Stdout(), "status 125\n") << placing.Stderr();
    EXPECT_NE(placing.Stderr().find("tdia-with-files: cannot write /tmp/tdia-with-files-"),
              std::string::npos)
        << placing.Stderr();
}

// The example scenario plays every consumed service: every data identifier answers positively,
// with the values the scenario gives; a change from another shell reaches the application, and a
// watched monitor reports what the change causes. 0xF17C reads a file of the ECU's own at a
// fixed place, /data/zu_ids/lorim_string.bin: the application gets it in a mount namespace of
// its own, where the machine allows one.
TEST_F(ToolTest, ExampleScenarioAnswersEveryDataIdentifier) {
    const std::vector<std::string> files{
        "/data/zu_ids/lorim_string.bin=" +
        m_dir.Write("lorim_string.bin", "TDIA-ID00012345A001B002")};
    std::vector<std::string> probe = files;
    probe.insert(probe.end(), {"--", "true"});
    ChildProcess placing{TDIA_WITH_FILES_BINARY, {}, probe};
    const bool placed = placing.WaitExitStatus(30s) == 0;
    if (!placed) {
        std::cout << "0xF17C is not read: no mount namespace here: " << placing.Stderr();
    }
    StartApplication(placed ? files : std::vector<std::string>{});
    ChildProcess player{
        TDIA_PEER_BINARY, {{"TDIA_COM_DIR", m_comDir}}, {"play", TDIA_EXAMPLE_SCENARIO}};
    ASSERT_TRUE(player.WaitForStdout("playing in " + m_comDir + "\n", 30s))
        << player.Stdout() << player.Stderr();

    // The data identifiers the application offers, each answered positively.
    std::vector<std::string> dids{"019c", "01a6", "01a7", "01af", "0261", "0441", "0448", "1110",
                                  "b001", "b002", "b003", "b004", "b005", "b006", "b03b", "b03f",
                                  "b103", "b104", "b105", "b107", "b108", "b109", "b10a", "f190",
                                  "f197", "f1aa", "f1af", "f1b4", "f1b6"};
    if (placed) {
        dids.push_back("f17c");
    }
    for (const auto& did : dids) {
        SCOPED_TRACE(did);
        // The first reads wait until the application has followed the played services.
        Result result;
        ASSERT_TRUE(tdia::test::WaitUntil(
            [&] {
                result = Tool({"--wait", "20000", "read", did});
                return result.status == 0;
            },
            30s))
            << result.out << result.err;
        EXPECT_EQ(result.out.compare(0, 2, "ok"), 0) << result.out;
    }
    if (placed) {
        // The four fields of the file's 23 bytes.
        EXPECT_EQ(Tool({"read", "f17c"}).out,
                  "ok: 54 44 49 41 2d 49 44 30 30 30 31 32 33 34 35 41 30 30 31 42 30 30 32\n");
    } else if (struct stat info{}; ::stat("/data/zu_ids/lorim_string.bin", &info) != 0) {
        EXPECT_EQ(Tool({"read", "f17c"}).out, "refused: 0x31 requestOutOfRange\n");
    }
    EXPECT_EQ(Tool({"read", "f190"}).out,
              "ok: 57 54 44 31 32 33 34 35 36 37 38 39 30 31 32 33 34\n");  // WTD12345678901234
    EXPECT_EQ(Tool({"read", "019c"}).out, "ok: 00\n");
    // Module records: Connectivity 2.1.0, Vehicle 3.0.7, then the platform's 12.3.45 four times.
    EXPECT_EQ(Tool({"read", "f1af"}).out,
              "ok: 00 33 00 01 02 01 00 00 34 00 01 03 00 07 00 32 00 01 12 03 45 00 35 00 01 12 "
              "03 45 00 36 00 01 12 03 45 00 1d 00 01 12 03 45\n");
    // The mileage element from the played distance service: 12345 km.
    EXPECT_EQ(Tool({"call", "DataElement_vector_uint8", "40979", "Read"}).out, "ok: 00 30 39\n");

    // Another shell changes the VIN.
    const Result set =
        Tool({"set", "Immobilizer", "info", R"([{"elementId": 1, "vin": "WTDABCDEFGHIJKLMN"}])"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "ok\n");
    EXPECT_TRUE(
        player.WaitForStdout("set zul::services::immobilizer::Immobilizer instance 1 info "
                             R"([{"elementId":1,"vin":"WTDABCDEFGHIJKLMN"}])"
                             "\n",
                             10s));
    Result vin;
    EXPECT_TRUE(tdia::test::WaitUntil(
        [&] {
            vin = Tool({"read", "f190"});
            return vin.out == "ok: 57 54 44 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e\n";
        },
        30s))
        << vin.out;
    const Result wrong = Tool({"set", "Immobilizer", "vinn", "1"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("has no field, event or method 'vinn'"), std::string::npos)
        << wrong.err;

    // The rolling-mode monitor fails once the vehicle is on the dynamometer.
    ChildProcess watch{TDIA_PEER_BINARY,
                       {{"TDIA_COM_DIR", m_comDir}},
                       {"--count", "1", "watch", "DiagnosticMonitor", "395544", "MonitorAction"}};
    ASSERT_TRUE(watch.WaitForStderr("subscribed to MonitorAction", 30s)) << watch.Stderr();
    EXPECT_EQ(
        Tool({"set", "ChassisDynamometerMode", "notifications", R"([{"type": 2, "value": 1}])"})
            .status,
        0);
    EXPECT_EQ(watch.WaitExitStatus(30s), 0);
    EXPECT_EQ(watch.Stdout(), "MonitorAction \"kFailed\"\n");

    player.Signal(SIGTERM);
    EXPECT_EQ(player.WaitExitStatus(30s), 0) << player.Stderr();
}

}  // namespace
