/*
 * Turns tray state names into icon pictures and handles the tray menu. Each picture is a built-in
 * PNG that libpng decodes from memory: PngReader hands it the bytes, and png_failed stores
 * libpng's message and jumps back into decode_rgba_png, which frees libpng's structures and
 * returns that message. A missing tray or window is passed over silently.
 */
#include "app/tray.hpp"

#include <png.h>

#include <cstring>

#include "app/tray_pictures.hpp"
#include "base/fatal.hpp"
#include "config/app_config.hpp"

namespace mirelon_dalnik::app {

namespace {

struct PngReader {
  std::string_view bytes;
  std::size_t offset = 0;
};

void read_png_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // The offset only grows after this check, so the subtraction cannot wrap; with 10 bytes left and
  // 16 asked, libpng's error path is taken with "truncated".
  if (reader->bytes.size() - reader->offset < count) png_error(png, "truncated");
  std::memcpy(out, reader->bytes.data() + reader->offset, count);
  reader->offset += count;
}

// The error pointer is the `error` string that decode_rgba_png passed in, and the jump lands at
// its setjmp.
void png_failed(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// Decodes an 8-bit RGBA PNG; the error names what libpng refused.
std::expected<shell::Image, std::string> decode_rgba_png(std::string_view bytes) {
  std::string error = "not a PNG";
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return std::unexpected(error);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, png_warning_ignored);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected("out of memory");
  }
  PngReader reader{bytes};
  shell::Image image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(error);
  }
  png_set_read_fn(png, &reader, read_png_bytes);
  png_read_info(png, info);
  // Only this one layout is accepted, so no libpng transform is set and each row is exactly width
  // times 4 bytes.
  if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGBA ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
    png_error(png, "not a non-interlaced 8-bit RGBA picture");
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  rows.resize(image.height);
  // Row y starts y * width * 4 bytes into one buffer, so libpng writes the pixels straight into
  // image.rgba; a 32 by 32 picture fills 4,096 bytes.
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + std::size_t{y} * image.width * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace

shell::Image tray_icon_for_state(std::string_view state) {
  std::string_view picture = TRAY_IDLE_PNG;
  if (state == "processing")
    picture = TRAY_PROCESSING_PNG;
  else if (state == "listening")
    picture = TRAY_LISTENING_PNG;
  else if (state == "attention")
    picture = TRAY_ATTENTION_PNG;
  auto image = decode_rgba_png(picture);
  // The pictures are built in, so one that does not decode is fatal instead of reported.
  if (!image) fatal("tray icon bytes", image.error());
  return std::move(*image);
}

void set_tray_state(const shell::AppHandle& app, std::string_view state) {
  auto tray = app.tray_by_id(TRAY_ID);
  if (!tray) return;
  (void)tray->set_icon(tray_icon_for_state(state));
}

void on_tray_menu(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == MENU_OPEN) {
    show_main_window(app);
  } else if (item_id == MENU_QUIT) {
    app.exit(0);
  }
}

void show_main_window(const shell::AppHandle& app) {
  if (auto main_window = app.window_by_label(config::MAIN_WINDOW)) {
    (void)main_window->show();
    (void)main_window->set_focus();
  }
}

}  // namespace mirelon_dalnik::app
