/*
 * Checks that errors keep their identity, text and payload while they are wrapped and passed up
 * through TRY. The tests build a chain with Wrapf or WithPayload, then look into it with Is and
 * As. Two small functions, one calling the other, show which failure reaches the caller.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

const Error ErrFixed = errors::New("store: no job is running");

struct Payload {
  int code;
};

Result<int> half(int v) {
  if (v % 2) return Fail(errors::Errorf("odd: {}", v));
  return v / 2;
}

// TRY leaves the function with the error when its argument failed, and otherwise yields the value,
// so the second halving runs only after the first succeeded.
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Error, IdentitySurvivesWrappingAndIsNotMessageEquality) {
  Error wrapped = errors::Wrapf(errors::Wrapf(ErrFixed, "stage: %w"), "job {}: %w", 7);
  EXPECT_EQ(wrapped.message(), "job 7: stage: store: no job is running");
  EXPECT_TRUE(errors::Is(wrapped, ErrFixed));
  // A new error with the same text is still a different error.
  EXPECT_FALSE(errors::Is(errors::New("store: no job is running"), ErrFixed));
  // The search goes from the wrapper down to its cause, so the reverse order finds nothing.
  EXPECT_FALSE(errors::Is(ErrFixed, wrapped));
}

TEST(Error, WrapfInsertsCauseVerbatimAnywhere) {
  // The cause's own "{}" and "%w" must come out as plain text and not be formatted again.
  Error cause = errors::New("bad {} value %w");
  EXPECT_EQ(errors::Wrapf(cause, "%w: ffmpeg: {}", "x").message(), "bad {} value %w: ffmpeg: x");
  EXPECT_EQ(errors::Wrapf(cause, "a {} b", 1).message(), "a 1 b");
}

TEST(Error, WrapfPlacesCauseWhereTheFormatSaysNotInsideArguments) {
  Error cause = errors::New("json: syntax error");
  struct Case {
    std::string got, want;
  } cases[] = {
      // A path holding "%w" is an argument, never the cause's place.
      {errors::Wrapf(cause, "store: decoding {}: %w", "a%wb/clips.json").message(),
       "store: decoding a%wb/clips.json: json: syntax error"},
      {errors::Wrapf(cause, "{}creating {}: %w", "store: ", "/x/100%wool").message(),
       "store: creating /x/100%wool: json: syntax error"},
      // Fields after the cause take the following arguments, with specs.
      {errors::Wrapf(cause, "clip {}: %w (at {:>3} in {})", 7, 5, "%w").message(),
       "clip 7: json: syntax error (at   5 in %w)"},
      {errors::Wrapf(cause, "{{literal}} {}: %w {{}}", 1).message(), "{literal} 1: json: syntax error {}"},
      {errors::Wrapf(cause, "explicit {1} {0}: %w {1}", "a", "b").message(), "explicit b a: json: syntax error b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, PayloadReachableThroughChain) {
  Error typed = errors::WithPayload("tool failed", Payload{42});
  Error outer = errors::Wrapf(typed, "render: %w");
  ASSERT_NE(errors::As<Payload>(outer), nullptr);
  EXPECT_EQ(errors::As<Payload>(outer)->code, 42);
  // As matches the payload's type; an int member inside Payload does not count.
  EXPECT_EQ(errors::As<int>(outer), nullptr);
  Error withCause = errors::WithPayload("outer", Payload{1}, &ErrFixed);
  EXPECT_TRUE(errors::Is(withCause, ErrFixed));
}

TEST(Error, TryPropagatesFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 gives 3, which fails in the second call; 5 fails in the first, so its message names 5.
  EXPECT_EQ(quarter(6).error().message(), "odd: 3");
  EXPECT_EQ(quarter(5).error().message(), "odd: 5");
}

}  // namespace
}  // namespace tavrel
