// Stands in for an agent runtime that never ends by itself: prints "ready" and sleeps
// until it is killed. With "fork-then-exit" it first starts a grandchild in its own
// process group, prints the grandchild's id and exits, leaving the group behind. With
// "with-grandchild" it starts such a grandchild, prints its id and sleeps on beside it, as
// a runtime running a tool command does. With "with-session-grandchild" the grandchild
// starts a session of its own and a child of its own in it, prints both ids on one line and
// sleeps, as a runtime that runs its tool commands apart from its own group does. With
// "with-thread-session-grandchild" a second thread of the fake starts that grandchild, as a
// runtime with worker threads does (the child is then listed under that thread alone).
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

/// Forks a child that starts a session of its own and a child in it; the parent side returns.
void start_session_grandchild()
{
    if (fork() == 0) {
        setsid();
        pid_t below = fork();
        if (below == 0) {
            for (;;)
                pause();
        }
        std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(below));
        std::fflush(stdout);
        for (;;)
            pause();
    }
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "with-thread-session-grandchild") == 0) {
        std::thread worker([] {
            start_session_grandchild();
            for (;;)
                pause();
        });
        worker.detach();
        for (;;)
            pause();
    }
    if (argc > 1 && std::strcmp(argv[1], "with-session-grandchild") == 0) {
        if (fork() == 0) {
            setsid();
            pid_t below = fork();
            if (below == 0) {
                for (;;)
                    pause();
            }
            std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(below));
            std::fflush(stdout);
            for (;;)
                pause();
        }
        for (;;)
            pause();
    }
    bool then_exit = argc > 1 && std::strcmp(argv[1], "fork-then-exit") == 0;
    if (then_exit || (argc > 1 && std::strcmp(argv[1], "with-grandchild") == 0)) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            for (;;)
                pause();
        }
        std::printf("%d\n", static_cast<int>(grandchild));
        std::fflush(stdout);
        if (then_exit)
            return 0;
        for (;;)
            pause();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
