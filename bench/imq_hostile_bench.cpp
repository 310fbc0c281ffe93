// Images made to cost the image check much, beside ordinary images of about their size: for
// each, in a child process of its own, the time and the peak memory of the pipeline (the bytes
// held through its allocator, and the child's peak resident size, which includes the inputs
// the parent made); and one type-13 search of many like outlines against many like stored runs.
//
//   imq_hostile_bench [--messages DIR]
//
// With --messages, every input is also written into DIR as a message carrying it (the ten
// boards as ten attachments of one message), for zaq-check --check use_IMQ=1 over DIR.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/core/log.h"
#include "foundation/core/memory.h"
#include "foundation/tests/tracking_allocator.h"
#include "plugins/imq/config/imq_config.h"
#include "plugins/imq/pipeline/pipeline.h"
#include "plugins/imq/search/automaton.h"
#include "plugins/imq/tests/image_makers.h"

namespace {

using imq::testing::Bytes;

struct Input {
  std::string name;
  std::vector<Bytes> images;  // the parts of one message
};

uint8_t Checker(uint32_t x, uint32_t y) { return ((x ^ y) & 1) != 0 ? 255 : 0; }

// Dark 6 x 6 squares every 10 pixels: an outline each, all alike.
uint8_t Squares(uint32_t x, uint32_t y) { return (x % 10 < 6 && y % 10 < 6) ? 0 : 255; }

// Rows of dark bars of several lengths, as a text page looks to the outline tracer.
uint8_t Page(uint32_t x, uint32_t y) {
  if (y % 24 >= 14 || x % 9 >= 6) return 255;
  return ((x / 9 * 7 + y / 24 * 3) % 11) < 8 ? 20 : 255;
}

Bytes Read(const std::string& name) {
  std::ifstream in(std::string(IMQ_BENCH_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Input> Inputs() {
  using namespace imq::testing;
  std::vector<Input> inputs;
  const Bytes board = MakePngGray(1500, 1500, Checker);
  inputs.push_back({"checkerboard png 1500x1500", {board}});
  inputs.push_back({"ten checkerboards", std::vector<Bytes>(10, board)});
  GifFrame checker;
  checker.width = checker.height = 1500;
  checker.index = [](uint32_t x, uint32_t y) { return Checker(x, y); };
  std::vector<GifFrame> frames = {checker};
  for (int i = 0; i < 7; ++i) {
    GifFrame dot;
    dot.width = dot.height = 1;
    dot.index = [](uint32_t, uint32_t) { return uint8_t{7}; };
    frames.push_back(dot);
  }
  inputs.push_back({"gif: checker frame, seven 1x1 frames", {MakeGif(1500, 1500, frames)}});
  inputs.push_back({"png of 22,500 like squares", {MakePngGray(1500, 1500, Squares)}});
  inputs.push_back({"interlaced png 12000x12000", {MakePngFlat(12000, 12000, 128, true)}});
  // Read at 1/8 for the side limit: every row of the source is decoded.
  inputs.push_back({"long thin png 12000x190", {MakePngGray(12000, 190, Checker)}});
  // Four components of coefficients kept until the last scan.
  inputs.push_back({"progressive cmyk jpeg 1500x1500", {MakeJpegCmyk(1500, 1500, [](uint32_t x, uint32_t y) {
                       const uint8_t v = Checker(x, y);
                       return std::array<uint8_t, 4>{v, v, 0, 255};
                     }, false, true)}});
  inputs.push_back({"ordinary: bar page png 1000x600", {MakePngGray(1000, 600, Page)}});
  inputs.push_back({"ordinary: bw_text.png", {Read("bw_text.png")}});
  inputs.push_back({"ordinary: earth.gif", {Read("earth.gif")}});
  inputs.push_back({"ordinary: page.png", {Read("page.png")}});
  return inputs;
}

struct Measure {
  double seconds = 0;
  size_t peak = 0;
  int status = 0;
};

// Every part through one session's work buffers and one configuration, as a message's parts go.
Measure RunPipeline(const Input& input) {
  PeakAllocator allocator;
  IMQLibrary* library = imq::CreateLibrary(allocator.record());
  IMQConfig* config = imq::CreateConfig(allocator.record());
  Measure m;
  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& image : input.images) {
    int status = 0;
    IMQData* data = imq::IMQDataCreate(allocator.record(), image.data(), image.size(), library, config, &status);
    if (status != 0) m.status = status;
    imq::FreeData(allocator.record(), data);
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  imq::DestroyConfig(allocator.record(), config);
  imq::DestroyLibrary(allocator.record(), library);
  m.peak = allocator.peak();
  return m;
}

// Runs `input` in a child of its own, so that no row inherits what an earlier one held:
// its measure, and the child's peak resident size (KiB) in *rss.
Measure RunInChild(const Input& input, long* rss) {
  int fds[2];
  Measure m;
  *rss = -1;
  if (pipe(fds) != 0) return m;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Measure child = RunPipeline(input);
    const ssize_t written = write(fds[1], &child, sizeof(child));
    _exit(written == static_cast<ssize_t>(sizeof(child)) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0 && read(fds[0], &m, sizeof(m)) != static_cast<ssize_t>(sizeof(m))) m.status = -999;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) *rss = usage.ru_maxrss;
  return m;
}

void SearchRow() {
  using namespace imq;
  const ZAQAllocator* a = ZAQDefaultAllocator();
  auto term = [](int32_t x, int32_t y) { return term_part_t(shape_t(x, y, 1), distance_t(-1.0, -1)); };
  IMQ13FiniteMachine machine(a);
  for (int s = 0; s < 79; ++s) {
    TermList run{StdAllocator<term_part_t>(a)};
    for (int i = 0; i < 30; ++i) run.push_back(term(10 * (i + 1), 10 * (s + 1)));
    ComputeRingDistances(&run);
    machine.AddSequence(run);
  }
  TermList query{StdAllocator<term_part_t>(a)};
  for (int i = 0; i < 21911; ++i) query.push_back(term(10 * (i % 149 + 1), 10 * (i / 149 + 1)));
  SortTerms(&query);
  const auto start = std::chrono::steady_clock::now();
  MatchResult result(a);
  const uint64_t total = machine.Match(query, &result);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %10.3f %12s  completions %llu, terms read %d\n", "type-13 search: 21,911 like terms, 79 runs",
              seconds, "-", static_cast<unsigned long long>(total), result.index);
}

std::string Base64(const Bytes& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? uint32_t{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? k[n & 63] : '=';
    if ((line += 4) >= 76) out += "\r\n", line = 0;
  }
  return out + "\r\n";
}

void WriteMessage(const std::string& dir, int index, const Input& input) {
  std::string name;
  for (char c : input.name) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  std::ofstream out(dir + "/" + std::to_string(index) + "_" + name + ".eml", std::ios::binary);
  out << "From: sender@example.com\r\nTo: rcpt@example.org\r\nSubject: " << input.name
      << "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      << "--b\r\nContent-Type: text/plain\r\n\r\nSee the pictures.\r\n";
  int part = 0;
  for (const Bytes& image : input.images) {
    const char* type = image.size() > 3 && image[0] == 'G' ? "image/gif" : "image/png";
    out << "--b\r\nContent-Type: " << type << "; name=\"p" << part << "\"\r\nContent-Transfer-Encoding: base64\r\n"
        << "Content-Disposition: attachment; filename=\"p" << part << "\"\r\n\r\n"
        << Base64(image);
    ++part;
  }
  out << "--b--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  ZAQLogSetThreshold(ZAQ_LOG_QUIET);
  std::string messages;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = argv[i + 1];
  }
  const std::vector<Input> inputs = Inputs();
  std::printf("%-44s %10s %12s %12s %8s %6s\n", "input", "seconds", "alloc peak", "rss peak", "bytes", "status");
  int index = 0;
  for (const Input& input : inputs) {
    size_t bytes = 0;
    for (const Bytes& image : input.images) bytes += image.size();
    long rss = 0;
    const Measure m = RunInChild(input, &rss);
    std::printf("%-44s %10.3f %10.1f M %10.1f M %8zu %6d\n", input.name.c_str(), m.seconds,
                static_cast<double>(m.peak) / 1048576.0, static_cast<double>(rss) / 1024.0, bytes, m.status);
    if (!messages.empty()) WriteMessage(messages, index, input);
    ++index;
  }
  SearchRow();
  return 0;
}
