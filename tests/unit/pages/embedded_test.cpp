// The page bridge scripts and the default window icon as the build embeds them.
#include "config/embedded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <sstream>

namespace mirelon_dalnik {
namespace {

// Reads a file under the source tree in binary mode so the bytes compare exactly; a missing file
// fails the expectation and yields an empty string.
std::string source_file(const std::string& path) {
  std::ifstream in(std::string(DALNIK_SOURCE_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The embedded list must be the bridge core followed by the four plugin scripts, in this order,
// each identical to its file and to its named constant.
TEST(PageScripts, AreTheBridgeThenThePluginScriptsByteForByte) {
  const std::vector<std::string> files = {"ui/bridge/core.js", "ui/bridge/autostart.js", "ui/bridge/global-shortcut.js",
                                          "ui/bridge/opener.js", "ui/bridge/updater.js"};
  ASSERT_EQ(config::PAGE_SCRIPTS.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(config::PAGE_SCRIPTS[i] == source_file(files[i])) << files[i];
  EXPECT_EQ(config::PAGE_SCRIPTS[0], config::BRIDGE_CORE_SCRIPT);
  EXPECT_EQ(config::PAGE_SCRIPTS[1], config::AUTOSTART_BRIDGE_SCRIPT);
  EXPECT_EQ(config::PAGE_SCRIPTS[2], config::SHORTCUT_BRIDGE_SCRIPT);
  EXPECT_EQ(config::PAGE_SCRIPTS[3], config::OPENER_BRIDGE_SCRIPT);
  EXPECT_EQ(config::PAGE_SCRIPTS[4], config::UPDATER_BRIDGE_SCRIPT);
}

// icons/icon.png decoded by libpng as straight 8-bit RGBA.
std::vector<std::uint8_t> decode_icon_png(std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::string path = std::string(DALNIK_SOURCE_DIR) + "/icons/icon.png";
  // Any libpng failure returns an empty vector, which then fails the comparison with the icon
  // below.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Setting the format after the header is read asks libpng to convert whatever the file stores
  // into 8-bit RGBA; the row stride of 0 below means tightly packed rows.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(DefaultWindowIcon, IsTheProgramIconsPixelsWithTransparentCorners) {
  shell::Image icon = config::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes gives 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  std::uint32_t width = 0, height = 0;
  EXPECT_EQ(icon.rgba, decode_icon_png(width, height));
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(height, 32u);

  auto pixel = [&](int x, int y) {
    // Each pixel is four bytes, row by row, so (31, 0) starts at byte 124.
    auto at = icon.rgba.begin() + (y * 32 + x) * 4;
    return std::vector<std::uint8_t>(at, at + 4);
  };
  const std::vector<std::uint8_t> clear(4, 0);
  // The top-left corner must be fully zero, while the other corners need only zero alpha.
  EXPECT_EQ(pixel(0, 0), clear);
  EXPECT_EQ(pixel(31, 0)[3], 0);
  EXPECT_EQ(pixel(0, 31)[3], 0);
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 4)[3], 255);  // the tile itself is opaque
}

}  // namespace
}  // namespace mirelon_dalnik
