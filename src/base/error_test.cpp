/*
 * Exercises Error, Errorf, Wrap and Result through their public calls. Errors are built, often
 * wrapped more than once, and checked on two separate points: the text, which grows with each
 * wrapping, and what Is, As and the OS code tests find among the causes. Two sentinels with equal
 * text back the identity checks.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/format.h"

namespace tavik {
namespace {

const Error kSentinel = Error::Sentinel("db: 未找到");
const Error kOther = Error::Sentinel("db: 未找到");  // same text, other identity

TEST(ErrorTest, SentinelIsMatchedByIdentityThroughWrapping) {
  Error wrapped = Errorf("查询 %s: %w", "x", kSentinel);
  Error twice = Wrap(wrapped, "外层 {}", 1);
  EXPECT_EQ(twice.message(), "外层 1: 查询 x: db: 未找到");
  EXPECT_TRUE(Is(twice, kSentinel));
  EXPECT_FALSE(Is(twice, kOther));
  // Equal text is not enough: this error is a node of its own and shares no identity with the
  // sentinel.
  EXPECT_FALSE(Is(Error("db: 未找到"), kSentinel));
}

TEST(ErrorTest, TwoWrappedCausesStayRecognisable) {
  Error os = Error::FromErrno("stat", "/x", ENOENT);
  Error both = Errorf("%s: %w: %w", "/x", kSentinel, os);
  EXPECT_EQ(both.message(), "/x: db: 未找到: stat /x: no such file or directory");
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_TRUE(IsNotExist(both));
  EXPECT_FALSE(IsPermission(both));
}

TEST(ErrorTest, OsCodesAreKept) {
  EXPECT_TRUE(IsPermission(Error::FromErrno("open", "/root/x", EACCES)));
  // A path from outside may hold bytes no file name has; they show escaped.
  const Error nul = Error::FromErrno("mkdir", std::string("/a\0b\n", 5), EINVAL);
  // The length of 5 keeps the bytes after the NUL in the path, so both control bytes reach the
  // message.
  EXPECT_EQ(nul.message(), "mkdir /a\\x00b\\n: invalid argument");
  EXPECT_EQ(nul.code(), std::error_code(EINVAL, std::generic_category()));
  EXPECT_TRUE(IsExist(Error::FromErrno("mkdir", "/tmp", EEXIST)));
  // The words alone do not count, as no OS code is attached.
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("奇数: %d", v));
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "奇数: 3");
}

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};
struct OtherDetail : ErrorDetail {};

TEST(ErrorTest, AsFindsTheFirstDetailOfItsTypeThroughWrapping) {
  Error inner("平台 API 返回 503: busy", std::make_shared<StatusDetail>(503));
  Error outer("外层", std::make_shared<OtherDetail>(), {Errorf("中间: %w", inner)});
  // The search passes the new wrapper, OtherDetail and the plain middle error before it reaches
  // 503.
  const StatusDetail* d = As<StatusDetail>(Wrap(outer, "拉取"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 503);
  EXPECT_NE(As<OtherDetail>(outer), nullptr);
  EXPECT_EQ(As<StatusDetail>(Error("平台 API 返回 503: busy")), nullptr);

  Error first("a", std::make_shared<StatusDetail>(1));
  Error second("b", std::make_shared<StatusDetail>(2));
  // Both causes match; wrapping order gives 1, not 2.
  EXPECT_EQ(As<StatusDetail>(Errorf("%w: %w", first, second))->code, 1);
}

}  // namespace
}  // namespace tavik
