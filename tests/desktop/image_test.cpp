#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/system-image-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)fs::removeAll(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = fs::join(dir_, name);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return p;
  }
  std::string dir_;
};

TEST(ImageMime, ContentFirstThenExtensionThenPng) {
  struct Case {
    std::string path, bytes, want;
  } cases[] = {
      {"banner.jpg", kPng, "image/png"},  // content wins over the extension
      {"x.png", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"x", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"x", "GIF87a", "image/gif"},
      {"x", "GIF89a...", "image/gif"},
      {"logo.WEBP", "unknown", "image/webp"},
      {"a/b.JPeG", "", "image/jpeg"},
      {"pic.gif", "xx", "image/gif"},
      {"pic.bmp", "BM....", "image/bmp"},  // bitmaps are known by extension only
      {"logo.tiff", "unknown", "image/png"},
      {"noext", "", "image/png"},
      {"dir.jpg/file", "", "image/png"},  // the extension is of the last element only
      {"x.png", std::string("\x89PNG\r\n\x1a", 7), "image/png"},  // short PNG magic: by extension
      {"x.gif", "RIFF....WEB", "image/gif"},                      // 11 bytes are not a WebP header
  };
  for (const auto& c : cases) EXPECT_EQ(mimeForImage(c.path, c.bytes), c.want) << c.path;
  EXPECT_EQ(sniffImageMIME("GIF8"), "");
  EXPECT_EQ(sniffImageMIME(""), "");
}

TEST_F(Image, DataURLUsesSniffedTypeAndStandardBase64) {
  std::string p = write("banner.jpg", kPng);
  auto url = ImageDataURL(p, 0);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "data:image/png;base64," + Base64Encode(kPng));
  EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==");
}

TEST_F(Image, SizeLimitRefusesLargerFileWithoutReadingIt) {
  std::string big = write("big.png", std::string(static_cast<size_t>(PreviewImageLimit) + 1, 'x'));
  auto refused = ImageDataURL(big, PreviewImageLimit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrImageTooLarge));
  EXPECT_EQ(refused.error().message(), "system: image exceeds the preview size limit");
  EXPECT_TRUE(ImageDataURL(big, 0));
  EXPECT_TRUE(ImageDataURL(big, -1));
  EXPECT_TRUE(ImageDataURL(big, PreviewImageLimit + 1));
}

TEST_F(Image, MissingAndUnreadableFiles) {
  std::string missing = fs::join(dir_, "none.png");
  auto r = ImageDataURL(missing, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "system: stat " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_TRUE(fs::isNotExist(r.error()));

  auto d = ImageDataURL(dir_, 0);  // a folder stats fine but cannot be read
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("system: read " + dir_ + ": ")) << d.error().message();

  // Devices and FIFOs stat with size 0: refused at once, never read.
  std::string fifo = fs::join(dir_, "pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& odd : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo}) {
    for (int64_t limit : {PreviewImageLimit, int64_t{0}}) {
      auto o = ImageDataURL(odd, limit);
      ASSERT_FALSE(o) << odd;
      EXPECT_EQ(o.error().message(), "system: read " + odd + ": read " + odd + ": not a regular file");
    }
  }

  auto viaService = ReadImageFile(missing);
  ASSERT_FALSE(viaService);
  EXPECT_EQ(viaService.error().message(), r.error().message());
}

}  // namespace
}  // namespace tavrel::desktop
