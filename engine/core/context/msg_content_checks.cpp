// The message context's side of the filtration and image checks: what needs the whole
// message (registers, attributes) and the once-per-message refresh of the cloud bases.
#include <tuple>

#include "engine/cloud/session_bases/ostrel_session_context.h"
#include "engine/core/context/msg_check_context.h"
#include "foundation/core/errors.h"
#include "foundation/core/log.h"
#include "zaq/errors.h"

ZAQ_SOURCE_VERSION("engine/core/context/msg_check_context.cpp", 1);

namespace {
// The register that holds the message's text size.
constexpr uint32_t kTextSizeRegister = 5;
}  // namespace

// Only a successful update sets the flag, so a failed one is tried again on the next call. Once it
// is set, the call returns 0 before m_ostrel is even looked at.
int32_t ZAQMsgCheckContext::UpdateOstrelBases() {
  if (m_ostrel_updated) return 0;
  if (m_ostrel == nullptr) return ZAQ_ERROR_INTERNAL;
  const uint32_t code = m_ostrel->Update();
  if (code == 0) m_ostrel_updated = true;
  return static_cast<int32_t>(code);
}

// Interprets every entity, then publishes message-wide totals as a register and attributes.
// Failures in interpretation, the register or the size and URL attributes are returned; trouble
// with the category still gives 0.
int32_t ZAQMsgCheckContext::RunFilter() {
  // The first entity that fails ends the walk, so the remaining ones are not interpreted and none
  // of the totals below are published.
  for (ContentEntity* e = m_interpreter->get_root_entity(); e != nullptr;
       e = m_interpreter->get_next_entity(e)) {
    if (int code = m_interpreter->interpret_entity(e, kStepStructure | kStepFilterCheck);
        code != 0) {
      ZAQ_ERROR_INDICATION();
      return code;
    }
  }
  m_interpreter->finish_cf_results();
  const int64_t text_size = m_interpreter->get_total_text_size();
  if (!SetRegister(kTextSizeRegister, static_cast<int32_t>(text_size))) {
    ZAQ_ERROR_INDICATION_LINE(838);
    return ZAQ_ERROR_INTERNAL;
  }
  ZAQLogFlood(u"Msg attribute msg_body_txt_size = %u", static_cast<uint32_t>(text_size));
  if (!SetAttributeSigned("msg_body_txt_size", static_cast<int32_t>(text_size))) {
    ZAQ_ERROR_INDICATION_LINE(844);
    return ZAQ_ERROR_NO_MEMORY;
  }
  const uint64_t urls = m_interpreter->get_url_count();
  ZAQLogFlood(u"Msg attribute msg_urls = %u", static_cast<uint32_t>(urls));
  if (!SetAttributeUnsigned("msg_urls", static_cast<uint32_t>(urls))) {
    ZAQ_ERROR_INDICATION_LINE(853);
    return ZAQ_ERROR_NO_MEMORY;
  }
  // Once set, the category is not computed again. If there is no document yet, the flag stays
  // clear and a later call can still set it.
  if (m_category_set || m_interpreter->get_cf_document() == nullptr) return 0;
  TEString<char> names(m_allocator);
  if (AppendCategoryNames(names) != 0) return 0;
  if (names.size() != 0) {
    ZAQLogFlood(u"Msg attribute CATEGORY = %hs", names.c_str());
    if (!SetAttribute("CATEGORY", names.c_str())) {
      ZAQ_ERROR_INDICATION_LINE(878);
      return 0;
    }
  }
  // Also reached when the name list is empty, so a message with no categories is not queried
  // again. The two early returns above leave the flag clear.
  m_category_set = true;
  return 0;
}

// Makes the signatures if they do not exist yet, then publishes the image figures. The time limit
// is checked before the work and again after it. When the feature is off the result is
// ZAQ_ERROR_IMQ, not 0.
int32_t ZAQMsgCheckContext::CallIMQ() {
  check_timeout().RaiseIfExpired();
  if (m_config == nullptr || m_config->use_IMQ == 0) return ZAQ_ERROR_IMQ;
  // A repeated call reuses existing signatures and only republishes the attributes.
  if (!signatures_made()) {
    if (int32_t n = MakeSignatures(false); n != 0) {
      ZAQLogError(u"CallIMQ: IMQMakeSignaturesFromMIME error (%i)", n);
      return n;
    }
  }
  if (uint32_t n = SetIMQAttributes(); n != 0) {
    ZAQLogError(u"CallIMQ: SetIMQAttributes error (%i)", static_cast<int32_t>(n));
    return static_cast<int32_t>(n);
  }
  check_timeout().RaiseIfExpired();
  return 0;
}

