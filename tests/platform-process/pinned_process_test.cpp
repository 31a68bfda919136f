/*
 * Tests reading process facts from /proc. parseProcessRecord is fed stat and status text with
 * awkward names and missing or truncated fields. A PinnedProcess is first pinned on the test
 * itself and then on a forked child. Once that child is reaped, reading its record, opening its
 * executable and dynamicIdentity are all expected to fail, the last with processGone.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codeidentity/code_identity.h"
#include "platform/process/pinned_process.h"

namespace vorlune::platform {
namespace {

TEST(ParseProcessRecord, NameWithParenthesesAndSpaces) {
  // The name "a) b (c)" contains parentheses and spaces, so its end is found only at the last ')'.
  // 987654 is field 22, the start time.
  const std::string stat =
      "4242 (a) b (c)) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200 18446744073709551615";
  // Uid values are real, effective, saved and filesystem, in that order.
  const std::string status = "Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t1\t1\t1\t1\n";
  auto r = parseProcessRecord(stat, status);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 4242);
  EXPECT_EQ(r->parentPid, 17);
  EXPECT_EQ(r->realUid, 1000u);
  EXPECT_EQ(r->effectiveUid, 1001u);
  EXPECT_EQ(r->savedUid, 1002u);
  EXPECT_EQ(r->startTime, 987654u);
  EXPECT_EQ(r->state, 'S');
  EXPECT_FALSE(r->tracerPid) << "no TracerPid line: unknown, not 'untraced'";
  auto traced = parseProcessRecord(stat, "Name:\tx\nTracerPid:\t77\nUid:\t1000\t1001\t1002\t1003\n");
  ASSERT_TRUE(traced);
  EXPECT_EQ(traced->tracerPid, 77);
  // Without a Uid line, parsing fails.
  EXPECT_FALSE(parseProcessRecord(stat, "Name:\tx\n"));
  EXPECT_FALSE(parseProcessRecord("4242 (a S 17", status));
  // The first 40 characters stop before the start time field.
  EXPECT_FALSE(parseProcessRecord(stat.substr(0, 40), status));
}

TEST(PinnedProcess, ReadsItselfAndNoticesAnExitedChild) {
  auto self = PinnedProcess::pin(::getpid());
  ASSERT_TRUE(self);
  auto record = self->record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(record->parentPid, ::getppid());
  EXPECT_EQ(record->effectiveUid, ::geteuid());
  auto path = self->executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->front(), '/');
  const int fd = self->openExecutable();
  EXPECT_GE(fd, 0);
  ::close(fd);

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto pinned = PinnedProcess::pin(child);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->record());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Reaped: the pinned entry no longer answers, whatever takes the id next.
  EXPECT_FALSE(pinned->record());
  EXPECT_LT(pinned->openExecutable(), 0);
  CodeIdentityError error{};
  EXPECT_FALSE(dynamicIdentity(*pinned, TrustAnchors{}, std::nullopt, &error));
  EXPECT_EQ(error, CodeIdentityError::processGone);
}

}  // namespace
}  // namespace vorlune::platform
