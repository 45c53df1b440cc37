/*
 * Checks that pthread_main_np gives nonzero on the thread running the tests and 0 on threads
 * started through std::thread and pthread_create.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "platform/threads.h"

namespace {

TEST(Threads, MainThreadIsTheMainThread) { EXPECT_NE(pthread_main_np(), 0); }

TEST(Threads, OtherThreadsAreNot) {
  // Starts at -1, so the 0 expected below must have come from the thread.
  int fromStdThread = -1;
  std::thread([&] { fromStdThread = pthread_main_np(); }).join();
  EXPECT_EQ(fromStdThread, 0);

  int fromPthread = -1;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *result) -> void * {
                  *static_cast<int *>(result) = pthread_main_np();
                  return nullptr;
                },
                &fromPthread),
            0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(fromPthread, 0);
  EXPECT_NE(pthread_main_np(), 0);
}

}  // namespace
