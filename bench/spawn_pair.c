// Starts two commands in turns, one start each at a time (the first of
// each pair alternating), with standard output and error to /dev/null, and
// prints the mean wall time of a start of each in seconds. What else the
// machine does falls on both alike.
//
//   spawn_pair RUNS -- cmd A args... -- cmd B args...
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double start(char** argv, posix_spawn_file_actions_t* fa) {
  pid_t pid;
  const double t0 = now();
  if (posix_spawnp(&pid, argv[0], fa, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "spawn_pair: %s did not exit 0\n", argv[0]);
    exit(1);
  }
  return now() - t0;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: spawn_pair RUNS -- A... -- B...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  char** a = argv + 3;
  char** b = NULL;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      b = argv + i + 1;
      break;
    }
  }
  if (b == NULL || *b == NULL) return 2;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < 5; ++i) {  // warm the page cache and the loader's
    start(a, &fa);
    start(b, &fa);
  }
  double ta = 0, tb = 0;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      ta += start(a, &fa);
      tb += start(b, &fa);
    } else {
      tb += start(b, &fa);
      ta += start(a, &fa);
    }
  }
  printf("%.9f %.9f\n", ta / runs, tb / runs);
  return 0;
}
