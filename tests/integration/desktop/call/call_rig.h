// The stage of a call through the real programs: the desktop program under a private X display
// and session bus on a private sound server, its page served on the development address, the
// real backend it starts on its fixed port, and fakes on loopback for the outside services (the
// maker's web application for OAuth, the hosted project's auth and REST with a team and its
// vocabulary, the Tuvren API service with its recognising dictation and language-model proxy).
//
//   CallRig rig;                      // nothing runs yet
//   ASSERT_NO_FATAL_FAILURE(rig.start());
//   ASSERT_NO_FATAL_FAILURE(rig.sign_in());
//   auto ready = rig.result("ready", 60s);   // the page posts its steps as results
//
// Every wait takes at most what is left of the rig's time budget. When the test has failed the
// rig prints the program's and the fakes' logs as it goes away; it kills the backend that the
// program started if that still runs.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/display_rig.h"
#include "support/fake_service.h"
#include "support/http_client.h"
#include "support/port_lock.h"
#include "support/pulse_rig.h"
#include "support/test_env.h"

namespace norvu::test {

// The backend's fixed port and the development page's.
inline constexpr std::uint16_t kCallBackendPort = 18741;
inline constexpr std::uint16_t kCallDevPort = 5173;
// The user the fake web application signs in, and the user's team: the active organisation
// after sign-in (the language-model proxy is addressed by it, so it is a UUID).
inline constexpr const char* kCallUser = "user-42";
inline constexpr const char* kCallTeam = "5b0c7e2a-3d4f-4a61-9b8e-2f1d0c9a8b7e";
// Two sentences of the dictation service's grammar: the agent's and the customer's.
inline constexpr const char* kCallAgentSays = "please call the blue harbor office today";
inline constexpr const char* kCallCustomerSays = "the customer wants a refund for the order";

// The hosted project's rows: the user's personal account and one team, its vocabulary.
std::map<std::string, std::string> call_hosted_tables();

// The whole run's time: every wait takes at most what is left of it.
class Budget {
 public:
  explicit Budget(std::chrono::seconds total);
  std::chrono::milliseconds left(std::chrono::milliseconds most) const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// The root mean square of 48 kHz mono samples between two moments (seconds from the start);
// -1 when the span holds no sample.
double rms_between(const std::vector<std::int16_t>& samples, double from, double to);

// When a sentence was played: seconds since the capture began.
struct Spoken {
  double from = 0, to = 0;
};

// Checks that a finished recording is whole: "RIFF", both size fields right for the file's size,
// 48 kHz, and as long as the call (`duration_s` from the stop's "duration_ms": at least 1 s less,
// at most 2 s more, since audio goes on reaching it while the stop ends the captures), less
// `held_back_s`: the microphone audio that the mixer's queue bound dropped while it waited for
// system audio that did not come (its "mic_drops"). Reads only the header. Returns the
// recording's length in seconds.
double expect_whole_recording(const std::filesystem::path& wav, double duration_s,
                              double held_back_s = 0);
// A counter of the mixer's final line in the program's logs ("[recap mixer] final: ...
// name=N ..."); -1 without one.
long long mixer_final_count(const std::string& logs, const std::string& name);
// Readers of what the long-call page posts ({"frames": [{"at", "frame"}...], ...}): the number of
// hub frames, and the final transcript texts of one side ("me", "other") from frame `from` on,
// each followed by "|".
std::size_t frame_count(const boost::json::value& seen);
std::string finals(const boost::json::value& seen, const std::string& source, std::size_t from = 0);
// How often `needle` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);
// No sanitizer reported anything in these logs (in the sanitizer build both programs report there).
void expect_no_sanitizer_findings(const std::string& logs);

struct CallRigOptions {
  // Counted from the moment the rig has the fixed ports (another run's call may hold them).
  std::chrono::seconds budget{90};
  std::string page = "whole_call.html";  // in tests/integration/desktop/call/pages
  std::map<std::string, std::string> hosted_tables = call_hosted_tables();
  // More variables for the desktop program (and so for the backend it starts).
  std::map<std::string, std::optional<std::string>> program_env;
  // Runs the program through these words first (e.g. a shell that prepares its mounts and
  // execs the rest of its arguments); the program keeps the pid they were started with.
  std::vector<std::string> program_prefix;
};

class CallRig {
 public:
  explicit CallRig(CallRigOptions options = {});
  ~CallRig();
  CallRig(const CallRig&) = delete;
  CallRig& operator=(const CallRig&) = delete;

  // Takes the fixed ports, starts the sound server, the display, the fakes, the page server
  // and the program, and waits until the backend listens. Fails the test on any error.
  void start();
  // Signs in through the callback, as the browser would come back to it.
  void sign_in();

  std::chrono::milliseconds left(std::chrono::milliseconds most) const { return budget_.left(most); }
  // The page's result NAME (the JSON it posted), or null when it posted none in time.
  boost::json::value result(const std::string& name, std::chrono::milliseconds most);
  // Merges `word` into the page's control object.
  int control(const boost::json::object& word);
  // Sets the language model's reply.
  void set_model_reply(const std::string& reply);
  // Once the page's hub is up, has the page start the capture of `meeting` for the team (its
  // "go"); fails the test when the page does not load or the capture does not start. `began`
  // is when the page had the answer.
  void start_capture(const std::string& meeting, std::chrono::steady_clock::time_point& began);
  // Plays one sentence into a sink and waits until it has been played; fails the test when the
  // player does not end well. The times count from `began`.
  Spoken speak(const char* sink, const char* text, std::chrono::steady_clock::time_point began);

  PulseRig& sound() { return *sound_; }
  DisplayRig& display() { return *display_; }
  FakeService& web() { return *web_; }
  FakeService& hosted() { return *hosted_; }
  FakeService& tuvren() { return *tuvren_; }
  ChildProcess& program() { return *program_; }
  ChildProcess& page() { return *page_; }

  // The folder of the program's own data (the start-up logs) and of its recordings.
  std::filesystem::path app_data() const;
  std::filesystem::path recording(const std::string& meeting_id) const;
  // The program's standard error and its start-up logs.
  std::string logs() const;
  // The backend the program started last (from its start-up log).
  std::optional<pid_t> backend_pid() const;
  // Closes the window and waits for the program to end with 0 and for its backend to go.
  void close_program();

 private:
  void kill_backend_left_behind();

  CallRigOptions options_;
  Budget budget_;
  TempDir dir_{"norvu-call"};
  std::unique_ptr<FixedPortsLock> ports_;
  std::unique_ptr<PulseRig> sound_;
  std::unique_ptr<DisplayRig> display_;
  std::unique_ptr<FakeService> web_, hosted_, tuvren_;
  std::unique_ptr<ChildProcess> page_, program_;
};

}  // namespace norvu::test
