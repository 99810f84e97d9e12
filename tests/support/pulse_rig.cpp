#include "support/pulse_rig.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace norvu::test {
namespace {

std::string mic_remap_args() {
  return std::string("source_name=") + PulseRig::kMicSource + " master=" + PulseRig::kMicSink +
         ".monitor source_properties='device.description=\"" + PulseRig::kMicDescription + "\"'";
}

}  // namespace

PulseRig::PulseRig() : PulseRig(Options{}) {}

std::string PulseRig::default_server() {
  const char* v = std::getenv("NORVU_TEST_SOUND_SERVER");
  return v && std::string(v) == "pipewire" ? "pipewire" : "pulseaudio";
}

PulseRig::PulseRig(Options options) : options_(std::move(options)) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home/.config/pulse");
  // PipeWire's pulse server listens in its runtime folder; the pulseaudio daemon where the
  // rig's script says.
  server_ = "unix:" + (pipewire() ? dir_ / "run/pulse/native" : dir_ / "native").string();
  write_file(dir_ / "client.conf", "autospawn = no\n");
  std::ostringstream script;
  script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
         << "\n"
         << "load-module module-null-sink sink_name=" << kSpeakerSink << " rate=" << options_.speaker_rate
         << " channels=" << options_.speaker_channels << " format=" << options_.speaker_format
         << " sink_properties=device.description=Speakers\n"
         << "load-module module-null-sink sink_name=" << kMicSink << " rate=" << options_.mic_rate
         << " channels=" << options_.mic_channels << " format=" << options_.mic_format
         << " sink_properties=device.description=MicrophoneFeed\n";
  if (options_.virtual_mic) script << "load-module module-remap-source " << mic_remap_args() << "\n";
  script << "set-default-sink " << kSpeakerSink << "\n";
  if (options_.virtual_mic) script << "set-default-source " << kMicSource << "\n";
  write_file(dir_ / "rig.pa", script.str());
  start();
}

PulseRig::~PulseRig() { stop(); }

bool PulseRig::start() {
  error_.clear();
  if (!(pipewire() ? start_pipewire() : start_pulseaudio())) return false;
  mic_module_.reset();
  if (options_.virtual_mic) {
    pactl_error_.clear();
    mic_module_ = find_module("module-remap-source");
    if (!mic_module_) {
      error_ = "the virtual microphone did not load: " + pactl_error_ + daemon_->err();
      return false;
    }
  }
  if (!start_keepers()) {
    error_ = "the null sinks did not start rendering: " + daemon_->err();
    return false;
  }
  return true;
}

bool PulseRig::start_pulseaudio() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "native", ec);
  ChildOptions opts;
  opts.argv = {"/usr/bin/pulseaudio",  "-n",
               "--daemonize=no",       "--exit-idle-time=-1",
               "--system=no",          "--use-pid-file=no",
               "--realtime=no",        "--high-priority=no",
               "--log-target=stderr",  "--log-level=notice",
               "-F",                   (dir_ / "rig.pa").string()};
  opts.env = env();
  opts.env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  opts.env["PULSE_RUNTIME_PATH"] = (dir_ / "run/pulse").string();
  opts.env["PULSE_STATE_PATH"] = (dir_ / "home/.config/pulse").string();
  opts.env["PULSE_SERVER"] = std::nullopt;
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  opts.env["DISPLAY"] = std::nullopt;
  opts.cwd = dir_.path().string();
  daemon_ = std::make_unique<ChildProcess>(std::move(opts));

  const bool up = wait_until(
      [&] {
        if (!daemon_->running()) return true;
        return std::filesystem::exists(dir_ / "native") && pactl({"info"}).has_value();
      },
      std::chrono::seconds(15));
  if (!up || !daemon_->running()) {
    error_ = "pulseaudio did not start: " + daemon_->err();
    return false;
  }
  return true;
}

