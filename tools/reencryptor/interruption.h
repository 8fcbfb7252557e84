#pragma once

#include <stdexcept>

// SIGINT, SIGTERM and SIGHUP only note that the run is to stop; the conversion stops where it
// safely can and says how far it got.
void CatchInterruptions();

// The signal that asked the run to stop, or 0.
int InterruptingSignal();

class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
};

// Throws Interrupted once a signal has asked the run to stop.
void ThrowIfInterrupted();
