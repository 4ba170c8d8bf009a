#include "util/signal_handler.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarvik {
namespace {

// Sent from outside the process: held back in threads that must not take them.
constexpr std::array<int, 4> k_sent_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Every signal that ends a run: besides those sent, the ones a write of the
// run raises itself, into a pipe whose reader is gone (SIGPIPE) or past the
// file-size limit (SIGXFSZ).
constexpr std::array<int, 6> k_handled_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

static_assert(std::atomic<int>::is_always_lock_free);

// A file the handler removes. `state` is Free, Claimed while its path is
// being copied in, and Armed once the path is whole.
enum SlotState : int { Free, Claimed, Armed };
struct PendingFile {
  std::atomic<int> state{Free};
  char path[PATH_MAX] = {};
};
// A run has at most one or two temporary files at a time.
std::array<PendingFile, 8> g_files;

// The terminal to put back: the mode is written before the descriptor is
// published, and the descriptor withdrawn before the mode changes.
std::atomic<int> g_terminal_fd{-1};
termios g_terminal_mode{};

// While set, every handled signal but SIGQUIT is only noted in g_deferred.
std::atomic<bool> g_deferring{false};
std::atomic<int> g_deferred{0};

template <std::size_t N>
sigset_t set_of(const std::array<int, N>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : signals) sigaddset(&set, signal_number);
  return set;
}

extern "C" void on_terminating_signal(int signal_number) {
  const int saved_errno = errno;
  if (signal_number != SIGQUIT && g_deferring.load(std::memory_order_acquire)) {
    int none = 0;
    g_deferred.compare_exchange_strong(none, signal_number, std::memory_order_acq_rel);
    errno = saved_errno;
    return;
  }
  if (const int fd = g_terminal_fd.load(std::memory_order_acquire); fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_terminal_mode);
  }
  for (PendingFile& file : g_files) {
    if (file.state.load(std::memory_order_acquire) == Armed) ::unlink(file.path);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Held back while this handler runs; delivered with the default action
  // as soon as it returns.
  raise(signal_number);
  errno = saved_errno;
}

}  // namespace

void install_signal_handler() {
  for (const int signal_number : k_handled_signals) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    // One signal at a time: a second one waits until the first has ended the process.
    action.sa_mask = set_of(k_handled_signals);
    sigaction(signal_number, &action, nullptr);
  }
}

// A signal a write raises goes to the thread that wrote, and is never held
// back: held, it would end the run only once the guard is let go.
SignalsBlocked::SignalsBlocked() {
  const sigset_t set = set_of(k_sent_signals);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

SignalsDeferred::SignalsDeferred() noexcept { g_deferring.store(true, std::memory_order_release); }

SignalsDeferred::~SignalsDeferred() { g_deferring.store(false, std::memory_order_release); }

int deferred_signal() noexcept { return g_deferred.load(std::memory_order_acquire); }

void end_by_deferred_signal() noexcept {
  const int signal_number = deferred_signal();
  if (signal_number == 0) return;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

int remove_on_signal(const char* path) noexcept {
  const std::size_t size = std::strlen(path);
  if (size >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_files.size(); ++i) {
    int expected = Free;
    if (!g_files[i].state.compare_exchange_strong(expected, Claimed, std::memory_order_acquire)) continue;
    std::memcpy(g_files[i].path, path, size + 1);
    g_files[i].state.store(Armed, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void forget_on_signal(int slot) noexcept {
  if (slot < 0 || static_cast<std::size_t>(slot) >= g_files.size()) return;
  g_files[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

void restore_on_signal(int fd, const termios& mode) noexcept {
  g_terminal_fd.store(-1, std::memory_order_release);
  g_terminal_mode = mode;
  g_terminal_fd.store(fd, std::memory_order_release);
}

void forget_terminal_on_signal() noexcept { g_terminal_fd.store(-1, std::memory_order_release); }

}  // namespace tarvik
