// A private PulseAudio server for the C++ tests, in its own runtime folder,
// with two null sinks and a null source; pactl plays the user's mixer.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace volknob {

// It dies with the test process (PR_SET_PDEATHSIG).
class PulseServer {
 public:
  // These variables are process-wide, so the forked server and each later pactl inherit them and
  // meet at the same socket. mkdtemp fills in the X's in place, hence the writable array.
  PulseServer() {
    char dir[] = "/tmp/volknob-pulse-test-XXXXXX";
    runtimeDir_ = mkdtemp(dir);
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    setenv("HOME", runtimeDir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + runtimeDir_ + "/pulse/native").c_str(), 1);
  }
  ~PulseServer() {
    Stop();
    Run("rm -rf '" + runtimeDir_ + "'");
  }

  // `preload`: a library the server loads first, to change how it behaves.
  bool Start(const char* preload = nullptr) {
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel sends this signal when the thread that forked ends, so Start belongs on a
      // thread that outlives the server.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      freopen("/dev/null", "w", stderr);
      if (preload != nullptr) setenv("LD_PRELOAD", preload, 1);
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=sinkA",
             "--load=module-null-sink sink_name=sinkB sink_properties=device.description=Zwei\xC3\xA9",
             "--load=module-null-source source_name=micA", static_cast<char*>(nullptr));
      // Reached only when execlp fails; _exit skips the exit handlers and stdio buffers copied
      // from the test process.
      _exit(127);
    }
    // Pactl fails until the server answers and sinkA exists. 250 tries with 20 ms pauses give it
    // at least 5 s.
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (Pactl("set-default-sink sinkA")) return Pactl("set-default-source micA");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    // With pid_ at -1, kill would signal every process it may reach. The check also lets the
    // destructor run after an explicit Stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    // Reaps the child, so the server is gone before the destructor deletes its folder.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  static bool Pactl(const std::string& arguments) { return Run("pactl " + arguments + " >/dev/null 2>&1"); }
  static std::string Output(const std::string& arguments) {
    std::string text;
    if (FILE* pipe = popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
      pclose(pipe);
    }
    return text;
  }

 private:
  static bool Run(const std::string& command) { return system(command.c_str()) == 0; }
  std::string runtimeDir_;
  pid_t pid_ = -1;
};

inline bool PulseInstalled() { return system("command -v pulseaudio >/dev/null 2>&1") == 0; }

}  // namespace volknob
