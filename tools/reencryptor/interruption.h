#pragma once

#include <stdexcept>

// SIGINT, SIGTERM and SIGHUP only note that the run is to stop; the conversion stops where it
// safely can. Once it writes in place it cannot stop safely before its end: from then on they
// are answered on standard error and the conversion goes on.
void CatchInterruptions();

// From here on the signals no longer stop the run. Throws Interrupted when one came before.
void FinishDespiteInterruptions();

// The signal that asked the run to stop, or 0.
int InterruptingSignal();

class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
};

// Throws Interrupted once a signal has asked the run to stop.
void ThrowIfInterrupted();
