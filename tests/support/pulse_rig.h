// A private PulseAudio daemon for tests and benchmarks, or, with NORVU_TEST_SOUND_SERVER=pipewire
// in the environment, a private PipeWire (pipewire, wireplumber and pipewire-pulse on a
// session bus of its own) whose pulse server gets the same devices.
//
// PulseRig starts `pulseaudio` in user mode with its own runtime, home and configuration
// folders in a temporary folder (no system instance, no autospawn, exit-idle disabled), with:
//   - the null sink kSpeakerSink ("Speakers"), the default sink: what the computer plays;
//   - the null sink kMicSink and, remapped from its monitor, the source kMicSource
//     (description kMicDescription), the default source: a virtual microphone. Audio played
//     into kMicSink is what the microphone "hears".
// A small recorder on each null sink's monitor keeps the sinks rendering in 10 ms blocks, as
// sound cards do (see start_keepers).
// The test points its own libpulse clients at the daemon with use_in_this_process() and
// its child processes with env(); the daemon is stopped by its pid when the rig goes away.
//
//   norvu::test::PulseRig rig;
//   ASSERT_TRUE(rig.ok()) << rig.error();
//   rig.use_in_this_process();
//   auto tone = rig.play_tone(PulseRig::kSpeakerSink, 440, 3.0);  // plays while `tone` lives
//
// Not thread-safe: use it from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace norvu::test {

class PulseRig {
 public:
  static constexpr const char* kSpeakerSink = "norvu_speakers";
  static constexpr const char* kMicSink = "norvu_mic_sink";
  static constexpr const char* kMicSource = "norvu_mic";
  static constexpr const char* kMicDescription = "Virtual Microphone";

  struct Options {
    // The speakers' sample spec (pulseaudio's names: s16le, s24le, s32le, float32le).
    std::uint32_t speaker_rate = 48000;
    std::uint32_t speaker_channels = 2;
    std::string speaker_format = "s16le";
    // The virtual microphone's sample spec.
    std::uint32_t mic_rate = 48000;
    std::uint32_t mic_channels = 1;
    std::string mic_format = "float32le";
    bool virtual_mic = true;  // false: no remapped source (the default source is a monitor)
    // "pulseaudio" or "pipewire"; by default NORVU_TEST_SOUND_SERVER, else "pulseaudio".
    std::string server = default_server();
  };
  // The sound server that rigs run unless told otherwise.
  static std::string default_server();
  bool pipewire() const { return options_.server == "pipewire"; }

  PulseRig();
  explicit PulseRig(Options options);
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }  // "unix:/.../native"
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
  std::string daemon_log() const;

  // The environment for a child process that talks to the daemon.
  std::map<std::string, std::optional<std::string>> env() const;
  // Points this process's libpulse clients (PULSE_SERVER, client configuration) at the daemon
  // while the rig lives; the variables are put back when it goes.
  void use_in_this_process() const;

  // Plays audio into a sink until done or until the returned handle goes away.
  std::unique_ptr<ChildProcess> play_tone(const std::string& sink, double hz, double seconds,
                                          double amplitude = 0.5);
  std::unique_ptr<ChildProcess> play_speech(const std::string& sink, const std::string& text);
  std::unique_ptr<ChildProcess> play_file(const std::string& sink, const std::string& path);

  // pactl with the given arguments; its standard output, or nullopt when it failed (its
  // standard error is then in last_pactl_error()).
  std::optional<std::string> pactl(const std::vector<std::string>& args);
  const std::string& last_pactl_error() const { return pactl_error_; }
  std::optional<std::uint32_t> load_module(const std::string& name, const std::string& args);
  bool unload_module(std::uint32_t id);
  // The first loaded module whose name or arguments contain `text` (e.g. a sink's name).
  std::optional<std::uint32_t> find_module(const std::string& text);
  // The module that makes the virtual microphone (nullopt when unloaded or absent).
  std::optional<std::uint32_t> mic_module() const { return mic_module_; }
  bool unload_mic();  // removes the virtual microphone
  bool reload_mic();  // brings it back and makes it the default source again

  // Ends the daemon at once (SIGKILL), as a crash would.
  void kill_daemon();
  // Starts the daemon again on the same socket, with the same devices.
  bool restart();

 private:
  bool start();
  bool start_pulseaudio();
  bool start_pipewire();
  bool load_devices();  // the null sinks and the virtual microphone, through pactl
  bool start_keepers();
  void stop();

  Options options_;
  TempDir dir_{"norvu-pulse"};
  std::string server_;
  std::string error_;
  std::unique_ptr<ChildProcess> daemon_;  // pulseaudio, or pipewire-pulse
  std::vector<std::unique_ptr<ChildProcess>> helpers_;  // PipeWire: the bus, pipewire, wireplumber
  std::vector<std::unique_ptr<ChildProcess>> keepers_;
  std::optional<std::uint32_t> mic_module_;
  std::string pactl_error_;
  int files_ = 0;
  mutable std::unique_ptr<ScopedEnvs> in_process_env_;
};

}  // namespace norvu::test