// Reduces the per-image data to one set of statistics: sums over all images, the dimensions of the
// widest one, and the text figures of the best one. Without signatures every figure is published
// as zero.
uint32_t ZAQMsgCheckContext::SetIMQAttributes() {
  ImageStatistics s{};
  if (signatures_made()) {
    const IMQData* best = nullptr;
    // Tuples compare left to right, so a later field matters only when the earlier ones tie: (3,
    // 10, 40, 20) outranks (2, 50, 200, 90) on lines alone.
    auto rank = [](const IMQData* d) {
      return std::make_tuple(d->best_lines, d->best_groups, d->best_outlines, d->best_coverage);
    };
    bool widest_set = false;
    for (const auto& item : image_data()) {
      const IMQData* d = item.data;
      if (d == nullptr) continue;
      // Each comparison adds 0 or 1. An image of another type raises none of the three counters
      // but still enters the sums, as does a broken one.
      s.jpeg_count += d->image_type == 1;
      s.png_count += d->image_type == 2;
      s.gif_count += d->image_type == 3;
      s.corrupted_count += d->broken != 0;
      s.frame_count += d->frame_index;
      s.text_frame_count += static_cast<uint32_t>(d->text_frames);
      s.processed_frame_count += static_cast<uint32_t>(d->accepted_frames);
      s.all_symbols += static_cast<uint32_t>(d->total_outlines);
      s.all_words += static_cast<uint32_t>(d->total_groups);
      s.all_lines += static_cast<uint32_t>(d->total_lines);
      // The flag lets the first image count even if its width is 0. Height belongs to the widest
      // image and is not a maximum of its own: 800x100 followed by 800x600 keeps 800x100, because
      // a tie does not replace.
      if (!widest_set || d->width > s.widest_width) {
        s.widest_width = d->width;
        s.widest_height = d->height;
        widest_set = true;
      }
      // The strict comparison keeps the earliest image when ranks are equal.
      if (best == nullptr || rank(d) > rank(best)) best = d;
    }
    // Stays null when no item carried data, which leaves the best figures at zero. The best image
    // need not be the widest.
    if (best != nullptr) {
      s.best_symbols = best->best_outlines;
      s.best_words = best->best_groups;
      s.best_lines = best->best_lines;
      s.best_width = best->best_width;
      s.best_text_percentage = best->best_coverage;
      s.best_height = best->best_height;
    }
  }
  const struct {
    const char* name;
    uint32_t value;
  } attributes[] = {
      {"corrupted_image_count", s.corrupted_count},
      {"frame_count", s.frame_count},
      {"text_frame_count", s.text_frame_count},
      {"processed_frames_count", s.processed_frame_count},
      {"all_frames_symbols_count", s.all_symbols},
      {"all_frames_words_count", s.all_words},
      {"all_frames_lines_count", s.all_lines},
      {"best_frame_symbols_count", s.best_symbols},
      {"best_frame_words_count", s.best_words},
      {"best_frame_lines_count", s.best_lines},
      {"best_frame_width", s.best_width},
      {"best_frame_text_percentage", s.best_text_percentage},
      {"best_frame_height", s.best_height},
      {"jpg_count", s.jpeg_count},
      {"png_count", s.png_count},
      {"gif_count", s.gif_count},
      {"most_wide_img_width", s.widest_width},
      {"most_wide_img_height", s.widest_height},
  };
  for (const auto& a : attributes) SetAttributeUnsigned(a.name, a.value);
  // The order here is PNG, JPEG, GIF, unlike the table above. All three are plain counts, so
  // swapping them would go unnoticed by the compiler.
  set_image_counts(s.png_count, s.jpeg_count, s.gif_count);
  // Replaces the previous statistics as a whole, so repeated calls do not accumulate.
  m_image_statistics = s;
  return 0;
}
