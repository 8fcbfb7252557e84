#pragma once

#include <stdexcept>

// Each signal that would end the run and is not a fault of the program's own (such as SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, the user, timer and resource signals and the real-time ones) only
// notes that the run is to stop; the conversion stops where it safely can. Once it writes in
// place it cannot stop safely before its end: from then on they are answered on standard
// error and the conversion goes on. Signals ignored at the start stay ignored, and SIGPIPE is
// ignored.
void CatchInterruptions();

// From here on the signals no longer stop the run. Throws Interrupted when one came before.
void FinishDespiteInterruptions();

// The signal that asked the run to stop, or 0; one that came once the run could no longer
// stop asked nothing.
int InterruptingSignal();

// The first signal that came, whether it stopped the run or not, or 0: the run ends by it.
int FirstSignal();

class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal);
};

// Throws Interrupted once a signal has asked the run to stop.
void ThrowIfInterrupted();
