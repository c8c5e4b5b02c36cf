// The ending signals (POSIX): which they are, held while a step must not be
// cut, the handler that removes a named temporary installed for them, and
// how that handler ends the process.
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "posix.hpp"

namespace platform {

namespace {

// Not SIGXFSZ: it is ignored (report_file_size_limit). The real-time signals
// end the process too; ending_signals adds them, since their numbers are
// known only when the program runs.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

}  // namespace

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS) sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
    return set;
}

HeldSignals::HeldSignals() {
    const sigset_t held = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &held, &was_);
}

HeldSignals::~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &was_, nullptr); }

void HeldSignals::keep_until_exit() { ::pthread_sigmask(SIG_BLOCK, nullptr, &was_); }

void on_ending_signals(void (*handler)(int)) {
    const sigset_t set = ending_signals();
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&set, sig) != 1) continue;
        struct sigaction was = {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) std::signal(sig, handler);
    }
    report_file_size_limit();
}

void end_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    // Pending until the handler returns, unless let through here.
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    ::_exit(128 + sig);
}

void report_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
