// Times the real binary while a programming pre-condition service of this process takes calls
// and never answers: the latency of another client's Read of data identifier 0xF1B4 while 16
// validations of 10 02 wait for that service (and, for comparison, without them), and the time
// from SIGTERM to the exit while 16 such validations wait.
//
//   silent_peer_figures [--runs N]
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/latency.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/dm/servicevalidation/ServiceValidation.h"
#include "support/com_support.hpp"
#include "support/process.hpp"
#include "support/provided_services.hpp"
#include "support/wait.hpp"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Validation = px::dm::servicevalidation::ServiceValidation;
using F1b4 = zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;
using Pending = std::vector<qm::com::Future<void>>;

// Each silent phase starts this many validations of 10 02, and ValidateWhileSilent returns that
// many futures.
constexpr int kValidations = 16;

// Converts to fractional milliseconds, so 1,500,000 ns becomes 1.5.
double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// main has no catch, so a failed step ends the whole figure run instead of skipping one sample.
void Require(bool condition, const std::string& what) {
    if (!condition) {
        throw std::runtime_error(what);
    }
}

// The 0xF1B4 instance is found anew on each call, so the find is inside the timed span. Only a
// reply with code 0 counts, and the call waits at most 60 s.
double TimedRead() {
    const auto started = Clock::now();
    const auto reply =
        tdia::test::CallRaw(tdia::test::FindOne<F1b4>(), F1b4::description_word,
                            F1b4::Read::method_id, tdia::test::MetaOnlyRequest(), 60s);
    const auto elapsed = Milliseconds(Clock::now() - started);
    Require(reply.code == 0, "the Read of 0xF1B4 failed");
    return elapsed;
}

// One run of the binary against a pre-condition service that falls silent.
class Run {
  public:
    // The binary reads the example store and uses a com directory under dir, the same one main
    // points this process's runtime at, so the two see each other's services.
    explicit Run(const std::string& dir)
        : m_process{TDIA_BINARY,
                    {{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                     {"TDIA_COM_DIR", dir + "/com"},
                     {"DLT_PIPE_DIR", dir}}} {
        // The last service of the offer order being findable is taken as the point where the
        // application is up.
        const auto& last = tdia::test::kOfferOrder.back();
        Require(tdia::test::WaitUntil([&] {
                    return !px::com::binding::Find(last, tdia::test::InstanceOf(last)).empty();
                }),
                "the application's services were not seen");
        // Validations go to the "tavri_sarvik" instance, and the constructor only returns once one
        // of them has reached the pre-condition service.
        m_validation = std::make_unique<px::dm::servicevalidation::proxy::ServiceValidationProxy>(
            tdia::test::FindOne<Validation>("tavri_sarvik"));
        AskUntilCalled();
    }

    // Answers the held calls, then validates until a call reaches the service again.
    void AskUntilCalled() {
        // Held calls are released first, so the application is not still blocked on them when the
        // loop starts.
        m_preCondition.AnswerAgain();
        const std::size_t before = m_preCondition.Calls();
        Require(tdia::test::WaitUntil([&] {
                    // Each attempt waits for its own validation to be answered before checking
                    // whether the call count grew.
                    m_validation->Validate({0x10, 0x02}, {}).get();
                    return m_preCondition.Calls() > before;
                }),
                "the application did not ask the pre-condition service");
    }

    // The service falls silent and 16 validations of 10 02 start; returns once the service
    // holds the call of the first one.
    Pending ValidateWhileSilent() {
        // The service is silenced before the count is taken, so the calls counted from here on are
        // held.
        m_preCondition.Silence();
        const std::size_t before = m_preCondition.Calls();
        Pending pending;
        for (int call = 0; call < kValidations; ++call) {
            pending.push_back(m_validation->Validate({0x10, 0x02}, {}));
        }
        // Only the first call is awaited, and the other validations may still be queued inside the
        // application.
        Require(m_preCondition.WaitForCalls(before + 1, 10s),
                "no validation reached the pre-condition service");
        return pending;
    }

    double StopToExit() {
        const auto signalled = Clock::now();
        m_process.Signal(SIGTERM);
        const auto status = m_process.WaitExitStatus(60s);
        const auto elapsed = Milliseconds(Clock::now() - signalled);
        // The child's standard error goes into the message when the exit status is not 0.
        Require(status == 0, "the binary did not exit with status 0:\n" + m_process.Stderr());
        return elapsed;
    }

  private:
    // Members are built in declaration order, so this peer service exists before the binary starts
    // and outlives the process.
    tdia::peer::ProgrammingPreCondition m_preCondition{0};
    tdia::test::ChildProcess m_process;
    std::unique_ptr<px::dm::servicevalidation::proxy::ServiceValidationProxy> m_validation;
};

void Report(const char* what, const std::vector<double>& values) {
    std::printf("%-48s median %8.2f ms, max %8.2f ms (%zu runs)\n", what,
                tdia::bench::Median(values), *std::max_element(values.begin(), values.end()),
                values.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each report line appear at once, also when standard output is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 5;
    // Arguments are read in pairs, and only "--runs N" is recognised.
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--runs") == 0) {
            runs = std::stoi(argv[index + 1]);
        }
    }
    tdia::test::TempDir dir;
    ::setenv("TDIA_COM_DIR", (dir.Path() + "/com").c_str(), 1);
    px::com::runtime::Component_singleton runtime{false, ""};

    std::vector<double> quietReads;
    std::vector<double> reads;
    std::vector<double> stops;
    // Each run starts a fresh binary and takes a quiet Read and then a Read while 16 validations
    // wait. It waits until the application answers all of them, releases and re-confirms the peer,
    // silences it again, and times SIGTERM with 16 validations pending.
    for (int run = 0; run < runs; ++run) {
        Run application{dir.Path()};
        quietReads.push_back(TimedRead());
        auto pending = application.ValidateWhileSilent();
        reads.push_back(TimedRead());
        for (auto& validated : pending) {
            Require(validated.wait_for(60s) == qm::com::FutureStatus::kReady,
                    "a validation was not answered");
        }
        application.AskUntilCalled();
        pending = application.ValidateWhileSilent();
        stops.push_back(application.StopToExit());
    }
    Report("Read of 0xF1B4, nothing else pending:", quietReads);
    Report("Read of 0xF1B4, 16 validations on a silent peer:", reads);
    Report("SIGTERM to exit, 16 validations on a silent peer:", stops);
    return 0;
}
