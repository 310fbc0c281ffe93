#include "image_makers.h"

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <jpeglib.h>

namespace imq::testing {
namespace {

int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

void PngWriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void PngFlush(png_structp) {}

void PutBig(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutChunk(Bytes& out, const char* type, const Bytes& data) {
  PutBig(out, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutBig(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes PngSignatureAndHeader(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  PutBig(ihdr, width);
  PutBig(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit gray, no interlace
  PutChunk(out, "IHDR", ihdr);
  return out;
}

struct JpegError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

}  // namespace

Bytes MakeGif(int screen_width, int screen_height, const std::vector<GifFrame>& frames, int background) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteToVector, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen");
  EGifSetGifVersion(gif, true);
  GifColorType colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
  ColorMapObject* map = GifMakeMapObject(256, colours);
  if (EGifPutScreenDesc(gif, screen_width, screen_height, 8, background, map) != GIF_OK) {
    throw std::runtime_error("EGifPutScreenDesc");
  }
  std::vector<GifByteType> line;
  for (const GifFrame& f : frames) {
    if (f.graphic_control) {
      GifByteType block[4] = {static_cast<GifByteType>(((f.disposal & 7) << 2) | (f.transparent >= 0 ? 1 : 0)),
                              static_cast<GifByteType>(f.delay & 0xFF), static_cast<GifByteType>(f.delay >> 8),
                              static_cast<GifByteType>(f.transparent >= 0 ? f.transparent : 0)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    }
    if (EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr) != GIF_OK) {
      throw std::runtime_error("EGifPutImageDesc");
    }
    line.resize(static_cast<size_t>(f.width));
    // Interlaced images are written in the pass order giflib expects from the caller.
    std::vector<int> rows;
    if (f.interlace) {
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p) {
        for (int r = start[p]; r < f.height; r += step[p]) rows.push_back(r);
      }
    } else {
      for (int r = 0; r < f.height; ++r) rows.push_back(r);
    }
    for (int r : rows) {
      for (int k = 0; k < f.width; ++k) line[static_cast<size_t>(k)] = f.index(static_cast<uint32_t>(k), static_cast<uint32_t>(r));
      if (EGifPutLine(gif, line.data(), f.width) != GIF_OK) throw std::runtime_error("EGifPutLine");
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

Bytes MakePngGray(uint32_t width, uint32_t height, const PixelFn& pixel, int bit_depth, bool interlace) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write");
  }
  png_set_write_fn(png, &out, PngWriteToVector, PngFlush);
  png_set_IHDR(png, info, width, height, bit_depth, PNG_COLOR_TYPE_GRAY,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  const size_t row_bytes = bit_depth == 16 ? width * 2u : width;
  std::vector<uint8_t> row(row_bytes);
  for (int p = 0; p < passes; ++p) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t v = pixel(x, y);
        if (bit_depth == 16) {
          row[2 * x] = v;
          row[2 * x + 1] = static_cast<uint8_t>(255 - v);
        } else {
          row[x] = v;
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes MakePngHeaderOnly(uint32_t width, uint32_t height) {
  Bytes out = PngSignatureAndHeader(width, height);
  Bytes idat = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", {});
  return out;
}

Bytes MakePngFlat(uint32_t width, uint32_t height, uint8_t value, bool interlace) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  PutBig(ihdr, width);
  PutBig(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, static_cast<uint8_t>(interlace ? 1 : 0)});
  PutChunk(out, "IHDR", ihdr);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflate");
  Bytes idat, chunk(1 << 16);
  auto feed = [&](const Bytes& row, int flush) {
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    do {
      z.next_out = chunk.data();
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      idat.insert(idat.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (int pass = 0; pass < (interlace ? 7 : 1); ++pass) {
    const uint32_t cols = interlace ? PNG_PASS_COLS(width, pass) : width;
    const uint32_t rows = interlace ? PNG_PASS_ROWS(height, pass) : height;
    if (cols == 0 || rows == 0) continue;
    Bytes row(cols + 1u, value);
    row[0] = 0;  // filter: none
    for (uint32_t r = 0; r < rows; ++r) feed(row, Z_NO_FLUSH);
  }
  feed({}, Z_FINISH);
  deflateEnd(&z);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", {});
  return out;
}

Bytes MakePngWithZtxt(uint64_t inflated) {
  Bytes out = PngSignatureAndHeader(16, 16);
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  std::vector<uint8_t> zeros(static_cast<size_t>(inflated), 0);
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::vector<uint8_t> packed(size);
  compress2(packed.data(), &size, zeros.data(), static_cast<uLong>(zeros.size()), 9);
  text.insert(text.end(), packed.begin(), packed.begin() + static_cast<long>(size));
  PutChunk(out, "zTXt", text);
  // 16 rows of filter byte 0 and 16 gray pixels.
  std::vector<uint8_t> raw(16 * 17, 0x40);
  for (int r = 0; r < 16; ++r) raw[static_cast<size_t>(r) * 17] = 0;
  uLongf idat_size = compressBound(static_cast<uLong>(raw.size()));
  Bytes idat(idat_size);
  compress2(idat.data(), &idat_size, raw.data(), static_cast<uLong>(raw.size()), 9);
  idat.resize(idat_size);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", {});
  return out;
}

namespace {

// One JPEG in memory: components samples a pixel in colour space in, written as space; fill
// gives the samples of row y.
Bytes CompressJpeg(uint32_t width, uint32_t height, int components, J_COLOR_SPACE in, J_COLOR_SPACE space,
                   int quality, bool progressive, const std::function<void(uint32_t y, uint8_t* row)>& fill) {
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.base);
  error.base.error_exit = JpegErrorExit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    throw std::runtime_error("jpeg write");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = in;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, space);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(size_t{width} * static_cast<size_t>(components));
  while (cinfo.next_scanline < height) {
    fill(cinfo.next_scanline, row.data());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace

Bytes MakeJpegGray(uint32_t width, uint32_t height, const PixelFn& pixel, bool progressive, int quality) {
  return CompressJpeg(width, height, 1, JCS_GRAYSCALE, JCS_GRAYSCALE, quality, progressive,
                      [&](uint32_t y, uint8_t* row) {
                        for (uint32_t x = 0; x < width; ++x) row[x] = pixel(x, y);
                      });
}

Bytes MakeJpegCmyk(uint32_t width, uint32_t height, const InkFn& ink, bool ycck, bool progressive) {
  return CompressJpeg(width, height, 4, JCS_CMYK, ycck ? JCS_YCCK : JCS_CMYK, 90, progressive,
                      [&](uint32_t y, uint8_t* row) {
                        for (uint32_t x = 0; x < width; ++x) {
                          const std::array<uint8_t, 4> v = ink(x, y);
                          std::copy(v.begin(), v.end(), row + 4 * x);
                        }
                      });
}

// DC first, ten DC refinements, then each AC coefficient alone with its ten refinements.
// Made outside the function that sets the jump, whose locals a longjmp may clobber.
std::vector<jpeg_scan_info> ScanScript(int scans) {
  std::vector<jpeg_scan_info> script;
  script.push_back({1, {0}, 0, 0, 0, 10});
  for (int al = 9; al >= 0; --al) script.push_back({1, {0}, 0, 0, al + 1, al});
  for (int k = 1; k < 64 && static_cast<int>(script.size()) < scans; ++k) {
    script.push_back({1, {0}, k, k, 0, 10});
    for (int al = 9; al >= 0; --al) script.push_back({1, {0}, k, k, al + 1, al});
  }
  if (static_cast<int>(script.size()) > scans) script.resize(static_cast<size_t>(scans));
  return script;
}

Bytes MakeJpegScans(uint32_t width, uint32_t height, int scans) {
  const std::vector<jpeg_scan_info> script = ScanScript(scans);
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.base);
  error.base.error_exit = JpegErrorExit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    throw std::runtime_error("jpeg write");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(width);
  while (cinfo.next_scanline < height) {
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x * 7 + cinfo.next_scanline * 3) & 0xFF);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace imq::testing
