/*
 * Tests Error chains and the Context deadline and stop helpers. Wrapping joins texts with ": " and
 * keeps each cause reachable. is() matches by identity along the chain, and appendMessage joins
 * non-empty parts. Derived contexts never outlive their parent and follow its stop; LinkedStop
 * follows its parent's stop but never stops the parent.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace sr {
namespace {

TEST(ErrorTest, WrapWritesTextColonCauseAndKeepsTheChain) {
  Error root("open /etc/x: No such file or directory");
  // wrap joins the text, ": " and the cause's message. Each level keeps its cause, so cause()
  // walks back to the root, whose cause is null.
  Error inner = Error::wrap("读取软路由状态失败", root);
  Error outer = Error::wrap("启动失败", inner);

  EXPECT_EQ(inner.message(), "读取软路由状态失败: open /etc/x: No such file or directory");
  EXPECT_EQ(outer.message(), "启动失败: 读取软路由状态失败: open /etc/x: No such file or directory");
  EXPECT_STREQ(outer.what(), outer.message().c_str());
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), root.message());
  EXPECT_EQ(root.cause(), nullptr);
}

// Copies share the original's identity. A new Error with the same text does not, so is() cannot be
// satisfied by matching text.
TEST(ErrorTest, IsFindsTheSentinelAnywhereInTheChainByIdentity) {
  const Error sentinel("请先登录");
  Error copy = sentinel;  // copies are the same error
  Error wrapped = Error::wrap("刷新订阅失败", Error::wrap("读取账户失败", copy));
  Error sameText("请先登录");

  EXPECT_TRUE(sentinel.is(sentinel));
  EXPECT_TRUE(copy.is(sentinel));
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(sameText.is(sentinel)) << "equal text alone is not the sentinel";
  EXPECT_FALSE(Error::wrap("x", sameText).is(sentinel));
  EXPECT_FALSE(sentinel.is(wrapped)) << "a cause does not contain what wraps it";

  // fail builds an error Result that wraps the cause, so is() still finds the sentinel through it.
  Result<int> r = fail("刷新失败", sentinel);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(sentinel));
  EXPECT_EQ(r.error().message(), "刷新失败: 请先登录");
}

TEST(ErrorTest, AppendMessageJoinsWithFullWidthSemicolon) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"配置异常", "", "配置异常"},
      {"", "状态异常", "状态异常"},
      {"配置异常", "状态异常", "配置异常；状态异常"},
  };
  // Empty parts are left out, so the full-width semicolon only appears when both parts have text.
  for (const auto& c : cases) {
    EXPECT_EQ(appendMessage(c.first, c.second), c.want) << c.first << " + " << c.second;
  }
}

// A derived deadline is the earlier of the parent's and its own, so five hours under a one-hour
// parent stays one hour. A stop on the parent reaches every context derived from it.
TEST(ContextTest, DerivedDeadlineNeverOutlivesParentAndStopReachesChild) {
  std::stop_source stop;
  Context parent = Context::background().withStop(stop.get_token()).withTimeout(std::chrono::hours(1));
  Context longer = parent.withTimeout(std::chrono::hours(5));
  Context shorter = parent.withTimeout(std::chrono::seconds(1));

  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  EXPECT_FALSE(Context::background().deadline().has_value());

  EXPECT_FALSE(shorter.done());
  stop.request_stop();
  EXPECT_TRUE(shorter.cancelled());
  EXPECT_TRUE(longer.done());
  EXPECT_FALSE(shorter.sleepFor(std::chrono::hours(1))) << "a stopped context ends a pause at once";

  // A zero timeout is already expired, and remaining() reports zero, not a negative duration.
  Context expired = Context::background().withTimeout(std::chrono::nanoseconds(0));
  EXPECT_TRUE(expired.expired());
  EXPECT_EQ(expired.remaining(), Context::Clock::duration::zero());
}

// The group's own stop leaves its parent untouched, while a stop on the parent reaches a group
// linked to it.
TEST(ContextTest, LinkedStopFollowsParentButNotTheOtherWay) {
  std::stop_source parent;
  LinkedStop group(parent.get_token());
  group.requestStop();
  EXPECT_TRUE(group.token().stop_requested());
  EXPECT_FALSE(parent.stop_requested());

  LinkedStop second(parent.get_token());
  parent.request_stop();
  EXPECT_TRUE(second.token().stop_requested());
}

}  // namespace
}  // namespace sr
