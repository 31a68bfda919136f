// The desktop application as the system sees it while it ends: its main thread has exited (the
// process shows as a zombie) but another thread still runs, and with it every descriptor the
// process holds. It takes an exclusive flock on the file named by its one argument (the
// application's instance lock), starts a thread that keeps the process alive until standard input
// ends, writes "ready" on standard output and ends its main thread. When standard input ends, the
// last thread returns and the process exits with status 0.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

void* lastThread(void*) {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int lock = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, lastThread, nullptr) != 0) return 4;
  if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 5;
  ::pthread_exit(nullptr);
}
