// The functions that src/addon/glibc_floor.cc builds from older glibc ones,
// linked with the same --wrap options as the module: calls here reach them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

TEST(GlibcFloor, FstatReportsTheFileAsTheKernelSeesIt) {
  char path[] = "/tmp/volknob-fstat-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "twelve bytes";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  struct stat status {};
  // fstat goes by the open descriptor, so the size must equal the 12 bytes just written, with no
  // flush or close in between.
  EXPECT_EQ(fstat(fd, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, static_cast<off_t>(text.size()));
  close(fd);
  unlink(path);
  // The descriptor is closed by now, so the failure must come back the libc way: -1 as the result
  // and the reason in errno.
  EXPECT_EQ(fstat(fd, &status), -1);
  EXPECT_EQ(errno, EBADF);
}

// An absolute time on the monotonic clock, as clockwait expects. For an offset of zero or more,
// whole seconds carry into tv_sec: 980000000 ns plus 50 ms gives 1030000000, so one second is
// added and 30000000 ns stay.
timespec MonotonicIn(long long nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long total = now.tv_nsec + nanoseconds;
  now.tv_sec += static_cast<time_t>(total / 1000000000);
  now.tv_nsec = static_cast<long>(total % 1000000000);
  return now;
}

// Strict: equal times are not before each other, so a wake exactly at the deadline passes.
bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct Waiter {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
  // Guarded by mutex; it tells a real signal from a spurious wake-up.
  bool signalled = false;
};

TEST(GlibcFloor, ClockwaitOnTheMonotonicClockTimesOutNotBeforeItsDeadline) {
  Waiter waiter;
  const timespec deadline = MonotonicIn(50LL * 1000 * 1000);
  pthread_mutex_lock(&waiter.mutex);
  // A spurious wake-up returns 0 and waits again; the deadline is absolute, so repeating does not
  // extend it.
  int result = 0;
  while (result == 0) result = pthread_cond_clockwait(&waiter.condition, &waiter.mutex, CLOCK_MONOTONIC, &deadline);
  pthread_mutex_unlock(&waiter.mutex);
  EXPECT_EQ(result, ETIMEDOUT);
  EXPECT_FALSE(Before(MonotonicIn(0), deadline));
}

TEST(GlibcFloor, ClockwaitWithAPastDeadlineTimesOutAtOnce) {
  Waiter waiter;
  const timespec past = MonotonicIn(-1000LL * 1000 * 1000);
  pthread_mutex_lock(&waiter.mutex);
  EXPECT_EQ(pthread_cond_clockwait(&waiter.condition, &waiter.mutex, CLOCK_MONOTONIC, &past), ETIMEDOUT);
  // The two clocks count from different starting points, so this deadline is read from the
  // realtime clock itself.
  timespec realPast{};
  clock_gettime(CLOCK_REALTIME, &realPast);
  realPast.tv_sec -= 1;
  EXPECT_EQ(pthread_cond_clockwait(&waiter.condition, &waiter.mutex, CLOCK_REALTIME, &realPast), ETIMEDOUT);
  pthread_mutex_unlock(&waiter.mutex);
}

TEST(GlibcFloor, ClockwaitWakesOnASignal) {
  Waiter waiter;
  pthread_t signaller;
  ASSERT_EQ(pthread_create(
                &signaller, nullptr,
                [](void* argument) -> void* {
                  auto* w = static_cast<Waiter*>(argument);
                  // Holding the mutex keeps the signal from falling between the waiter's check of
                  // the flag and its wait.
                  pthread_mutex_lock(&w->mutex);
                  w->signalled = true;
                  pthread_cond_signal(&w->condition);
                  pthread_mutex_unlock(&w->mutex);
                  return nullptr;
                },
                &waiter),
            0);
  // A hang guard, far beyond any wake-up.
  const timespec deadline = MonotonicIn(30LL * 1000 * 1000 * 1000);
  pthread_mutex_lock(&waiter.mutex);
  int result = 0;
  // If the signaller ran first, the flag is already set: the loop is skipped and result stays 0.
  while (!waiter.signalled && result == 0) {
    result = pthread_cond_clockwait(&waiter.condition, &waiter.mutex, CLOCK_MONOTONIC, &deadline);
  }
  pthread_mutex_unlock(&waiter.mutex);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(waiter.signalled);
  // The thread uses the waiter on this stack, so it must end before the test returns.
  EXPECT_EQ(pthread_join(signaller, nullptr), 0);
}

}  // namespace
