// Keeps the CPU it runs on out of idle, at the lowest priority there is, so that whatever else
// runs there takes the CPU at once and as much as it wants.
//
//   talviq-bench-hold-cpu        (pinned by its parent; ends with its parent)
//
// Why: on a virtual machine an idle CPU halts, and the first instructions after a halt run on
// caches and predictors that the host has meanwhile given to others. The same work then costs
// about 70 or about 130 µs of run time per event, depending on how long the CPU slept, for the
// floor and the daemon alike. Held awake, both programs are measured at one speed.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

int main() {
  sched_param param{};
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    std::perror("talviq-bench-hold-cpu: SCHED_IDLE");
    return 1;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {  // touches no memory: leaves the caches to the program measured
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    asm volatile("" ::: "memory");
#endif
  }
}
