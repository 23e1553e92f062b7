/*
 * Checks the SHA-256, base64 and ID helpers against known answers, input they must refuse and a
 * sample of 200 IDs.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/fs.hpp"

namespace tavrel {
namespace {

TEST(Crypto, Sha256KnownVectorsWholeAndStreamed) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string path = ::testing::TempDir() + "/sha_input";
  std::string big(3 * 1024 * 1024 + 7, 'x');  // spans several read buffers
  std::ofstream(path, std::ios::binary) << big;
  EXPECT_EQ(Sha256File(path).value(), Sha256Hex(big));
  EXPECT_FALSE(Sha256File(path + ".missing").has_value());
}

TEST(Crypto, Base64StandardAlphabet) {
  // The lengths 1, 2 and 3 cover two, one and no padding signs. The bytes fb ff give the six-bit
  // values 62, 63 and 60, hence "+/8=".
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(Base64Decode(c.text).value(), c.raw);
  }
  // In turn: padding too short, data after padding, too much padding, the URL alphabet, a trailing
  // newline.
  for (std::string bad : {"Zg=", "Zg=a", "Z===", "-_8=", "Zm9v\n"}) EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
}

TEST(Crypto, NewIDIs24LowercaseHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a repeated ID would leave fewer than 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tavrel