// PipeWire as a desktop runs it: a session bus, the graph (pipewire), its session manager
// (wireplumber) and the pulse server (pipewire-pulse), all with the rig's own runtime, home
// and state folders. Devices are made through the pulse server, as the rig's script does for
// pulseaudio.
bool PulseRig::start_pipewire() {
  std::error_code ec;
  std::filesystem::remove_all(dir_ / "run", ec);
  std::filesystem::create_directories(dir_ / "run");
  helpers_.clear();
  const std::string bus = "unix:path=" + (dir_ / "bus").string();
  auto base_env = [&] {
    auto e = env();
    e["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    e["XDG_STATE_HOME"] = (dir_ / "home/.local/state").string();
    e["XDG_DATA_HOME"] = (dir_ / "home/.local/share").string();
    e["PULSE_SERVER"] = std::nullopt;
    e["DBUS_SESSION_BUS_ADDRESS"] = bus;
    e["DISPLAY"] = std::nullopt;
    e["PIPEWIRE_REMOTE"] = std::nullopt;
    return e;
  };
  auto launch = [&](std::vector<std::string> argv) {
    ChildOptions opts;
    opts.argv = std::move(argv);
    opts.env = base_env();
    opts.cwd = dir_.path().string();
    return std::make_unique<ChildProcess>(std::move(opts));
  };
  std::filesystem::remove(dir_ / "bus", ec);
  helpers_.push_back(launch({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=" + bus}));
  if (!wait_until([&] { return std::filesystem::exists(dir_ / "bus"); }, std::chrono::seconds(10))) {
    error_ = "the session bus did not start: " + helpers_.back()->err();
    return false;
  }
  helpers_.push_back(launch({"/usr/bin/pipewire"}));
  if (!wait_until([&] { return std::filesystem::exists(dir_ / "run/pipewire-0"); },
                  std::chrono::seconds(10))) {
    error_ = "pipewire did not start: " + helpers_.back()->err();
    return false;
  }
  helpers_.push_back(launch({"/usr/bin/wireplumber"}));
  daemon_ = launch({"/usr/bin/pipewire-pulse"});
  const bool up = wait_until(
      [&] {
        if (!daemon_->running()) return true;
        return std::filesystem::exists(dir_ / "run/pulse/native") && pactl({"info"}).has_value();
      },
      std::chrono::seconds(15));
  if (!up || !daemon_->running()) {
    error_ = "pipewire-pulse did not start: " + daemon_->err();
    return false;
  }
  return load_devices();
}

bool PulseRig::load_devices() {
  std::ostringstream speakers, mic;
  speakers << "sink_name=" << kSpeakerSink << " rate=" << options_.speaker_rate
           << " channels=" << options_.speaker_channels << " format=" << options_.speaker_format
           << " sink_properties=device.description=Speakers";
  mic << "sink_name=" << kMicSink << " rate=" << options_.mic_rate
      << " channels=" << options_.mic_channels << " format=" << options_.mic_format
      << " sink_properties=device.description=MicrophoneFeed";
  bool ok = load_module("module-null-sink", speakers.str()) && load_module("module-null-sink", mic.str());
  if (ok && options_.virtual_mic) ok = load_module("module-remap-source", mic_remap_args()).has_value();
  ok = ok && pactl({"set-default-sink", kSpeakerSink});
  if (ok && options_.virtual_mic) ok = pactl({"set-default-source", kMicSource}).has_value();
  if (!ok) error_ = "the rig's devices did not load: " + pactl_error_;
  return ok;
}

// A null sink renders in blocks of up to two seconds while no stream asks for less, and a
// stream that connects later waits out the block under way: its first audio could come two
// seconds late, which is the microphone's stall limit. A recorder of its own on each sink's
// monitor (8 kHz, 8-bit, into a file) keeps both sinks at 10 ms; the rig is ready once both
// recorders receive audio.
bool PulseRig::start_keepers() {
  keepers_.clear();
  std::vector<std::filesystem::path> files;
  for (const char* sink : {kSpeakerSink, kMicSink}) {
    files.push_back(dir_ / ("keeper-" + std::to_string(files_++) + ".raw"));
    ChildOptions opts;
    opts.argv = {"/usr/bin/parec",  std::string("--device=") + sink + ".monitor",
                 "--latency-msec=10", "--rate=8000", "--channels=1", "--format=u8", "--raw",
                 files.back().string()};
    opts.env = env();
    keepers_.push_back(std::make_unique<ChildProcess>(std::move(opts)));
  }
  return wait_until(
      [&] {
        for (const auto& f : files) {
          std::error_code ec;
          if (std::filesystem::file_size(f, ec) == 0 || ec) return false;
        }
        return true;
      },
      std::chrono::seconds(15));
}

void PulseRig::stop() {
  keepers_.clear();
  if (daemon_) {
    if (daemon_->running()) {
      daemon_->signal(SIGTERM);
      if (!daemon_->wait(std::chrono::seconds(3))) daemon_->kill_group(SIGKILL);
    }
    daemon_.reset();
  }
  // The graph and its session manager after the pulse server, the bus last.
  while (!helpers_.empty()) {
    auto& h = helpers_.back();
    if (h->running()) {
      h->signal(SIGTERM);
      if (!h->wait(std::chrono::seconds(3))) h->kill_group(SIGKILL);
    }
    helpers_.pop_back();
  }
}

std::string PulseRig::daemon_log() const { return daemon_ ? daemon_->err() : std::string(); }

std::map<std::string, std::optional<std::string>> PulseRig::env() const {
  return {{"PULSE_SERVER", server_},
          {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
          {"HOME", (dir_ / "home").string()},
          {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()}};
}

void PulseRig::use_in_this_process() const {
  in_process_env_.reset();  // what was there before the rig, not the rig's own values
  in_process_env_ = std::make_unique<ScopedEnvs>(std::map<std::string, std::optional<std::string>>{
      {"PULSE_SERVER", server_}, {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}});
}

std::optional<std::string> PulseRig::pactl(const std::vector<std::string>& args) {
  ChildOptions opts;
  opts.argv = {"/usr/bin/pactl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env();
  ChildProcess child(std::move(opts));
  auto status = child.wait(std::chrono::seconds(10));
  if (!status || *status != 0) {
    pactl_error_ = (status ? "exit " + std::to_string(*status) + ": " : std::string("timed out: ")) + child.err();
    return std::nullopt;
  }
  return child.out();
}

std::optional<std::uint32_t> PulseRig::load_module(const std::string& name, const std::string& args) {
  std::vector<std::string> argv = {"load-module", name};
  // pactl joins its arguments with blanks; the module parses them itself.
  if (!args.empty()) argv.push_back(args);
  auto out = pactl(argv);
  if (!out) return std::nullopt;
  try {
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (...) {
    return std::nullopt;
  }
}

bool PulseRig::unload_module(std::uint32_t id) {
  return pactl({"unload-module", std::to_string(id)}).has_value();
}

std::optional<std::uint32_t> PulseRig::find_module(const std::string& text) {
  auto modules = pactl({"list", "short", "modules"});
  if (!modules) return std::nullopt;
  std::istringstream lines(*modules);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    try {
      return static_cast<std::uint32_t>(std::stoul(line));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool PulseRig::unload_mic() {
  if (!mic_module_ || !unload_module(*mic_module_)) return false;
  mic_module_.reset();
  return true;
}

bool PulseRig::reload_mic() {
  mic_module_ = load_module("module-remap-source", mic_remap_args());
  return mic_module_ && pactl({"set-default-source", kMicSource}).has_value();
}

void PulseRig::kill_daemon() {
  if (daemon_) {
    daemon_->kill_group(SIGKILL);
    daemon_->wait(std::chrono::seconds(5));
  }
  // Under PipeWire the whole sound server goes: the graph and its session manager too (the
  // session bus, which is not part of it, stays).
  for (std::size_t i = 1; i < helpers_.size(); ++i) {
    helpers_[i]->kill_group(SIGKILL);
    helpers_[i]->wait(std::chrono::seconds(5));
  }
}

bool PulseRig::restart() {
  stop();
  return start();
}

std::unique_ptr<ChildProcess> PulseRig::play_file(const std::string& sink, const std::string& path) {
  ChildOptions opts;
  opts.argv = {"/usr/bin/paplay", "--device=" + sink, path};
  opts.env = env();
  return std::make_unique<ChildProcess>(std::move(opts));
}

std::unique_ptr<ChildProcess> PulseRig::play_tone(const std::string& sink, double hz, double seconds,
                                                  double amplitude) {
  const std::string file = (dir_ / ("tone" + std::to_string(files_++) + ".wav")).string();
  ChildOptions gen;
  gen.argv = {"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file, "synth",
              std::to_string(seconds), "sine", std::to_string(hz), "vol", std::to_string(amplitude)};
  ChildProcess sox(std::move(gen));
  if (sox.wait(std::chrono::seconds(20)) != 0) return nullptr;
  return play_file(sink, file);
}

std::unique_ptr<ChildProcess> PulseRig::play_speech(const std::string& sink, const std::string& text) {
  const std::string file = (dir_ / ("speech" + std::to_string(files_++) + ".wav")).string();
  ChildOptions gen;
  gen.argv = {"/usr/bin/espeak-ng", "-w", file, text};
  ChildProcess espeak(std::move(gen));
  if (espeak.wait(std::chrono::seconds(20)) != 0) return nullptr;
  return play_file(sink, file);
}

}  // namespace norvu::test
