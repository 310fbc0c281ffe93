#include "bench/gmime_floor.h"

#include <gmime/gmime.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace bench {
namespace {

// Decodes every leaf part into a memory stream, the work the engine's content model does
// before any check sees the text.
void DecodeLeaf(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* sink = g_mime_stream_mem_new();
  const gint64 n = g_mime_data_wrapper_write_to_stream(content, sink);
  if (n > 0) *static_cast<size_t*>(data) += static_cast<size_t>(n);
  g_object_unref(sink);
}

bool ParseAndDecode(const std::string& text, size_t* decoded) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (message == nullptr) return false;
  g_mime_message_foreach(message, DecodeLeaf, decoded);
  g_object_unref(message);
  return true;
}

}  // namespace

double GMimeFloorRate(const std::vector<std::string>& messages, unsigned repeat, unsigned threads,
                      size_t* refused) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  *refused = 0;
  if (messages.empty()) return 0;
  const size_t jobs = messages.size() * repeat;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::atomic<size_t> bytes{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        size_t decoded = 0;
        for (size_t job = next++; job < jobs; job = next++) {
          if (!ParseAndDecode(messages[job % messages.size()], &decoded)) failed += 1;
        }
        bytes += decoded;
      });
    }
    for (std::thread& w : workers) w.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *refused = failed.load() / repeat;
  if (seconds <= 0) return 0;
  return static_cast<double>(jobs) / seconds;
}

}  // namespace bench
