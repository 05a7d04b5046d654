#include <csignal>
#include <cstdio>

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::printf("Vellicor running in the foreground; Ctrl-C stops it.\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    std::printf("Vellicor stopped.\n");
    return 0;
}
