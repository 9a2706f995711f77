// Interrupt, termination and hang-up signals as values for the code that
// wants them.
//
//   InstallSignalHandlers();                       // first thing in main
//   SignalContext sig({SIGINT, SIGTERM});          // Go's signal.NotifyContext
//   auto r = doctor::Fix(cfg, logf, sig.context()); // ends with ErrCanceled on Ctrl-C
//
// The handler only writes the signal's number into a pipe; one thread reads
// it and hands it to every subscriber of that signal, each through a
// one-slot queue (a second signal before the first was taken is dropped for
// that subscriber). A signal nobody subscribes to gets its default action
// back and is raised again, so the process ends by it as it would have
// without us; once any signal has reached a subscriber, though, the process
// is stopping and later unsubscribed signals are ignored. SIGPIPE is ignored: a closed peer is an error on the write.
// No signal is ever blocked: the children of GLib, WebKit or ffmpeg would
// inherit the mask.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/context.h"

namespace tavik::app {

// Catches SIGINT, SIGTERM and SIGHUP (unless the process inherited SIGHUP
// ignored, as under nohup) and ignores SIGPIPE; the reading thread starts
// here. Idempotent.
void InstallSignalHandlers();

// A subscription to some signals, for as long as the object lives.
class SignalSubscription {
 public:
  // `on_signal`, when given, runs on the reading thread after the number was
  // queued; it must be quick and must not subscribe or unsubscribe.
  explicit SignalSubscription(std::initializer_list<int> signals,
                              std::function<void(int)> on_signal = nullptr);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // The queued signal, waiting until one comes or `stop` is requested.
  std::optional<int> Wait(std::stop_token stop);
  // The queued signal, if any, without waiting.
  std::optional<int> TryReceive();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Ends the process by `sig` as the signal's default action would, for the
// parent to see; never returns.
[[noreturn]] void EndBySignal(int sig);

// A context cancelled by the first of the signals.
class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int> signals);
  const Context& context() const { return ctx_; }

 private:
  CancelSource source_;
  Context ctx_;
  SignalSubscription sub_;  // last: unsubscribed before the source goes
};

}  // namespace tavik::app
