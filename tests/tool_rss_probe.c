/* Runs a command and writes its peak resident memory, in KB, to a file:
     tool_rss_probe RESULT-FILE PROGRAM ARGS...
   The exit status is the command's (128 + the signal that ended it).

   A process of its own, small, between the test and the command: Linux counts
   in a process's peak the memory of the image it had before exec, so a
   command started straight from a large test program would report the test's
   memory. Plain C, built without sanitizers, to stay small. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tool_rss_probe RESULT-FILE PROGRAM ARGS...\n");
        return 125;
    }
    pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return 125;
    FILE* result = fopen(argv[1], "w");
    if (result == NULL) return 125;
    fprintf(result, "%ld\n", usage.ru_maxrss);
    fclose(result);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
